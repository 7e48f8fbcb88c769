/*
 * Carries out the owner's changes to agents: each one edits the stored record first, then brings
 * the running parts (runners, bots, scheduler, one-shot passes, browser, index) in line with it.
 * Creation and promotion share the same pattern of clearing what an earlier agent of the same id
 * left, writing the flag, then laying down the brief. Steps that must hold return an error and
 * stop the change; side work such as the brief or the browser's cleanup is logged and passed over.
 * After a team change the affected runners are asked to restart, so the store must be written
 * before team_changed is called.
 */
#include "lifecycle/agents.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/checks.hpp"
#include "browser/sites.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "index/index.hpp"
#include "passes/oneshot.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "runner/workspace.hpp"
#include "scheduler/scheduler.hpp"
#include "store/edits.hpp"
#include "store/memory.hpp"
#include "store/team.hpp"
#include "team/brief.hpp"

namespace dudove::lifecycle {

namespace log = common::log;
namespace text = common::text;
using namespace std::chrono_literals;

namespace {

// A write that failed is the system's fault whatever the store called it.
Error update_error(const store::UpdateError<Error>& error) {
    // A full disk keeps its own kind so that the caller can tell it from other failed writes,
    // which all become io. Refusals made by the edit itself pass through with the kind they were
    // given.
    if (error.is_write() && error.failure().kind != common::ErrorKind::no_space) return Error::io(error.message());
    return error.into_error();
}

log::Field or_null(std::string_view key, const std::optional<std::string>& value) {
    if (value) return log::Field(key, *value);
    return log::Field(key, log::Bare{"null"});
}

// Must be called before unlink_all, since the members are found through their links. A team that
// cannot be read gives an empty list: callers use the ids only to choose which runners to restart,
// so the change itself goes on.
std::vector<std::string> member_ids(const home::Home& home, std::string_view lead) {
    std::vector<std::string> ids;
    if (auto members = team::members(home, lead))
        for (const auto& m : *members) ids.push_back(m.id);
    return ids;
}

// The runner leaves the map under the lock but is shut down by the caller after the lock is
// released, so a slow stop does not hold up the other agents. Null when the agent has no runner.
std::shared_ptr<runner::Runner> take_runner(runner::Runners& runners, std::string_view id) {
    std::lock_guard lock(runners.mu);
    auto it = runners.map.find(id);
    if (it == runners.map.end()) return nullptr;
    auto taken = std::move(it->second);
    runners.map.erase(it);
    return taken;
}

// Expects set_lead to have refused the Chief, the Roduzad and an agent that is already a lead. An
// empty optional in a successful result means promoted without a brief, since a brief that fails
// is only logged.
std::expected<std::optional<std::string>, Error> promote_lead(const Services& s, std::string_view id,
                                                              const store::AgentConfig& record) {
    const auto& home = s.ctx->home;
    if (record.team) {
        log::warn("[team] promotion refusée : membre d'une équipe", {{"agent", id}, {"team", *record.team}});
        return std::unexpected(Error::conflict("membre d'une équipe : retire-le d'abord de son équipe"));
    }
    // Links left by an earlier agent of the same id would make members of strangers.
    auto unlinked = team::unlink_all(home, id);
    if (!unlinked) {
        log::error("[team] promotion refusée : liens restés non déliés", {{"lead", id}, {"error", unlinked.error()}});
        return std::unexpected(Error::io(fmt::format("liens restés non déliés : {}", unlinked.error().text)));
    }
    if (*unlinked > 0)
        log::warn("[team] liens restés vers cet id : déliés avant la promotion", {{"lead", id}, {"unlinked", *unlinked}});

    auto promoted = store::update(home, id, [](store::AgentConfig& c) { return store::edits::promote_lead(c); });
    if (!promoted) {
        if (promoted.error().is_write())
            log::error("[team] promotion : drapeau non écrit", {{"agent", id}, {"error", promoted.error().message()}});
        return std::unexpected(update_error(promoted.error()));
    }
    // Read again because `record` dates from before the flag was written, and the brief is laid
    // down from the current record.
    auto lead = store::get(home, id);
    if (!lead) return std::unexpected(std::move(lead.error()));
    std::optional<std::string> brief;
    if (auto ensured = team::brief::ensure_brief(home, *lead, s.ctx->clock->now_ms()); !ensured)
        log::error("[team] promotion : brief du matin non posé", {{"lead", id}, {"error", ensured.error()}});
    else
        brief = std::move(ensured->id);
    log::info("[team] agent promu sous-chef par le propriétaire", {{"lead", id}, or_null("brief", brief)});
    const std::string ids[] = {std::string(id)};
    team_changed(s, ids);
    emit_agent_changed(s, std::string(id));
    return brief;
}

} // namespace

void team_changed(const Services& s, std::span<const std::string> agents) {
    for (const auto& id : agents) {
        auto r = s.runners.find(id);
        if (!r) {
            log::debug("[team] équipe changée : pas de runner",
                       {{"agent", id}, {"error", fmt::format("agent {} introuvable", id)}});
            continue;
        }
        log::info("[team] équipe changée : relance au repos demandée", {{"agent", id}});
        // The call is named for the model, but here it serves as the request to restart at rest
        // for a new team.
        r->model_changed();
    }
}

void emit_agent_changed(const Services& s, const std::string& id) {
    // A context without a bus drops the event silently.
    if (s.ctx->bus) s.ctx->bus->emit(events::Event::AgentChanged{id});
}

// Every check on the request comes before store::create, so a refused request leaves no record or
// folder behind.
std::expected<store::AgentConfig, Error> create_agent(const Services& s, const AgentRequest& request) {
    const auto& name = request.name;
    if (!name || text::trim(*name).empty()) return std::unexpected(Error::invalid("name requis"));
    // The name is counted untrimmed: 80 characters pass, 81 do not, and 79 with a space on each
    // side makes 81 and is refused, although the check above trims.
    if (text::scalar_count(*name) > NAME_MAX_CHARS) return std::unexpected(Error::invalid("name : 1 à 80 caractères"));
    if (request.model)
        if (auto ok = store::validate_model(*request.model); !ok) return std::unexpected(Error::invalid(ok.error()));
    if (auto ok = store::check_reserved(*name); !ok) return std::unexpected(Error::invalid(ok.error()));
    if (request.soul && text::scalar_count(*request.soul) > memory::SOUL_MAX)
        return std::unexpected(Error::invalid(memory::soul_too_long()));

    const auto& home = s.ctx->home;
    auto created = store::create(home, store::NewAgent{*name, request.role, request.model, request.soul});
    if (!created) return std::unexpected(Error::io(created.error().text));
    // Done here, before a caller can start a runner, so that no message of the new agent is in the
    // index yet to be purged with the old ones. A failed purge does not undo the creation.
    if (const auto& index = s.ctx->index) index->purge_namesake(created->id);
    return std::move(*created);
}

std::expected<store::AgentConfig, Error> add_agent(const Services& s, const AgentRequest& request) {
    auto record = create_agent(s, request);
    if (record) s.runners.start_new(s.ctx, record->id);
    return record;
}

// The steps that may refuse with the agent still running come first: the trash check, the lead
// flag, the members' links. From take_runner on, failures are logged and the deletion goes on,
// except for the move to the trash itself, whose error is returned with the agent already stopped.
std::expected<Deleted, Error> delete_agent(const Services& s, std::string_view id) {
    const auto& home = s.ctx->home;

    // Nothing is stopped for an agent whose folder could not go to the trash afterwards.
    if (auto ready = store::check_trashable(home, id); !ready) {
        // An unknown id is an ordinary answer to the caller, so it is not logged as an error.
        if (ready.error().kind != common::ErrorKind::not_found)
            log::error("suppression refusée : corbeille impossible, agent gardé", {{"agent", id}, {"error", ready.error()}});
        return std::unexpected(std::move(ready.error()));
    }

    // An unknown or unreadable record is no lead: the trash step answers it.
    bool was_lead = false;
    // The edit's result tells whether the flag was set before it was dropped; the brief is removed
    // only in that case.
    auto dropped = store::update(home, id, [](store::AgentConfig& c) { return store::edits::drop_lead(c); });
    if (dropped) {
        was_lead = *dropped;
    } else if (dropped.error().is_write()) {
        log::error("[team] suppression refusée : config non écrite", {{"agent", id}, {"error", dropped.error().message()}});
        return std::unexpected(Error::io(dropped.error().message()));
    }
    if (was_lead)
        if (auto removed = team::brief::remove_brief(home, id); !removed)
            log::warn("[team] brief du matin non retiré avant la suppression", {{"lead", id}, {"error", removed.error()}});

    const std::vector<std::string> members = member_ids(home, id);
    auto unlinked = team::unlink_all(home, id);
    if (!unlinked) {
        log::error("[team] sous-chef non supprimé : membres non déliés", {{"lead", id}, {"error", unlinked.error()}});
        return std::unexpected(Error::io(fmt::format("membres non déliés, sous-chef gardé : {}", unlinked.error().text)));
    }
    // Links can exist without the lead flag, so this depends on the count and not on `was_lead`.
    if (*unlinked > 0) {
        log::info("[team] sous-chef supprimé : membres déliés",
                  {{"lead", id}, {"was_lead", was_lead}, {"unlinked", *unlinked}});
        team_changed(s, members);
    }

    // Once out of the map the runner cannot be picked up there by another caller during the wait.
    // A stop that takes over 5 s is only logged.
    if (auto runner = take_runner(s.runners, id); runner && !runner->shutdown_and_wait(5s))
        log::warn("runner pas arrêté en 5 s — corbeille quand même", {{"agent", id}});

    Deleted out;
    // The bot goes before the passes are stopped, so that a pass ending now has no bot to deliver
    // through. When the token cannot be removed the bot is stopped on its own, and the error
    // travels in the result of a deletion that still succeeds.
    if (auto removed = s.gateway.remove_bot(id); !removed) {
        log::warn("jeton du bot non retiré — bot arrêté quand même", {{"agent", id}, {"error", removed.error()}});
        s.gateway.stop_bot(id);
        out.telegram_error = removed.error().text;
    }
    log::info("bot retiré avant l'arrêt des passes uniques : aucune livraison Telegram pour l'agent supprimé",
              {{"agent", id}});

    const std::size_t stopped = oneshot::stop_agent(home.root, id);
    s.scheduler.forget_agent(id);

    auto trashed = store::trash(home, id);
    if (!trashed) {
        log::error("agent non mis à la corbeille après son arrêt", {{"agent", id}, {"error", trashed.error()}});
        return std::unexpected(std::move(trashed.error()));
    }
    out.trashed = std::move(*trashed);

    // stop_agent only asks; the wait comes after the move to the trash and is skipped when no pass
    // was stopped. With the runner's 5 s, the limits of the two waits add up to 12 s.
    if (stopped > 0 && !oneshot::wait_agent_idle(home.root, id, 7s))
        log::warn("passes uniques pas encore finies — elles n'écriront plus rien pour cet identifiant",
                  {{"agent", id}, {"stopped", stopped}});
    // Takes the folder's new place, known only once the trash step has succeeded.
    runner::drop_tmp(id, out.trashed);
    if (const auto& browser = s.ctx->browser)
        if (auto cleaned = browser->agent_removed(id); !cleaned)
            log::warn("navigateur : nettoyage après suppression incomplet", {{"agent", id}, {"error", cleaned.error()}});
    // Comes after the runner and the passes were stopped, so that they do not add rows behind the
    // purge. Rows left by a failure are purged by create_agent if the id is used again.
    if (const auto& index = s.ctx->index)
        if (auto purged = index->purge_agent(id); !purged)
            log::warn("historique indexé non purgé", {{"agent", id}, {"error", purged.error()}});
    return out;
}

// The runner is started last, once the flag is written and the brief tried, so its first start
// already finds a lead and no team_changed is needed.
std::expected<NewLead, Error> create_lead(const Services& s, const AgentRequest& request) {
    auto created = create_agent(s, request);
    if (!created) return std::unexpected(std::move(created.error()));
    const std::string id = created->id;
    const auto& home = s.ctx->home;
    // A deleted agent of the same id may have left members behind.
    auto unlinked = team::unlink_all(home, id);
    if (!unlinked) {
        log::error("[team] sous-chef non créé : liens d'un homonyme non déliés", {{"lead", id}, {"error", unlinked.error()}});
        return std::unexpected(Error::io(fmt::format("liens d'un homonyme non déliés : {}", unlinked.error().text)));
    }
    if (*unlinked > 0)
        log::warn("[team] liens restés vers un homonyme supprimé : déliés", {{"lead", id}, {"unlinked", *unlinked}});
    // mark_lead returns nothing, so the lambda supplies the success that store::update expects;
    // this edit cannot refuse.
    auto marked = store::update(home, id, [](store::AgentConfig& c) -> std::expected<void, Error> {
        store::edits::mark_lead(c);
        return {};
    });
    if (!marked) {
        if (marked.error().is_write())
            log::error("[team] sous-chef créé mais drapeau non écrit", {{"agent", id}, {"error", marked.error().message()}});
        return std::unexpected(update_error(marked.error()));
    }
    auto lead = store::get(home, id);
    if (!lead) return std::unexpected(std::move(lead.error()));
    std::optional<std::string> brief;
    if (auto ensured = team::brief::ensure_brief(home, *lead, s.ctx->clock->now_ms()); !ensured)
        log::error("[team] brief du matin non posé", {{"lead", id}, {"error", ensured.error()}});
    else
        brief = std::move(ensured->id);
    s.runners.start_new(s.ctx, id);
    log::info("[team] sous-chef créé par le propriétaire", {{"lead", id}, or_null("brief", brief)});
    emit_agent_changed(s, id);
    return NewLead{id, std::move(brief)};
}

// Clears the flag first, then the brief, then the links. For a lead with members b and c,
// `affected` holds the lead, b and c, all three are asked to restart, and the result is 2 once
// both links are gone.
std::expected<std::size_t, Error> demote_lead(const Services& s, std::string_view lead) {
    const auto& home = s.ctx->home;
    auto dropped = store::update(home, lead, [](store::AgentConfig& c) { return store::edits::demote_lead(c); });
    if (!dropped) return std::unexpected(update_error(dropped.error()));
    if (auto removed = team::brief::remove_brief(home, lead); !removed)
        log::error("[team] brief du matin non retiré", {{"lead", lead}, {"error", removed.error()}});
    std::vector<std::string> affected{std::string(lead)};
    for (auto& id : member_ids(home, lead)) affected.push_back(std::move(id));
    auto unlinked = team::unlink_all(home, lead);
    if (!unlinked) return std::unexpected(Error::io(unlinked.error().text));
    log::info("[team] sous-chef retiré par le propriétaire", {{"lead", lead}, {"unlinked", *unlinked}});
    team_changed(s, affected);
    emit_agent_changed(s, std::string(lead));
    return *unlinked;
}

// Asking for the state the agent is already in is a conflict, not a silent success, whether `lead`
// is true or false.
std::expected<LeadChange, Error> set_lead(const Services& s, std::string_view id, bool lead) {
    auto record = store::get(s.ctx->home, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->chief || record->atelier) {
        log::warn("[team] rôle de sous-chef refusé : Chef ou Roduzad", {{"agent", id}});
        return std::unexpected(Error::conflict("le Chef et l'Roduzad ne sont jamais sous-chefs"));
    }
    if (record->lead == lead) {
        log::warn("[team] rôle de sous-chef : déjà dans cet état", {{"agent", id}, {"lead", lead}});
        return std::unexpected(Error::conflict(lead ? "déjà sous-chef" : "cet agent n'est pas un sous-chef"));
    }
    if (!lead) {
        log::info("[team] retrait du rôle de sous-chef demandé", {{"agent", id}});
        auto unlinked = demote_lead(s, id);
        if (!unlinked) return std::unexpected(std::move(unlinked.error()));
        return LeadChange{std::nullopt, *unlinked};
    }
    auto brief = promote_lead(s, id, *record);
    if (!brief) return std::unexpected(std::move(brief.error()));
    // Zero even when promote_lead removed leftover links: those belonged to an earlier agent of
    // the same id and are only logged.
    return LeadChange{std::move(*brief), 0};
}

// An empty `lead` takes the agent out of its team. The edit receives the home besides the record,
// and its refusals come back through update_error. Only this agent's runner is asked to restart,
// not the lead's.
std::expected<std::optional<std::string>, Error> link_team(const Services& s, std::string_view id,
                                                           const std::optional<std::string>& lead) {
    const auto& home = s.ctx->home;
    auto linked = store::update(home, id, [&](store::AgentConfig& c) { return store::edits::link_team(c, home, lead); });
    if (!linked) return std::unexpected(update_error(linked.error()));
    log::info("[team] lien posé par le propriétaire", {{"agent", id}, or_null("lead", lead)});
    const std::string ids[] = {std::string(id)};
    team_changed(s, ids);
    emit_agent_changed(s, std::string(id));
    return std::move(*linked);
}

} // namespace dudove::lifecycle
