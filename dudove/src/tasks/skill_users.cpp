#include "tasks/skill_users.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "events/msg.hpp"
#include "skills/library.hpp"
#include "skills/skill_usage.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace dudove::skill_usage {

std::optional<std::set<std::string>> users(const home::Home& home, std::string_view skill) {
    std::set<std::string> out;
    {
        std::lock_guard lock(LOCK);
        auto loaded = load(home);
        if (!loaded) {
            common::log::warn("[team] usage inconnu : fichier des usages illisible",
                              {{"skill", skill}, {"error", loaded.error()}});
            return std::nullopt;
        }
        if (*loaded) {
            if (auto it = (*loaded)->skills.find(std::string(skill)); it != (*loaded)->skills.end()) out = it->second;
        }
    }
    auto agents = store::list(home);
    if (!agents) {
        common::log::warn("[team] usage inconnu : agents illisibles", {{"skill", skill}, {"error", agents.error().text}});
        return std::nullopt;
    }
    for (const auto& agent : *agents) {
        auto list = tasks::list(home, agent.id);
        if (!list) {
            common::log::warn("[team] usage inconnu : tâches illisibles",
                              {{"skill", skill}, {"agent", agent.id}, {"error", list.error().text}});
            return std::nullopt;
        }
        if (std::ranges::any_of(*list, [&](const tasks::Task& t) { return t.skill == skill; })) out.insert(agent.id);
    }
    auto entries = skills::history_strict(home, skill);
    if (!entries) {
        common::log::warn("[team] usage inconnu : historique illisible", {{"skill", skill}, {"error", entries.error().text}});
        return std::nullopt;
    }
    for (const auto& e : *entries)
        if (e.author != "app") out.insert(e.author);
    if (out.empty()) return std::nullopt;
    return out;
}

std::expected<std::set<std::string>, common::Error> team_only(const home::Home& home, std::string_view skill,
                                                              std::string_view lead) {
    using common::Error;
    auto agents = store::list(home);
    if (!agents) return std::unexpected(Error::unreadable(fmt::format("membres illisibles : {}", agents.error().text)));
    std::set<std::string, std::less<>> team{std::string(lead)};
    for (const auto& a : *agents)
        if (a.team && *a.team == lead) team.insert(a.id);
    auto since = tracked_since(home);
    if (!since)
        return std::unexpected(Error::unreadable(fmt::format("suivi des usages illisible : {}", since.error())));
    auto entries = skills::history_strict(home, skill);
    if (!entries) return std::unexpected(Error::unreadable(fmt::format("historique illisible : {}", entries.error())));
    auto created = std::ranges::find(*entries, "created", &skills::HistoryEntry::action);
    if (created == entries->end()) return std::unexpected(Error::not_found("aucune création connue"));
    if (created->ms < *since) return std::unexpected(Error::conflict("créé avant le suivi des usages"));
    auto shown = [](std::string_view id) { return events::clean_session_name(id).value_or(""); };
    if (!team.contains(created->author))
        return std::unexpected(
            Error::conflict(fmt::format("créé hors de l'équipe (auteur « {} »)", shown(created->author))));
    auto known = users(home, skill);
    if (!known) return std::unexpected(Error::not_found("usage inconnu"));
    for (const auto& user : *known)
        if (!team.contains(user))
            return std::unexpected(Error::conflict(fmt::format("utilisé hors de l'équipe (« {} »)", shown(user))));
    return std::move(*known);
}

} // namespace dudove::skill_usage
