/*
 * Sorts each message from the app-server into a RouterOutcome and then acts on it. The two
 * dispatch functions only read the message and log, while route_message applies the outcome to the
 * session found by thread id, to the stored approval ids or to the windows. Chat lines end in
 * deliver_line, which feeds the session's tracker before the windows. A notification with nowhere
 * to go is dropped, but a server request that reaches no session is answered on the client it came
 * from.
 */
#include "engines/codex_router.hpp"

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/json.hpp"
#include "engines/app_server.hpp"
#include "engines/codex_approvals.hpp"
#include "engines/codex_events.hpp"
#include "engines/codex_quota.hpp"
#include "engines/codex_sessions.hpp"
#include "engines/wire.hpp"

namespace app::engines {

namespace {

constexpr std::string_view ROUTER_LOG = "kestrune::codex";

// A threadId that is missing or not a string, such as 7, gives nullopt, and the caller picks the
// fallback: on_line drops the message, the dispatch functions use an empty id.
std::optional<std::string> thread_of(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("threadId");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The "turn"."id" a turn notification names, if any.
std::optional<std::string> turn_of(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    auto turn = params.find("turn");
    if (turn == params.end() || !turn->is_object()) return std::nullopt;
    auto id = turn->find("id");
    if (id == turn->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// A turn that failed for want of a login: the account is read again, off the reader.
void sign_in_check(shell::Shell& shell, AppServerProcess& server, const std::string& line) {
    // The match is on the serialised line, so it needs this exact spelling with no space after the
    // colon. A change in how the line's JSON is written would stop the account from being read
    // again.
    if (line.find(R"("error_code":"Unauthorized")") == std::string::npos) return;
    log::info(ROUTER_LOG, "route_message: Unauthorized turn failure — re-reading account/read");
    // The work holds shell and server by reference, so both must outlive it. The caller goes on to
    // deliver its line without waiting for the result.
    server.run_detached_work("codex-account-reread", [&shell, &server](std::stop_token) { (void)codex_available(shell, server); });
}

void on_line(shell::Shell& shell, AppServerProcess& server, const nlohmann::json& params, routed::Line routed) {
    std::string& line = routed.line;
    auto thread = thread_of(params);
    if (!thread)
        return log::debug(ROUTER_LOG, "route_message: notification line has no threadId to route by (e.g. an account-wide update — "
                                  "broadcasting is Task 22's job)");
    // The entry holds a shared_ptr, so the session lives until delivery is done even if it is
    // removed from the registry meanwhile.
    auto found = server.registry().find_by_thread_id(*thread);
    if (!found) return log::warn(ROUTER_LOG, "route_message: line for an unknown thread id", {{"thread_id", *thread}});
    sign_in_check(shell, server, line);
    // Only lines with said_in_turn set are kept, even when that turn id is empty. The line is
    // copied, as deliver_line still needs it.
    if (routed.said_in_turn) found->second->note_said({*routed.said_in_turn, line});
    deliver_line(shell, found->first, *found->second, line);
}

void on_turn_completed(shell::Shell& shell, AppServerProcess& server, const routed::TurnCompleted& t, const nlohmann::json& params) {
    auto found = server.registry().find_by_thread_id(t.thread_id);
    if (!found) return log::warn(ROUTER_LOG, "route_message: turn/completed for an unknown thread id", {{"thread_id", t.thread_id}});
    // Ending the turn comes first because both returns below would otherwise leave it marked as
    // running. With no turn id, whichever turn is running ends.
    found->second->end_turn(t.turn_id);
    auto event = notification_to_event("turn/completed", params);
    if (!event) return;
    auto line = to_wire_line(*event, "", false);
    if (!line) return;
    sign_in_check(shell, server, *line);
    deliver_line(shell, found->first, *found->second, *line);
}

void on_approval(shell::Shell& shell, AppServerProcess& server, routed::Approval a, const nlohmann::json& id, RpcClient& origin) {
    auto found = server.registry().find_by_thread_id(a.thread_id);
    if (!found) {
        // Nobody can answer it: a denial now, or the turn waits for ever.
        log::warn(ROUTER_LOG, "route_message: approval request for an unknown thread id — declined",
                  {{"thread_id", a.thread_id}, {"id", common::json::compact(id)}});
        origin.respond(id, decision_response_value(a.ask.tool_name, Decision::Deny, std::nullopt));
        return;
    }
    auto& [term, session] = *found;
    // The profile asked for is kept under the request id until the answer takes it. This and the
    // id below must be stored before the line goes out, since an answer can come as soon as a
    // window shows the ask.
    if (a.ask.tool_name == "Permissions" && a.ask.input.is_object() && a.ask.input.contains("permissions"))
        session->store_permissions(a.ask.request_id, a.ask.input["permissions"]);
    // The chat knows the ask by request_id, while the reply needs the id the server sent; this
    // ties the two together.
    server.approval_ids().remember(a.ask.request_id, id);
    log::info(ROUTER_LOG, "route_message: approval routed to session", {{"term_id", term}, {"request_id", a.ask.request_id}});
    if (auto line = to_wire_line(a.ask, term, false)) deliver_line(shell, term, *session, *line);
}

void on_rate_limits(shell::Shell& shell, AppServerProcess& server, const nlohmann::json& params) {
    // The snapshot carries the server clock's time. If nothing can be parsed, neither the cache
    // nor the windows are touched, so the last good figures stay.
    auto snapshot = parse_rate_limits(params, server.clock().now_ms());
    if (!snapshot) return log::debug(ROUTER_LOG, "route_message: account/rateLimits/updated had no parseable rateLimits");
    // The cache is a side step: with no folder it is skipped, and a failed write is only logged,
    // so the windows still get the update.
    if (auto root = storage::kestrune_dir())
        if (auto saved = save_cached(*root, *snapshot); !saved)
            log::warn(ROUTER_LOG, "route_message: codex quota cache not written", {{"error", saved.error()}});
    if (auto sent = shell.emit("codex_quota_update", shell::ALL_WINDOWS, common::json::compact(to_json(*snapshot))); !sent)
        log::warn(ROUTER_LOG, "route_message: codex_quota_update emit failed", {{"error", sent.error()}});
    else log::info(ROUTER_LOG, "route_message: codex_quota_update emitted");
}

// What Codex says of a failing turn, a line of text the chat shows as it is: the turn may go on
// (Codex tries again) or end with its own failure after it.
std::string error_words(const nlohmann::json& params) {
    // These defaults hold for any field that is missing, mistyped or, for the message, empty. An
    // error message "overloaded" with willRetry true gives "Codex: overloaded — it tries again.";
    // params without either give "Codex: the turn hit an error".
    std::string message = "the turn hit an error";
    bool again = false;
    if (params.is_object()) {
        if (auto e = params.find("error"); e != params.end() && e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
                message = m->get<std::string>();
        if (auto r = params.find("willRetry"); r != params.end() && r->is_boolean()) again = r->get<bool>();
    }
    log::info(ROUTER_LOG, "router: error", {{"will_retry", again}});
    return "Codex: " + message + (again ? " — it tries again." : "");
}

} // namespace

// Decides by method name without touching a session. The four methods named here are handled
// before notification_to_event, which sees the others.
RouterOutcome dispatch_notification(std::string_view method, const nlohmann::json& params) {
    if (method == "account/rateLimits/updated") {
        log::info(ROUTER_LOG, "router: account/rateLimits/updated");
        return routed::RateLimits{params};
    }
    if (method == "turn/completed") {
        log::info(ROUTER_LOG, "router: turn/completed");
        // The turn id stays optional here because end_turn treats a missing id as "the running
        // turn". A missing thread id becomes empty and is left to the registry lookup in
        // route_message.
        return routed::TurnCompleted{thread_of(params).value_or(""), turn_of(params)};
    }
    if (method == "turn/started") {
        log::info(ROUTER_LOG, "router: turn/started");
        return routed::TurnStarted{thread_of(params).value_or(""), turn_of(params).value_or("")};
    }
    if (method == "error") {
        std::string turn;
        if (params.is_object())
            if (auto t = params.find("turnId"); t != params.end() && t->is_string()) turn = t->get<std::string>();
        // Passing turn sets said_in_turn even when it is empty, and that marks the line as the
        // app's own words, to be kept by on_line.
        return routed::Line{error_words(params), std::move(turn)};
    }
    auto event = notification_to_event(method, params);
    if (!event) {
        log::debug(ROUTER_LOG, "router: unhandled/ignored notification", {{"method", std::string(method)}});
        return routed::Ignored{};
    }
    if (auto line = to_wire_line(*event, "", false)) return routed::Line{std::move(*line)};
    return routed::Ignored{};
}

// Ignored does not mean silence for a request: route_message answers it with declined_v1_result.
RouterOutcome dispatch_server_request(std::string_view method, const nlohmann::json& id, const nlohmann::json& params) {
    auto ask = approval_to_permission_ask(method, id, params);
    if (!ask) return routed::Ignored{};
    auto thread = thread_of(params).value_or("");
    log::info(ROUTER_LOG, "router: approval routed", {{"method", std::string(method)}, {"thread_id", thread}});
    return routed::Approval{std::move(thread), std::move(*ask)};
}

// Each method gets a refusal in its own reply shape: an elicitation is cancelled, a question to
// the user gets an empty set of answers, and other methods get an empty object.
nlohmann::json declined_v1_result(std::string_view method) {
    if (method == "mcpServer/elicitation/request") return nlohmann::json{{"action", "cancel"}, {"content", nullptr}, {"_meta", nullptr}};
    if (method == "tool/requestUserInput") return nlohmann::json{{"answers", nlohmann::json::object()}};
    return nlohmann::json::object();
}

void deliver_line(shell::Shell& shell, std::string_view term_id, CodexSession& session, const std::string& line) {
    // The generation is read just before the line is handed over, so the line counts for the
    // tracker's current one.
    const auto generation = session.tracker()->generation();
    session.tracker()->on_line(term_id, "stdout", line, generation);
    // An ordered_json keeps the keys as written here, where a plain json object would sort them by
    // name.
    nlohmann::ordered_json event{{"term_id", std::string(term_id)}, {"line", line}, {"stream", "stdout"}};
    if (auto sent = shell.emit("chat_event", shell::ALL_WINDOWS, common::json::compact(event)); !sent)
        log::warn(ROUTER_LOG, "chat_event emit failed", {{"error", sent.error()}});
}

// Takes the message by value so that a routed line or ask can be moved along. For a notification,
// an unknown thread ends in a warning; a request must also be answered.
void route_message(shell::Shell& shell, AppServerProcess& server, RpcMessage message, RpcClient origin) {
    if (auto* n = std::get_if<RpcNotification>(&message)) {
        auto outcome = dispatch_notification(n->method, n->params);
        if (auto* line = std::get_if<routed::Line>(&outcome)) return on_line(shell, server, n->params, std::move(*line));
        if (auto* t = std::get_if<routed::TurnStarted>(&outcome)) {
            auto found = server.registry().find_by_thread_id(t->thread_id);
            if (!found) return log::warn(ROUTER_LOG, "route_message: turn/started for an unknown thread id", {{"thread_id", t->thread_id}});
            // The turn id is set before the tracker hears of the start, so code that reacts to the
            // start already finds the turn to name.
            found->second->set_running_turn_id(t->turn_id);
            found->second->tracker()->turn_start(found->first);
            return;
        }
        if (auto* t = std::get_if<routed::TurnCompleted>(&outcome)) return on_turn_completed(shell, server, *t, n->params);
        if (std::holds_alternative<routed::RateLimits>(outcome)) return on_rate_limits(shell, server, n->params);
        return;
    }
    // What is not a notification is taken to be a server request; std::get throws if the message
    // holds another kind.
    auto& r = std::get<RpcServerRequest>(message);
    auto outcome = dispatch_server_request(r.method, r.id, r.params);
    if (auto* a = std::get_if<routed::Approval>(&outcome)) return on_approval(shell, server, std::move(*a), r.id, origin);
    log::warn(ROUTER_LOG, "route_message: declining an unrouted server request so it cannot hang the turn",
              {{"method", r.method}, {"id", common::json::compact(r.id)}});
    origin.respond(r.id, declined_v1_result(r.method));
}

} // namespace app::engines
