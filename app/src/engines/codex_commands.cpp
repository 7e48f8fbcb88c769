/*
 * Carries out what a chat asks of Codex: sending input, returning tool output, answering
 * permissions, interrupting or retiring a session, and reading engine state, models, quota and
 * history. Requests go through the shared app-server, which most paths start if needed; the retire
 * path only uses a client that already exists. The session's running turn id links the calls: a
 * started turn records it, later input steers that turn, and an interrupt names it. The functions
 * in the commands namespace wrap these operations, turning results into JSON values and failures
 * into errors.
 */
#include "engines/codex_commands.hpp"
#include "common/error.hpp"
#include "base/machine_codes.hpp"

#include "base/engine_bins.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/json.hpp"
#include "engines/codex_approvals.hpp"
#include "engines/codex_history.hpp"
#include "engines/codex_models.hpp"
#include "engines/codex_quota.hpp"
#include "engines/codex_threads.hpp"

namespace app::engines {

namespace {

constexpr std::string_view COMMANDS_LOG = "kestrune::codex";

// Drops the answer's content; a failure keeps only its message, rewrapped as an upstream error.
std::expected<void, common::Error> as_void(const RpcResult& r) {
    if (!r) return std::unexpected(common::Error::upstream(r.error().message));
    return {};
}

// A turn/start's answer names the turn it opened: it runs from here, before the reader routes
// its turn/started, so that the next command (an interrupt) names this turn and not the one before.
std::expected<void, common::Error> opened(CodexSession& session, const RpcResult& r) {
    if (!r) return as_void(r);
    // Each level is checked before it is read. An answer without a string turn.id still counts as
    // success; it merely leaves the session's running turn as it was.
    if (r->is_object())
        if (auto turn = r->find("turn"); turn != r->end() && turn->is_object())
            if (auto id = turn->find("id"); id != turn->end() && id->is_string()) session.open_turn(id->get<std::string>());
    return {};
}

} // namespace

// The ordered JSON type keeps the keys in this sequence, and absent optionals are written as null
// rather than left out.
nlohmann::ordered_json to_json(const CodexEngineInfo& info) {
    return nlohmann::ordered_json{{"installed", info.installed},
                                  {"loggedIn", info.logged_in},
                                  {"version", common::json::or_null(info.version)},
                                  {"dialect", common::json::or_null(info.dialect)},
                                  {"detail", common::json::or_null(info.detail)},
                                  {"probedMs", info.probed_ms}};
}

// Version and dialect are reported only for an installed engine, even if the caller knows them;
// the detail is kept either way, since it can explain why the engine isn't usable.
CodexEngineInfo build_info(const EngineAvailability& availability, std::optional<std::string> version, std::optional<std::string> dialect,
                           std::uint64_t probed_ms) {
    CodexEngineInfo info{availability.installed, availability.logged_in, std::nullopt, std::nullopt, availability.detail, probed_ms};
    if (availability.installed) {
        info.version = std::move(version);
        info.dialect = std::move(dialect);
    }
    return info;
}

// Input joins the running turn when there is one and opens a new turn otherwise. The running id is
// read once, so the method name and its params can't disagree if the reader changes the session
// meanwhile.
std::expected<void, common::Error> send_turn_input(shell::Shell& shell, AppServerProcess& server, std::string_view term_id,
                                                 CodexSession& session, nlohmann::json input, std::string_view what) {
    // A clock set before the epoch would give a negative time; it is stored as 0.
    session.touch_input(std::max<std::int64_t>(0, server.clock().now_ms()));
    const auto thread = session.thread_id();
    const auto running = session.running_turn_id();
    // Built on demand, so the fallback below picks up the model and effort in force at that
    // moment; a steer carries neither.
    auto start_params = [&] {
        auto [model, effort] = session.model_and_effort();
        return turn_start_params(thread, input, model, effort);
    };
    const std::string method = running ? "turn/steer" : "turn/start";
    log::info(COMMANDS_LOG, "send_turn_input", {{"term_id", std::string(term_id)}, {"method", method}, {"what", std::string(what)}});
    auto sent = server.request_with_retry(shell, method, running ? turn_steer_params(thread, input, *running) : start_params());
    // Any steer error leads here, for instance when the turn ended between reading its id and
    // sending. The stale id is cleared before the new start, because opened() then records the new
    // one; clearing afterwards would erase it. If the start fails too, the caller gets that second
    // error, the steer's being only logged, and no turn is left marked as running.
    if (running && !sent) {
        log::warn(COMMANDS_LOG, "turn/steer refusé — repli en turn/start", {{"term_id", std::string(term_id)}, {"error", sent.error().message}});
        session.set_running_turn_id(std::nullopt);
        return opened(session, server.request_with_retry(shell, "turn/start", start_params()));
    }
    // Only a turn/start answer opens a turn; a successful steer leaves the current id in place.
    return running ? as_void(sent) : opened(session, sent);
}

// Takes the session out of the registry before closing it down, then hands its tracker to the
// caller, or null when the terminal had no session. The turn id is taken rather than read, so the
// session no longer holds it once the interrupt is queued.
std::shared_ptr<TermTracker> retire_session(AppServerProcess& server, std::string_view term_id) {
    auto session = server.registry().remove(term_id);
    if (!session) return nullptr;
    session->tracker()->request_exit();
    auto turn = session->take_running_turn_id();
    const auto thread = session->thread_id();
    session->clear_permissions();
    log::info(COMMANDS_LOG, "session Codex retirée", {{"term_id", std::string(term_id)}, {"thread", thread}, {"turn_open", turn.has_value()}});
    if (turn) {
        // The interrupt runs on its own thread so that retiring doesn't wait for the reply. Term,
        // thread and turn are copied because the session may be gone by then; the server can be
        // captured by reference because it joins these threads before its other members are
        // destroyed. The stop token isn't consulted, so the request timeout, 30 s by default,
        // bounds the wait.
        server.run_detached_work("codex-retire-interrupt", [&server, term = std::string(term_id), thread, turn = *turn](std::stop_token) {
            // No client means nothing to interrupt: starting an app-server just for this would be
            // pointless.
            auto client = server.current_client();
            if (!client) return;
            auto done = client->request_timeout("turn/interrupt", turn_interrupt_params(thread, turn), server.timing().request);
            if (done) log::info(COMMANDS_LOG, "tour interrompu (session retirée)", {{"term_id", term}, {"turn_id", turn}});
            else log::warn(COMMANDS_LOG, "turn/interrupt raté (session retirée)", {{"term_id", term}, {"error", done.error().message}});
        });
    }
    return session->tracker();
}

// Returns false when the tracker holds no pending ask under this id, and true once the answer has
// been handed to the client. An error means no answer was sent.
std::expected<bool, common::Error> answer_permission(shell::Shell& shell, AppServerProcess& server, std::string_view term_id,
                                                   CodexSession& session, std::string_view request_id, Decision asked) {
    auto ask = session.tracker()->take_permission(request_id);
    if (!ask) return false;
    // From here on the limited decision counts, not the one asked for: a session-wide allow on a
    // card that didn't offer it is sent as "accept" and recorded as "allowed".
    const Decision decision = offered_decision(asked, ask->session_offered);
    if (decision != asked) log::info(COMMANDS_LOG, "session-wide allow not offered: this call only", {{"term_id", std::string(term_id)}, {"tool", ask->tool_name}});
    auto client = server.ensure_started(shell);
    if (!client) {
        // Puts the ask back so that it can be answered again. The original id and the requested
        // profile are taken only after this point, so a failed start doesn't use them up.
        session.tracker()->restore_permission(request_id);
        return std::unexpected(codes::failure(common::ErrorKind::upstream, codes::SESSION_DEAD, codes::protocol_text(client.error())));
    }
    const auto id = server.approval_ids().take(request_id);
    // The profile matters only for the Permissions tool; without one, even an allow grants
    // nothing.
    const auto profile = session.take_permissions(request_id);
    client->respond(id, decision_response_value(ask->tool_name, decision, profile));
    session.tracker()->resolved(term_id, *ask,
                                decision == Decision::Allow ? "allowed" : decision == Decision::AllowForSession ? "allowed_session" : "refused");
    log::info(COMMANDS_LOG, "permission answered", {{"term_id", std::string(term_id)}, {"tool", ask->tool_name},
                                                     {"decision", decision == Decision::Allow ? "allow" : decision == Decision::AllowForSession ? "allow_session" : "deny"}});
    return true;
}

// A tool's output goes back as the input of a new turn, whose id is recorded like that of any
// other start. It is sent once with a timeout, without the overload retries that send_turn_input
// gets.
std::expected<void, common::Error> send_tool_result(shell::Shell& shell, AppServerProcess& server, CodexSession& session,
                                                  std::string_view tool_use_id, std::string_view output) {
    auto client = server.ensure_started(shell);
    if (!client) return std::unexpected(client.error());
    return opened(session, client->request_timeout("turn/start", tool_output_params(session.thread_id(), tool_use_id, output), server.timing().request));
}

// With no running turn it returns false before touching the server, so an idle interrupt never
// starts one. The running id isn't cleared here, even on success.
std::expected<bool, common::Error> interrupt_turn(shell::Shell& shell, AppServerProcess& server, CodexSession& session) {
    auto turn = session.running_turn_id();
    if (!turn) return false;
    auto client = server.ensure_started(shell);
    if (!client) return std::unexpected(client.error());
    auto done = client->request_timeout("turn/interrupt", turn_interrupt_params(session.thread_id(), *turn), server.timing().request);
    if (!done) return std::unexpected(common::Error::upstream(done.error().message));
    return true;
}

CodexEngineInfo codex_engine_info(shell::Shell& shell, AppServerProcess& server) {
    const auto availability = codex_available(shell, server);
    const auto version = server.codex_version();
    std::optional<std::string> dialect;
    // The dialect comes only from the cache entry for this exact version. An unknown version, no
    // data directory or no cached entry each leave it null; none of them fails the call.
    if (version)
        if (auto root = storage::kestrune_dir())
            if (auto cached = load_cached_dialect(*root, *version)) dialect = std::string(dialect_name(*cached));
    return build_info(availability, version, dialect, static_cast<std::uint64_t>(std::max<std::int64_t>(0, server.clock().now_ms())));
}

namespace commands {

shell::Outcome codex_available(shell::Ctx& ctx, const shell::Args&) {
    // The engines:: prefix is needed: inside this namespace the bare name finds the command itself
    // and hides the function it wraps.
    return shell::Value(to_json(engines::codex_available(ctx.shell, ctx.state<AppServerProcess>())));
}

shell::Outcome codex_engine_info(shell::Ctx& ctx, const shell::Args&) {
    return shell::Value(to_json(engines::codex_engine_info(ctx.shell, ctx.state<AppServerProcess>())));
}

// Asks the server for live limits each time; the cache is written here but not read as a
// substitute when the request fails.
shell::Outcome codex_quota_read(shell::Ctx& ctx, const shell::Args&) {
    auto& server = ctx.state<AppServerProcess>();
    auto client = server.ensure_started(ctx.shell);
    if (!client) return std::unexpected(client.error());
    auto result = client->request_timeout("account/rateLimits/read", nlohmann::json::object(), server.timing().request);
    if (!result) return std::unexpected(common::Error::upstream(result.error().message));
    auto snapshot = parse_rate_limits(*result, server.clock().now_ms());
    if (!snapshot) return std::unexpected(common::Error::upstream("codex account/rateLimits/read: no rateLimits in response"));
    // Saving is a side effect: without a data directory it is skipped, and a failed write is
    // logged while the fresh snapshot is still returned.
    if (auto root = storage::kestrune_dir())
        if (auto saved = save_cached(*root, *snapshot); !saved) log::warn(COMMANDS_LOG, "codex_quota_read: cache not written", {{"error", saved.error()}});
    log::info(COMMANDS_LOG, "codex_quota_read: account/rateLimits/read ok");
    return shell::Value(to_json(*snapshot));
}

shell::Outcome codex_models(shell::Ctx& ctx, const shell::Args&) {
    auto models = engines::codex_models(ctx.shell, ctx.state<AppServerProcess>());
    if (!models) return std::unexpected(models.error());
    // Created as an array up front so that an empty result is sent as [] and not as null.
    shell::Value list = shell::Value::array();
    for (const auto& m : *models) list.push_back(to_json(m));
    return list;
}

// The thread is named by the caller's threadId argument alone; no terminal or live session is
// looked up, and the rows keep the order in which they were loaded.
shell::Outcome codex_load_history(shell::Ctx& ctx, const shell::Args& args) {
    auto rows = engines::codex_load_history(ctx.shell, ctx.state<AppServerProcess>(), args.text("threadId"));
    if (!rows) return std::unexpected(rows.error());
    shell::Value list = shell::Value::array();
    for (const auto& r : *rows) list.push_back(to_json(r));
    return list;
}

} // namespace commands

} // namespace app::engines
