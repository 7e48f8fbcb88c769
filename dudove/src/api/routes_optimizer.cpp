// The optimizer's routes: this machine's audit, the daily schedule, the analysis runs, and the
// owner's application (or undo) of one operation. Reading needs only the API token; every change
// needs the owner launch key.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "events/message_log.hpp"
#include "optimizer/applied.hpp"
#include "optimizer/audit.hpp"
#include "optimizer/daily.hpp"
#include "optimizer/ops.hpp"
#include "optimizer/runs.hpp"
#include "runner/ctx.hpp"
#include "runner/questions.hpp"
#include "runner/runner.hpp"
#include "runner/state.hpp"
#include "store/edits.hpp"
#include "store/owner_tz.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

namespace {

constexpr std::string_view OPTIMIZER_OWNER_ONLY = "optimiseur réservé au propriétaire, dans l'app";
constexpr std::string_view NOT_UNDOABLE = "annulation impossible : cette opération n'est plus annulable";
constexpr std::string_view PAUSED_AGENT = "message non envoyé : cet agent est en pause";

// Nothing when the body carries the owner launch key; else the 403 to send.
std::optional<Reply> optimizer_owner(Daemon& d, const Json& body, std::string_view what) {
    // The result reads the other way round from a check: an empty optional means go on, and a
    // value is the refusal to return. The what text goes only to the log, not to the client.
    if (owner_key_ok(d, body)) return std::nullopt;
    log::warn("[optimiseur] refusé : clé de lancement absente ou fausse", {{"what", what}});
    return err(403, OPTIMIZER_OWNER_ONLY);
}

// The first task of the agent with that id, byte for byte.
std::expected<tasks::Task, Reply> task_lookup(const home::Home& home, std::string_view agent, std::string_view task) {
    // A list that cannot be read answers 500, kept apart from the 404 for a task that is not in
    // it. The match is moved out, which is fine because the list is local and dropped on return.
    auto list = tasks::list(home, agent);
    if (!list) return std::unexpected(err(500, list.error().text));
    for (auto& t : *list)
        if (t.id == task) return std::move(t);
    return std::unexpected(err(404, "tâche introuvable"));
}

std::vector<Json> waiting_questions(Daemon& d) {
    // The callback gives, for one agent, the time at which an owner's reply was queued. An agent
    // with no runner gives nothing, the same as one with no reply waiting.
    return waiting::questions(d.ctx()->home, [&d](std::string_view agent) -> std::optional<std::int64_t> {
        auto r = d.runner(agent);
        return r ? (*r)->owner_reply_queued_ms() : std::nullopt;
    });
}

// Both at() and get() throw when the key is missing or is not a string, so this is for operations
// that optimizer::ops::validate has accepted, not for a raw request body.
std::string text_of(const Json& op, const char* key) { return op.at(key).get<std::string>(); }

// What the kind changes, done through the owner's own paths; the undo operation it journals
// (null when none), and for a message the id it was sent under.
struct Done {
    // Stays null for a message, for a first team link, for a pattern removal and for an addition
    // that changed nothing; optimizer_apply then records the operation as not undoable.
    Json undo = nullptr;
    std::optional<std::uint64_t> msg;
};

// The record must have been read before the change, since the former values in the undo come from
// it. For a model going from "a" to "b", op holds "b", record.model still holds "a", and the undo
// asks for "a". Each branch returns on failure before it sets done.undo, so an undo describes only
// a change that went through.
std::expected<Done, Reply> carry_out(Daemon& d, const Json& op, const store::AgentConfig& record, const Json& body) {
    const auto& home = d.ctx()->home;
    const std::string kind = text_of(op, "kind");
    const std::string& agent = record.id;
    const std::string agent_path = "/agents/" + agent;
    Done done;
    // Sends the change through the route the app itself would call, so that route's checks and
    // effects apply here too. The successful reply is dropped; only an error is passed back.
    auto rerouted = [&](std::string_view method, const std::string& target, const Json& with) -> std::expected<void, Reply> {
        if (auto r = reroute(d, method, target, with); !r) return std::unexpected(r.error());
        return {};
    };
    if (kind == "message") {
        auto runner = d.runner(agent);
        if (!runner) return std::unexpected(err(404, runner.error()));
        const std::uint64_t id = events::next_session_msg_id(d.clock().now_ms());
        // The pause is tested up front, and a conflict from send_from_optimizer is given the same
        // 409 text, so an agent paused between the two steps gets the same answer.
        if ((*runner)->state() == runner::State::paused) return std::unexpected(err(409, PAUSED_AGENT));
        if (auto sent = (*runner)->send_from_optimizer(text_of(op, "text"), id); !sent)
            return std::unexpected(sent.error().kind == common::ErrorKind::conflict ? err(409, PAUSED_AGENT)
                                                                                     : err(sent.error()));
        done.msg = id;
    } else if (kind == "agent_model") {
        if (auto r = rerouted("PATCH", agent_path, Json{{"model", op.at("model")}}); !r) return std::unexpected(r.error());
        done.undo = {{"kind", "agent_model"}, {"agent", agent}, {"model", record.model}};
    } else if (kind == "agent_pause") {
        if (auto r = rerouted("PATCH", agent_path, Json{{"paused", op.at("paused")}}); !r) return std::unexpected(r.error());
        done.undo = {{"kind", "agent_pause"}, {"agent", agent}, {"paused", record.paused}};
    } else if (kind == "team_link") {
        // The team route receives a body of its own, so the owner key and the via field are copied
        // over from the original request, as null when missing. The other rerouted changes send
        // just the field they alter.
        const Json* key = body_field(body, "owner_key");
        const Json* via = body_field(body, "via");
        if (auto r = rerouted("PUT", agent_path + "/team",
                              Json{{"lead", op.at("lead")}, {"owner_key", key ? *key : Json(nullptr)},
                                   {"via", via ? *via : Json(nullptr)}});
            !r)
            return std::unexpected(r.error());
        // With no former lead there is no value to go back to, so a first link is left without an
        // undo.
        if (record.team) done.undo = {{"kind", "team_link"}, {"agent", agent}, {"lead", *record.team}};
    } else if (kind == "task_pause" || kind == "task_cadence" || kind == "task_deliver") {
        const std::string task_id = text_of(op, "task");
        // Looked up before the PATCH: read afterwards, the task would already hold the new value
        // and the undo would change nothing.
        auto task = task_lookup(home, agent, task_id);
        if (!task) return std::unexpected(task.error());
        // The three task kinds differ only in the field they touch. For example, task_pause maps
        // to "paused", and that one key serves to read the former value, build the PATCH body and
        // write the undo.
        const char* key = kind == "task_pause" ? "paused" : kind == "task_cadence" ? "cadence" : "deliver";
        // The former value as the task's JSON record holds it.
        const Json former = Json(task->to_json()).at(key);
        if (auto r = rerouted("PATCH", agent_path + "/tasks/" + task_id, Json{{key, op.at(key)}}); !r)
            return std::unexpected(r.error());
        done.undo = {{"kind", kind}, {"agent", agent}, {"task", task_id}, {key, former}};
    } else { // free_pattern_add, free_pattern_remove
        // Any kind not matched above ends here, and anything other than free_pattern_add is taken
        // as a removal. A new kind therefore needs its own branch before this one.
        const std::string pattern = text_of(op, "pattern");
        const bool add = kind == "free_pattern_add";
        auto changed = store::update(home, agent, [&](store::AgentConfig& c) {
            return add ? store::edits::add_free_pattern(c, home, pattern) : store::edits::remove_free_pattern(c, home, pattern);
        });
        if (!changed) return std::unexpected(err(422, changed.error().into_message()));
        // This branch edits the store directly instead of going through a route, so it has to
        // announce the change itself.
        emit_agent_changed(d, agent);
        // Only an addition that really changed the list gets an undo. Had the pattern been there
        // already, undoing would take away one that this operation did not add.
        if (add && *changed) done.undo = {{"kind", "free_pattern_remove"}, {"agent", agent}, {"pattern", pattern}};
    }
    return done;
}

} // namespace

