// A lead's decision on a member's waiting permission request: any refusal, and one-time accepts of
// what the triage leaves to leads, within the day's cap of accepts.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "gateway/gateway.hpp"
#include "policy/approvals.hpp"
#include "runner/ctx.hpp"
#include "runner/resolve.hpp"
#include "runner/runner.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "tasks/ledger.hpp"
#include "team/journal.hpp"
#include "team/member.hpp"
#include "team/perm.hpp"

namespace dudove::api {

namespace log = common::log;
namespace journal = team::journal;
using common::json::Json;

namespace {

constexpr std::string_view DECIDER = "sous-chef";

// The owner's calendar date, "YYYY-MM-DD": the accepts' cap starts again at the owner's midnight.
std::string owner_day(const home::Home& home, std::int64_t now_ms) {
    // The zone is resolved from the preferences on each call, so a changed owner zone counts from
    // the next decision.
    return proactive::ledger::day_key(now_ms, *proactive::owner_tz::resolve(prefs::load(home).owner_tz));
}

// A refusal has no category; the field is still logged, as a bare null, so both kinds of decision
// produce the same set of fields.
log::Field category_field(const std::optional<team::perm::LeadCategory>& category) {
    if (category) return log::Field("category", team::perm::label(*category));
    return log::Field("category", log::Bare{"null"});
}

} // namespace

// Success and failure both come back as a plain Reply, and callers tell them apart by the status.
// An accept passes the triage and the day's count before the request is taken; a refusal skips
// both.
Reply lead_decide(Daemon& d, const store::AgentConfig& lead, std::string_view pid, bool accept, bool always) {
    auto& ctx = *d.ctx();
    const auto& home = ctx.home;
    std::optional<permissions::Pending> pending;
    // Looking through the list doesn't claim the request. It stays pending during the checks
    // below, so a turned-down accept leaves it for the owner.
    for (auto& p : ctx.approvals->list())
        if (p.id == pid) {
            pending = std::move(p);
            break;
        }
    if (!pending) {
        log::info("[team] décision du sous-chef : demande inconnue ou déjà tranchée", {{"lead", lead.id}, {"id", pid}});
        return err(404, "demande inconnue ou déjà tranchée");
    }
    // By id only: an outsider whose id is a member's name is no member.
    auto member = team::member_by_id(home, lead.id, pending->agent);
    if (!member) {
        log::warn("[team] décision refusée : demande d'un agent hors de l'équipe",
                  {{"lead", lead.id}, {"id", pid}, {"agent", pending->agent}});
        return err(member.error());
    }
    // One reading of the clock gives both the cap's day and the journal time. give_back uses that
    // same day, so an accept counted just before midnight is returned to the day it was taken
    // from.
    const std::int64_t now = d.clock().now_ms();
    const std::string day = owner_day(home, now);

    std::optional<team::perm::LeadCategory> category;
    if (accept) {
        // The verdict holds one of two things: the reason why the owner must decide, or the
        // category that a lead may accept.
        const auto verdict = team::perm::judge(home, *member, *pending);
        if (const auto* why = std::get_if<std::string_view>(&verdict)) {
            log::info("[team] accord du sous-chef refusé : laissé au propriétaire",
                      {{"lead", lead.id}, {"id", pid}, {"agent", member->id}, {"why", *why}});
            return err(403, fmt::format("décision réservée au propriétaire : {}. La demande reste en attente pour lui "
                                        "(Telegram ou l'app) ; tu peux seulement la refuser.",
                                        *why));
        }
        category = std::get<team::perm::LeadCategory>(verdict);
        // The accept is counted while the request is still pending: once the cap refuses, the
        // request is left untouched. This return doesn't call give_back, since no accept was
        // taken.
        auto taken = journal::take_counted(home, lead.id, day, journal::LEAD_ACCEPTS, journal::LEAD_ACCEPTS_CAP,
                                           journal::LEAD_ACCEPTS_REFUSAL);
        if (!taken) return err(taken.error());
    }
    // The category doubles as the mark of a counted accept. It is empty for a refusal, so calling
    // this on a refusal changes nothing. Each failure after the count must call it, or an accept
    // that never took effect would use up part of the day's cap.
    const auto give_back = [&] {
        if (category) journal::give_back(home, lead.id, day, journal::LEAD_ACCEPTS);
    };
    // The wish is only logged and echoed as always_ignored; the decision passed to the runner is a
    // plain Allow or Deny.
    if (always)
        log::info("[team] « toujours » demandé par le sous-chef : ignoré, autorisation unique",
                  {{"lead", lead.id}, {"id", pid}});

    // The request may have been settled since it was listed, so the take decides who gets it. From
    // here on the request is in this function's hands, and each way out must resolve or deny it.
    auto taken = ctx.approvals->take(pid);
    if (!taken) {
        give_back();
        return err(404, "demande déjà tranchée entre-temps");
    }
    auto& gateway = *d.gateway();
    // Noted before the runner resolves the request, so the gateway already knows whose decision it
    // is when the resolution happens. Both failure paths below withdraw the note.
    gateway.note_lead_decision(pid);
    auto runner = d.runner(taken->agent);
    if (!runner) {
        give_back();
        gateway.forget_lead_decision(pid);
        // With no runner left to answer through, the taken request is denied here rather than left
        // without an outcome.
        runner::deny_orphan_oneshot(ctx, *taken, "gone", DECIDER);
        return err(404, "agent introuvable");
    }
    const auto decision = accept ? permissions::Decision::Allow : permissions::Decision::Deny;
    if (auto resolved = (*runner)->resolve_as_by(*taken, decision, accept ? "allowed" : "refused", DECIDER);
        !resolved) {
        // The request was already taken and isn't put back, hence 410 instead of an invitation to
        // try again. Only the count and the gateway's note are undone.
        give_back();
        gateway.forget_lead_decision(pid);
        log::warn("[team] décision du sous-chef non appliquée",
                  {{"lead", lead.id}, {"id", pid}, {"error", resolved.error()}});
        return err(410, "la demande n'attend plus (tour arrêté ou claude parti)");
    }

    const std::string_view word = accept ? "allow" : "deny";
    // Journaled only once the runner has resolved the request, so a decision that failed leaves no
    // entry.
    journal::Entry entry;
    entry.ms = now;
    entry.agent = member->id;
    entry.agent_name = member->name;
    entry.champ = "permission";
    entry.after = fmt::format("{} — {} — {}", word, team::perm::shown(taken->tool, 120),
                              team::perm::shown(taken->summary, 300));
    entry.via = std::string(DECIDER);
    entry.by = std::string(DECIDER);
    // Stays null when the entry can't be recorded. The decision has taken effect by then, so the
    // answer is still 200 and the gap is logged.
    Json journal_id(nullptr);
    if (auto recorded = journal::record(home, lead.id, std::move(entry)); recorded)
        journal_id = *recorded;
    else
        log::warn("[team] décision appliquée mais non journalisée",
                  {{"lead", lead.id}, {"id", pid}, {"error", recorded.error()}});

    log::info("[team] demande de permission tranchée par le sous-chef",
              {{"lead", lead.id}, {"id", pid}, {"agent", member->id}, {"decision", word}, category_field(category)});
    return Reply{200, Json{{"done", true},
                           {"decision", word},
                           {"journal", std::move(journal_id)},
                           {"category", category ? Json(team::perm::label(*category)) : Json(nullptr)},
                           {"always_ignored", always}}};
}

RouteResult post_team_pending_decide(Daemon& d, const Req& req, const Path& path) {
    auto lead = team_lead_only(d.ctx()->home, path.segments.at(1));
    if (!lead) return std::unexpected(std::move(lead.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* accept = body_field(*body, "accept");
    if (!accept || !accept->is_boolean()) return std::unexpected(err(422, "accept : vrai ou faux"));
    bool always = false;
    // A missing or null always counts as false; another non-boolean value answers 422.
    if (const Json* a = body_field(*body, "always"); a && !a->is_null()) {
        if (!a->is_boolean()) return std::unexpected(err(422, "always : vrai ou faux"));
        always = a->get<bool>();
    }
    Reply reply = lead_decide(d, *lead, path.segments.at(3), accept->get<bool>(), always);
    // Moves each non-200 reply to the error side, where the other handlers put their refusals.
    if (reply.status != 200) return std::unexpected(std::move(reply));
    return reply;
}

} // namespace dudove::api
