#include "store/team.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "store/edits.hpp"

namespace dudove::team {

std::expected<std::vector<store::AgentConfig>, store::Error> members(const home::Home& home, std::string_view lead) {
    auto all = store::list(home);
    if (!all) return std::unexpected(all.error());
    std::vector<store::AgentConfig> out;
    for (auto& record : *all)
        if (record.team && *record.team == lead) out.push_back(std::move(record));
    return out;
}

std::expected<void, store::Error> check_link(const home::Home& home, const store::AgentConfig& agent,
                                             const std::optional<store::AgentConfig>& lead) {
    using store::Error;
    if (!lead)
        return std::unexpected(Error::invalid(
            "sous-chef introuvable sur cette machine : un agent et son sous-chef doivent être sur la même machine"));
    if (agent.chief || agent.atelier || lead->chief || lead->atelier)
        return std::unexpected(Error::conflict("le Chef et l'Roduzad ne sont ni sous-chef ni membre d'une équipe"));
    if (agent.lead) return std::unexpected(Error::conflict("un sous-chef n'est membre d'aucune équipe"));
    if (!lead->lead) return std::unexpected(Error::invalid("cet agent n'est pas un sous-chef"));
    auto team = members(home, lead->id);
    if (!team) return std::unexpected(std::move(team.error()));
    auto others = std::count_if(team->begin(), team->end(),
                                [&](const store::AgentConfig& m) { return m.id != agent.id; });
    if (static_cast<std::size_t>(others) >= MAX_MEMBERS)
        return std::unexpected(Error::conflict(fmt::format("équipe complète : {} membres au plus", MAX_MEMBERS)));
    return {};
}

std::expected<std::size_t, store::Error> unlink_all(const home::Home& home, std::string_view lead) {
    auto linked = members(home, lead);
    if (!linked) return std::unexpected(std::move(linked.error()));
    std::size_t cleared = 0;
    std::vector<std::string> left;
    for (const auto& member : *linked) {
        auto done = store::update(home, member.id,
                                  [&](store::AgentConfig& c) { return store::edits::unlink_from(c, lead); });
        if (!done) left.push_back(member.id);
        else if (*done) ++cleared;
    }
    if (!left.empty())
        return std::unexpected(store::Error::io(fmt::format("membres non déliés : {}", common::text::join(left, ", "))));
    return cleared;
}

namespace brief {

std::expected<void, store::Error> remove_brief(const home::Home&, std::string_view) { return {}; }

std::expected<std::optional<std::string>, store::Error> ensure_brief(const home::Home&, const store::AgentConfig&,
                                                                     std::int64_t) {
    return std::nullopt;
}

} // namespace brief

bool is_lead(const home::Home& home, std::string_view agent) {
    auto record = store::get(home, agent);
    if (record) return record->lead;
    common::log::debug("[team] config illisible : pas sous-chef", {{"agent", agent}, {"error", record.error().text}});
    return false;
}

// A link to an agent that is gone or no longer a lead is ignored, not an error: links are only
// cleaned when the owner changes the team, so a stale one can stay for a while.
std::optional<store::AgentConfig> lead_of(const home::Home& home, std::string_view agent) {
    auto record = store::get(home, agent);
    if (!record || !record->team) return std::nullopt;
    const std::string& lead_id = *record->team;
    auto lead = store::get(home, lead_id);
    if (!lead) {
        common::log::warn("[team] lien vers un sous-chef introuvable : ignoré",
                          {{"agent", agent}, {"lead", lead_id}, {"error", lead.error().text}});
        return std::nullopt;
    }
    if (!lead->lead) {
        common::log::warn("[team] lien vers un agent qui n'est plus sous-chef : ignoré",
                          {{"agent", agent}, {"lead", lead_id}});
        return std::nullopt;
    }
    return std::move(*lead);
}

std::string fingerprint(const store::AgentConfig&) { return {}; }

std::vector<store::AgentConfig> peer::teammates(const home::Home&, std::string_view) { return {}; }

std::optional<std::string> inbox::turn_note(const store::AgentConfig&) { return std::nullopt; }

} // namespace dudove::team