// Applies one operation or undoes an earlier one; both take the same path through carry_out and
// differ in how they are admitted and journaled. The owner key is checked first, then the
// operation against the machine's state, then the change is made, and the journal is written last,
// so a change that failed is not listed as applied.
RouteResult optimizer_apply(Daemon& d, const Json& body) {
    if (auto refused = optimizer_owner(d, body, "appliquer une opération")) return std::unexpected(*refused);
    const auto& home = d.ctx()->home;
    const std::int64_t now = d.clock().now_ms();
    auto world = optimizer::ops::World::from_home(home);
    if (!world) return std::unexpected(err(500, world.error().text));
    const Json* undo_of = body_field(body, "undo_of");
    // Only a string selects undo mode. A missing or null undo_of is an ordinary application, and
    // any other type is refused rather than treated as one, which would carry out the operation
    // afresh.
    const bool undo = undo_of && undo_of->is_string();
    if (undo_of && !undo_of->is_null() && !undo) return std::unexpected(err(422, "undo_of : identifiant d'une application"));
    // Stands in for a missing op, so that validate is the one to judge it. It is static so that
    // the reference op_in can bind to it without a copy.
    static const Json none;
    const Json* given = body_field(body, "op");
    const Json& op_in = given ? *given : none;
    // The flag is true only for a fresh application. An undo request passes false, and so does the
    // normalising of a new undo further down; the two must agree, because the stored form is what
    // a later undo request is compared with.
    auto op = optimizer::ops::validate(op_in, *world, !undo, now);
    // The test of op comes first because undo_target dereferences it. An undo that no longer
    // validates and one the journal does not offer get the same 409, so the 422 below concerns
    // fresh applications only.
    if (undo && (!op || !optimizer::applied::undo_target(home, *op, undo_of->get<std::string>(), now))) {
        log::warn("[optimiseur] annulation refusée : rien de tel au journal (déjà annulée, ou trop ancienne)");
        return std::unexpected(err(409, NOT_UNDOABLE));
    }
    if (!op) {
        log::warn("[optimiseur] opération refusée", {{"why", op.error()}});
        return std::unexpected(err(422, "opération refusée : " + op.error().text));
    }
    const std::string agent = text_of(*op, "agent");
    // Read before carry_out, which takes the values to go back to from this record.
    auto record = store::get(home, agent);
    if (!record) return std::unexpected(agent_err(record.error()));
    auto done = carry_out(d, *op, *record, body);
    if (!done) return std::unexpected(done.error());

    Json id = nullptr;
    Json recorded_undo = nullptr;
    // An undo marks the original entry and adds none of its own, so id and recorded_undo stay
    // null: the reply is applied true, id null, undo null, and there is nothing to undo in turn.
    if (undo) {
        if (auto marked = optimizer::applied::mark_undone(home, undo_of->get<std::string>()); !marked)
            return std::unexpected(err(500, marked.error().text));
    } else {
        // The undo is journaled in the form an undo request is checked in: normalised against the
        // live machine, so that the comparison never turns on how the former value was written.
        if (!done->undo.is_null()) {
            // The world is loaded again because the one above predates the change. If it cannot be
            // read or the undo does not validate, the operation is still journaled, with a null
            // undo, since the change itself has been made.
            auto world_after = optimizer::ops::World::from_home(home);
            auto normal = world_after ? optimizer::ops::validate(done->undo, *world_after, false, now)
                                      : std::expected<Json, common::Error>(std::unexpected(world_after.error()));
            if (normal) recorded_undo = std::move(*normal);
            else log::warn("[optimiseur] annulation non notée : valeur d'avant illisible", {{"why", normal.error()}});
        }
        auto entry = optimizer::applied::record(home, *op, recorded_undo, now);
        if (!entry) return std::unexpected(err(500, entry.error().text));
        id = *entry;
    }
    log::info("[optimiseur] opération appliquée", {{"kind", text_of(*op, "kind")},
                                                  {"agent", agent},
                                                  {"undo", undo},
                                                  {"undoable", !recorded_undo.is_null()},
                                                  {"via", via_label(body)}});
    Json reply = {{"applied", true}, {"id", id}, {"undo", recorded_undo}};
    // Present only for a message operation; it is the id the message was sent under, drawn in
    // carry_out before sending.
    if (done->msg) reply["msg"] = *done->msg;
    return Reply{200, reply};
}

