// The routes of a lead's own tools: its points inbox, its escalations and its members' waiting
// permission requests; and the escalations the app's Chief watcher collects.
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "gateway/gateway.hpp"
#include "policy/approvals.hpp"
#include "proactive/deliver.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "team/escalate.hpp"
#include "team/perm.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

namespace {

// A lead's escalation to the owner is the lead's own point: the owner-update operation, waking
// no runner.
team::OwnerUpdate owner_update_of(Daemon& d) {
    // The daemon is held by reference, so the returned function must not outlive it.
    // post_team_escalate uses it within a single call.
    return [&d](std::string_view lead, std::string_view text, bool urgent, std::int64_t ms,
                const clock::Tz& zone) -> std::expected<team::OwnerRouted, common::Error> {
        // The runner lookup passed here gives an empty pointer for every agent, which is how the
        // update reaches the owner without waking anyone.
        auto routed = proactive::deliver::owner_update(
            *d.ctx(), *d.gateway(), [](std::string_view) { return std::shared_ptr<runner::Runner>(); }, lead, text,
            urgent, ms, zone);
        if (!routed) return std::unexpected(std::move(routed.error()));
        using Kind = proactive::deliver::Routed::Kind;
        team::OwnerRouted out;
        out.display = routed->display();
        // Translates the delivery's outcome into the team's own type. The quiet flag is set only
        // for a deferred update: one held for quiet gives true, one held for another reason gives
        // false.
        switch (routed->kind) {
        case Kind::Sent: out.kind = team::OwnerRouted::Kind::Sent; break;
        case Kind::Deferred:
            out.kind = team::OwnerRouted::Kind::Deferred;
            out.quiet = routed->reason == proactive::ledger::HoldReason::quiet;
            break;
        case Kind::ToLead: out.kind = team::OwnerRouted::Kind::ToLead; break;
        }
        return out;
    };
}

// The app carries it to another machine's Chief by the lead's name: its id is not shown.
Ordered escalation_json(const team::Escalation& e) {
    // The id here is the escalation's own, the one delete_team_escalation expects in its path.
    return Ordered{{"id", e.id}, {"lead_name", e.lead_name}, {"text", e.text}, {"ms", e.ms}};
}

} // namespace

// The gate shared by the routes for a lead's tools. It returns the whole record, so callers go on
// with the stored id and need no second lookup.
std::expected<store::AgentConfig, Reply> team_lead_only(const home::Home& home, std::string_view agent) {
    auto record = store::get(home, agent);
    // An unreadable record, an unknown agent and an agent that is no lead all end in the same 403,
    // so callers can't tell these cases apart.
    if (record && record->lead) return std::move(*record);
    log::warn("[team] outil d'équipe refusé : pas un sous-chef", {{"agent", agent}});
    return std::unexpected(err(403, "réservé aux sous-chefs"));
}

RouteResult post_team_inbox_take(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    auto lead = team_lead_only(home, path.segments.at(1));
    if (!lead) return std::unexpected(std::move(lead.error()));
    // The inbox is taken by the id from the checked record. A failure answers 500.
    auto taken = team::inbox::take(home, lead->id);
    if (!taken) return std::unexpected(err(500, taken.error().text));
    log::info("[team] points des membres rendus au sous-chef", {{"lead", lead->id}, {"taken", taken->items.size()}});
    // Started as an array so that an empty inbox answers [] and not null.
    Ordered points = Ordered::array();
    for (const auto& p : taken->items) {
        // Every key always: unlike the inbox file, the answer writes `copy` false too.
        points.push_back(Ordered{{"ms", p.ms},
                                 {"from", p.from},
                                 {"from_name", p.from_name},
                                 {"text", p.text},
                                 {"urgent", p.urgent},
                                 {"copy", p.copy}});
    }
    return Reply{200, std::move(points)};
}

