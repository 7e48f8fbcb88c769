/*
 * Looks up one member in a lead's team, by exact id or, for `member`, by exact name once no id has
 * matched. Both functions hold the list that `members` returns and move the match out of it, and
 * both turn a listing failure into an io error that keeps its text. Refusals carry the cleaned
 * query, or "?" when cleaning gives nothing.
 */
#include "team/member.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "events/msg.hpp"
#include "store/team.hpp"

namespace dudove::team {

namespace {

common::Error outsider(std::string_view shown) {
    return common::Error::forbidden(fmt::format("« {} » n'est pas dans ton équipe", shown));
}

} // namespace

std::expected<store::AgentConfig, common::Error> member_by_id(const home::Home& home, std::string_view lead,
                                                              std::string_view id) {
    auto team = members(home, lead);
    if (!team) return std::unexpected(common::Error::io(std::move(team.error().text)));
    for (auto& m : *team)
        if (m.id == id) return std::move(m);
    return std::unexpected(outsider(events::clean_session_name(id).value_or("?")));
}

std::expected<store::AgentConfig, common::Error> member(const home::Home& home, std::string_view lead,
                                                        std::string_view query) {
    // The query comes from an agent: only its cleaned form goes into a message.
    const std::string shown = events::clean_session_name(query).value_or("?");
    auto team = members(home, lead);
    if (!team) return std::unexpected(common::Error::io(std::move(team.error().text)));
    // The ids of the whole team are tried before the first name, so a member named like another's
    // id cannot be picked in its place.
    for (auto& m : *team)
        if (m.id == query) return std::move(m);
    std::vector<store::AgentConfig*> named;
    for (auto& m : *team)
        if (m.name == query) named.push_back(&m);
    if (named.size() == 1) return std::move(*named.front());
    if (named.size() > 1) {
        common::log::info("[team] nom de membre ambigu", {{"lead", lead}, {"n", named.size()}});
        return std::unexpected(
            common::Error::conflict(fmt::format("plusieurs membres s'appellent « {} » : donne l'id", shown)));
    }
    // Only the length of the query is logged, not its text.
    common::log::info("[team] agent hors de l'équipe demandé",
                      {{"lead", lead}, {"chars", common::text::scalar_count(query)}});
    return std::unexpected(outsider(shown));
}

} // namespace dudove::team