RouteResult get_optimizer_audit(Daemon& d, const Req&, const Path& path) {
    std::uint64_t days = 7;
    if (auto given = query_param(path.query, "days")) {
        // The bounds are inclusive: 1 and MAX_DAYS pass, while 0, a larger number or a text that
        // does not parse gets the 422. Only a missing parameter gives the default of 7.
        auto n = parse_unsigned(*given);
        if (!n || *n < 1 || *n > optimizer::audit::MAX_DAYS)
            return std::unexpected(err(422, fmt::format("days : entier entre 1 et {}", optimizer::audit::MAX_DAYS)));
        days = *n;
    }
    return Reply{200, optimizer::audit::build(*d.ctx(), days, d.clock().now_ms(), waiting_questions(d))};
}

RouteResult get_optimizer_settings(Daemon& d, const Req&, const Path&) {
    return Reply{200, optimizer::daily::view(d.ctx()->home)};
}

RouteResult put_optimizer_settings(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (auto refused = optimizer_owner(d, *body, "changer les réglages")) return std::unexpected(*refused);
    // The key and the via label have served their purpose once the owner check has passed; they
    // are taken out so that update sees only settings. This must follow the check, which reads the
    // key from the body. The object test is needed because erasing by key throws on any other JSON
    // type.
    if (body->is_object()) {
        body->erase("owner_key");
        body->erase("via");
    }
    const auto& home = d.ctx()->home;
    const auto zone = proactive::owner_tz::of_home(home);
    auto updated = optimizer::daily::update(home, *body, d.clock().now_ms(), *zone);
    if (!updated) return std::unexpected(err(422, updated.error().text));
    return Reply{200, *updated};
}