RouteResult post_team_escalate(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    // The body is parsed before the lead is checked, so a malformed body is reported first, even
    // for an agent that is no lead.
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto lead = team_lead_only(home, path.segments.at(1));
    if (!lead) return std::unexpected(std::move(lead.error()));
    const Json* to = body_field(*body, "vers");
    // Only the type is tested here. Which destinations are accepted is for team::escalate to say,
    // and its error becomes the answer.
    if (!to || !to->is_string()) return std::unexpected(err(422, "vers : chef ou proprietaire"));
    std::string text;
    // A missing text goes on as an empty string, leaving it to team::escalate to accept or refuse
    // it; a text of another type stops here with 422.
    if (const Json* t = body_field(*body, "text")) {
        if (!t->is_string()) return std::unexpected(err(422, "text : texte attendu"));
        text = t->get<std::string>();
    }
    bool urgent = false;
    // Absent means not urgent; a value that is not a boolean answers 422 instead of being
    // converted.
    if (const Json* u = body_field(*body, "urgent")) {
        if (!u->is_boolean()) return std::unexpected(err(422, "urgent : vrai ou faux"));
        urgent = u->get<bool>();
    }
    // This refers to the string inside body rather than to a copy, so body must stay alive and
    // unchanged until the log line below has used it.
    const std::string& vers = to->get_ref<const std::string&>();
    // The owner route is passed in as a function, so team::escalate can pick the destination
    // without knowing the daemon. The note it returns is handed to the lead as it is.
    auto note = team::escalate(home, owner_update_of(d), *lead, vers, text, urgent, d.clock().now_ms());
    if (!note) return std::unexpected(err(note.error()));
    log::info("[team] escalade traitée", {{"lead", lead->id}, {"to", vers}, {"urgent", urgent}});
    return Reply{200, Json{{"note", *note}}};
}

// This list isn't tied to one lead: no agent is read from the path, and each entry carries its
// lead's name instead.
RouteResult get_team_escalations(Daemon& d, const Req&, const Path&) {
    auto all = team::escalations(d.ctx()->home);
    if (!all) return std::unexpected(err(500, all.error().text));
    log::debug("[team] escalades en attente lues", {{"n", all->size()}});
    Ordered out = Ordered::array();
    for (const auto& e : *all) out.push_back(escalation_json(e));
    return Reply{200, std::move(out)};
}

RouteResult delete_team_escalation(Daemon& d, const Req&, const Path& path) {
    // Two levels of result: an error means the store failed and answers 500, while a success
    // holding false means there was no such escalation and answers 404. A repeated delete of the
    // same id can therefore end in 404.
    auto done = team::escalation_done(d.ctx()->home, path.segments.at(1));
    if (!done) return std::unexpected(err(500, done.error().text));
    if (!*done) return std::unexpected(err(404, "escalade inconnue"));
    return Reply{200, Json{{"ok", true}}};
}

RouteResult get_team_pending(Daemon& d, const Req&, const Path& path) {
    const auto& ctx = *d.ctx();
    auto lead = team_lead_only(ctx.home, path.segments.at(1));
    if (!lead) return std::unexpected(std::move(lead.error()));
    const std::int64_t now = d.clock().now_ms();
    // The full list of waiting requests is passed in, and pending_of narrows it to this lead's
    // members. Reading takes nothing: each request stays pending until lead_decide or someone else
    // settles it.
    auto mine = team::perm::pending_of(ctx.home, lead->id, ctx.approvals->list());
    if (!mine) return std::unexpected(err(500, mine.error().text));
    Json out = Json::array();
    // Each view is built against the same now, so the times in one answer can be compared with
    // each other.
    for (const auto& r : *mine) out.push_back(team::perm::view(ctx.home, r.member, r.pending, now));
    log::info("[team] demandes de permission de l'équipe listées", {{"lead", lead->id}, {"count", mine->size()}});
    return Reply{200, std::move(out)};
}

} // namespace dudove::api