RouteResult get_optimizer_runs(Daemon& d, const Req&, const Path&) {
    return Reply{200, Json(optimizer::runs::list(d.ctx()->home))};
}

// Answers 202 with the run's id, under which get_optimizer_run then finds its record. A missing
// audits field is passed on as null, but a missing model is refused before anything starts.
RouteResult post_optimizer_runs(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (auto refused = optimizer_owner(d, *body, "lancer une analyse")) return std::unexpected(*refused);
    const std::string* model = body_text(*body, "model");
    if (!model) return std::unexpected(err(422, "model requis"));
    const Json* audits = body_field(*body, "audits");
    auto started = optimizer::runs::start(d.ctx(), d.optimizer_runs(), *model, audits ? *audits : Json(nullptr), false,
                                          d.timing().optimizer_pass);
    // A run already going answers 409, as it always has, rather than the 503 of other busy work.
    if (!started)
        return std::unexpected(started.error().kind == common::ErrorKind::busy ? err(409, started.error().text)
                                                                              : err(started.error()));
    return Reply{202, Json{{"id", *started}}};
}

RouteResult get_optimizer_run(Daemon& d, const Req&, const Path& path) {
    // The run id is the third path segment, where the agent routes take theirs from the second.
    // Whatever the reason load gives nothing, the answer is the same 404.
    auto record = optimizer::runs::load(d.ctx()->home, path.segments.at(2));
    if (!record) return std::unexpected(err(404, "analyse introuvable"));
    return Reply{200, std::move(*record)};
}

RouteResult post_optimizer_run_seen(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (auto refused = optimizer_owner(d, *body, "marquer une analyse comme vue")) return std::unexpected(*refused);
    if (!optimizer::runs::seen(d.ctx()->home, path.segments.at(2))) return std::unexpected(err(404, "analyse introuvable"));
    return Reply{200, Json{{"seen", true}}};
}

RouteResult get_optimizer_applied(Daemon& d, const Req&, const Path&) {
    return Reply{200, Json(optimizer::applied::recent(d.ctx()->home, d.clock().now_ms()))};
}

// No key check here: optimizer_apply makes it first thing on the parsed body, so a direct caller
// of that function is held to it as well.
RouteResult post_optimizer_apply(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    return optimizer_apply(d, *body);
}

} // namespace dudove::api
