/*
 * Serves chat terminals with Codex threads that live on one shared app-server, so a terminal has
 * no process of its own. A launch starts or resumes a thread, announces it on a tracker, then puts
 * a session into the server's registry with that tracker wrapped in an adapter. The engine reports
 * lines, asks and errors through the adapter, while commands find the session by terminal id and
 * send turns, answers or interrupts to the server. That registry entry is what makes a terminal a
 * Codex one: without it the lookups answer none. Retiring unwraps the tracker again, so that a
 * later launch can reuse it.
 */
#include "chat/codex_chat.hpp"
#include "base/machine_codes.hpp"

#include <map>

#include "base/engine_bins.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "chat/chat.hpp"
#include "chat/engine.hpp"
#include "common/text.hpp"
#include "engines/codex_commands.hpp"
#include "engines/codex_threads.hpp"
#include "engines/engines.hpp"

namespace app::chat::codex {

namespace {

constexpr std::string_view CODEX_CHAT_LOG = "kestrune::codex";
namespace ss = session_state;

// The terminal's tracker as the Codex engine sees it.
class CodexTracker final : public engines::TermTracker {
public:
    explicit CodexTracker(std::shared_ptr<ss::Tracker> tracker) : tracker_(std::move(tracker)) {}
    const std::shared_ptr<ss::Tracker>& tracker() const { return tracker_; }

    std::uint64_t generation() override { return tracker_->generation(); }
    void on_line(std::string_view term_id, std::string_view stream, std::string_view line, std::uint64_t generation) override {
        tracker_->on_line(term_id, stream, line, generation);
    }
    // The engine's call carries no source, so each turn it starts is reported as the person's.
    void turn_start(std::string_view term_id) override { tracker_->emit_for(term_id, ss::edge::TurnStart{ss::TurnSource::user}); }
    void exit(std::string_view term_id) override { tracker_->emit_for(term_id, ss::edge::Exit{std::nullopt, false}); }
    // Goes through resolved so that the parked copy of the ask is dropped as well.
    void withdrawn(std::string_view term_id, const Ask& ask) override { resolved(term_id, ask, "withdrawn"); }
    void api_error(std::string_view term_id, std::string_view message) override {
        tracker_->emit_for(term_id, ss::edge::ApiError{std::string(message)});
    }
    // The end of an ask: its parked copy goes first, after which restore_permission finds nothing
    // to bring back. The lock is released before the event is emitted, so whatever the emission
    // calls never runs under it.
    void resolved(std::string_view term_id, const Ask& ask, std::string_view outcome) override {
        {
            std::lock_guard lock(mu_);
            taken_.erase(ask.request_id);
        }
        tracker_->emit_for(term_id, ss::edge::PermissionResolved{ask.request_id, ask.tool_use_id, std::string(outcome)});
    }
    // Moves the ask out of the tracker and parks it in taken_ while its answer is under way. From
    // there resolved drops it, or restore_permission puts it back. An id the tracker doesn't have
    // pending gives none and parks nothing.
    std::optional<Ask> take_permission(std::string_view request_id) override {
        auto p = tracker_->take_permission(request_id);
        if (!p) return std::nullopt;
        // Copied before the move below, which leaves the strings of p unspecified.
        Ask ask{p->request_id, p->tool_name, p->tool_use_id, p->always_offered};
        std::lock_guard lock(mu_);
        taken_.insert_or_assign(p->request_id, std::move(*p));
        return ask;
    }
    // Undoes take_permission by handing the parked ask back to the tracker. It is lifted out under
    // the lock and given back outside it; an id never taken, or already resolved, changes nothing.
    void restore_permission(std::string_view request_id) override {
        std::optional<ss::PendingPermission> p;
        {
            std::lock_guard lock(mu_);
            if (auto it = taken_.find(request_id); it != taken_.end()) {
                p = std::move(it->second);
                taken_.erase(it);
            }
        }
        if (p) tracker_->restore_permission(std::move(*p));
    }
    std::vector<std::string> pending_permission_request_ids() override { return tracker_->pending_permission_request_ids(); }
    void request_exit() override { tracker_->request_exit(); }

private:
    std::shared_ptr<ss::Tracker> tracker_;
    // Guards taken_ alone.
    std::mutex mu_;
    // Asks taken for an answer and not yet settled, by request id. The transparent comparison lets
    // a string_view be looked up without building a string.
    std::map<std::string, ss::PendingPermission, std::less<>> taken_;
};

// Null without a server or for a terminal it doesn't know. The shared pointer keeps the session
// alive for the caller even if the terminal is retired meanwhile.
std::shared_ptr<engines::CodexSession> session_of(Engines e, std::string_view term_id) {
    return e.server ? e.server->registry().get(term_id) : nullptr;
}

// Any word but the two exact ones denies, so "Allow" with a capital is a denial too and an unknown
// word never approves.
engines::Decision decision_of(std::string_view word) {
    if (word == "allow") return engines::Decision::Allow;
    if (word == "allow_session") return engines::Decision::AllowForSession;
    return engines::Decision::Deny;
}

} // namespace

Engines engines_of(const shell::States& states) {
    return {states.get<engines::AppServerProcess>(), states.get<engines::EngineRegistry>()};
}

// Each failure returns before a tracker is touched or a session registered, so a failed launch
// leaves the terminal's tracker and both registries as they were.
std::expected<nlohmann::ordered_json, common::Error> spawn(shell::Shell& shell, Engines e, const std::string& term_id, const ChatSpawnArgs& args,
                                                         std::shared_ptr<ss::Tracker> reusable) {
    // Asked first, so that a missing CLI is answered with its own error before the server is
    // started.
    if (auto bin = codex_bin::resolve(); !bin) return std::unexpected(bin.error());
    if (!e.server) return std::unexpected(common::Error::not_found("codex app-server: none in this app"));
    auto client = e.server->ensure_started(shell);
    if (!client) return std::unexpected(std::move(client.error()));
    const auto trust = project_trust::launch(args.cwd);
    log::info(CODEX_CHAT_LOG, "codex folder trust", {{"cwd", args.cwd}, {"trusted", trust.trusted}});
    // The permission flag goes in inverted: a launch that skips permissions passes false.
    auto outcome = engines::start_or_resume(*client, args.cwd, args.model, std::nullopt, !args.skip_permissions, args.resume_session_id,
                                            e.server->timing().request, trust.codex_config);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    const auto& thread = outcome->handle.thread_id;
    std::shared_ptr<ss::Tracker> tracker;
    // A tracker is bound to its provider, so one left by a Claude or Grok chat on this terminal is
    // not taken over and a new one is made.
    if (reusable && reusable->provider() == ss::Provider::codex) tracker = reusable;
    else tracker = ss::Tracker::create(shell, {.provider = ss::Provider::codex, .agent_id = args.agent_id, .org_project = args.org_project,
                                               .cwd = args.cwd});
    // Set before the two events below, so that whoever reads the tracker on them already finds the
    // thread.
    tracker->set_session_id(thread);
    tracker->emit_for(term_id, ss::edge::Spawned{.resume = outcome->resumed, .reuse = args.reuse_term_id.has_value(),
                                                 .skip_permissions = args.skip_permissions, .model = args.model, .effort = std::nullopt});
    // The server's answer has already given the thread id, so the conversation can be announced at
    // once, without waiting for a first turn.
    tracker->emit_for(term_id, ss::edge::Init{.session_id = thread, .model = args.model, .permission_mode = std::nullopt});
    std::optional<std::string> effort;
    // An effort of blanks alone, such as "  ", counts as none given.
    if (args.effort && !common::text::trim(*args.effort).empty()) effort = args.effort;
    // A clock that reads before the epoch is taken as 0, so the time is never negative.
    const engines::CodexSession::Origin origin{args.cwd, args.skip_permissions, std::max<std::int64_t>(0, e.server->clock().now_ms())};
    // From here on holds and engine see the terminal as Codex. It comes after the events, so a
    // command that finds the session finds a tracker already announced.
    e.server->registry().insert(
        term_id, std::make_shared<engines::CodexSession>(thread, std::make_shared<CodexTracker>(tracker), args.model, effort, origin));
    if (e.registry) e.registry->register_term(term_id, engines::EngineId::Codex);
    log::info(CODEX_CHAT_LOG, "codex session registered", {{"term_id", term_id}, {"thread_id", thread}, {"resumed", outcome->resumed}});
    // "resumed" is what the server did, not what was asked for.
    return nlohmann::ordered_json{{"term_id", term_id}, {"session_id", thread}, {"resumed", outcome->resumed}};
}

std::vector<SnapshotRow> snapshot_rows(Engines e) {
    std::vector<SnapshotRow> rows;
    if (!e.server) return rows;
    // One answer for all rows, since the terminals share the server's process: when it is gone,
    // each of them is reported as not alive.
    const bool alive = e.server->pid().has_value();
    for (auto& [term, session] : e.server->registry().snapshot())
        if (auto* codex = dynamic_cast<CodexTracker*>(session->tracker().get()))
            rows.push_back({term, codex->tracker(), session->last_input_ms(), alive});
    return rows;
}

bool holds(Engines e, std::string_view term_id) { return e.server && e.server->registry().contains(term_id); }

namespace {

// A Codex terminal: its thread's turns on the shared app-server.
class CodexEngine final : public Engine {
public:
    // The server is used unchecked in the methods below: engine builds this object only once the
    // server's registry has given it a session.
    CodexEngine(shell::Shell& shell, Engines e, std::string term_id, std::shared_ptr<engines::CodexSession> session)
        : shell_(shell), e_(e), term_(std::move(term_id)), session_(std::move(session)) {}

    std::expected<void, common::Error> send_text(std::string_view text) override {
        // The turn goes straight to the app-server and not through the manager's turn queue.
        return engines::send_turn_input(shell_, *e_.server, term_, *session_, nlohmann::json::array({engines::text_input(text)}),
                                        "chat_send_user_text");
    }
    std::expected<void, common::Error> send_tool_result(std::string_view tool_use_id, std::string_view content) override {
        log::info(CODEX_CHAT_LOG, "chat_send_tool_result (codex)", {{"term_id", term_}, {"tool_use_id", std::string(tool_use_id)}});
        return engines::send_tool_result(shell_, *e_.server, *session_, tool_use_id, content);
    }
    std::expected<void, common::Error> answer_permission(std::string_view request_id, std::string_view decision) override {
        auto done = engines::answer_permission(shell_, *e_.server, term_, *session_, request_id, decision_of(decision));
        if (!done) return std::unexpected(std::move(done.error()));
        // Two different failures: an error means the answer could not be given, false that no such
        // ask is pending, for instance because it was already answered. The second gets its own
        // code, so the caller can tell them apart.
        if (!*done) {
            log::warn(CODEX_CHAT_LOG, "answer for an ask that is not pending", {{"term_id", term_}, {"request_id", std::string(request_id)}});
            return std::unexpected(codes::failure(common::ErrorKind::gone, codes::PERMISSION_GONE, std::string(request_id)));
        }
        return {};
    }
    // Text and attachments as one turn: the text (when not empty), then per path an image item
    // for an image and a text item holding the path for anything else.
    std::expected<void, common::Error> send_with_attachments(std::string_view text, const std::vector<std::string>& paths) override {
        nlohmann::json items = nlohmann::json::array();
        if (!text.empty()) items.push_back(engines::text_input(text));
        std::uint64_t images = 0, others = 0;
        for (const auto& path : paths) {
            const bool image = is_image_path(path);
            items.push_back(image ? engines::local_image_input(path) : engines::text_input(path));
            // With the text "look" and the paths a.PNG and b.pdf, items holds three entries in
            // that order and both counts are 1.
            ++(image ? images : others);
        }
        // Tested on the items, not the text, so an attachment without words is still a valid turn.
        if (items.empty()) return std::unexpected(common::Error::invalid("nothing to send (empty text + no attachments)"));
        log::info(CODEX_CHAT_LOG, "chat_send_user_with_attachments (codex)", {{"term_id", term_}, {"image_count", images}, {"other_count", others}});
        return engines::send_turn_input(shell_, *e_.server, term_, *session_, std::move(items), "chat_send_user_with_attachments");
    }
    // The running turn interrupted on the app-server, nothing restarted; success when none runs.
    std::expected<void, common::Error> interrupt_and_resume(const std::optional<std::string>&) override {
        // Read once, so the request and the log name the same turn even if another one starts
        // meanwhile.
        const auto turn = session_->running_turn_id();
        if (!turn) {
            log::info(CODEX_CHAT_LOG, "chat_interrupt_and_resume: no turn running, nothing to interrupt", {{"term_id", term_}});
            return {};
        }
        auto client = e_.server->ensure_started(shell_);
        if (!client) return std::unexpected(std::move(client.error()));
        // Bounded by the server's request timeout, so a server that doesn't answer ends in an
        // error instead of a hang.
        auto answered = client->request_timeout("turn/interrupt", engines::turn_interrupt_params(session_->thread_id(), *turn),
                                                e_.server->timing().request);
        if (!answered) return std::unexpected(common::Error::upstream(answered.error().message));
        log::info(CODEX_CHAT_LOG, "turn/interrupt — Interrupted::TurnOnly, no respawn", {{"term_id", term_}, {"turn_id", *turn}});
        return {};
    }
    // The namespace is needed: inside the class the plain name means this method, which hides the
    // free function.
    std::shared_ptr<ss::Tracker> retire() override { return codex::retire(e_, term_); }
    // No check as in the Claude engine: this object exists only for a terminal that had a Codex
    // session.
    std::optional<ss::Provider> provider() const override { return ss::Provider::codex; }

private:
    shell::Shell& shell_;
    const Engines e_;
    const std::string term_;
    // Shared with the registry, so a command in progress can finish on it after the terminal was
    // retired.
    const std::shared_ptr<engines::CodexSession> session_;
};

} // namespace

// Null is no failure here: it tells engine_for to try the next engine.
std::unique_ptr<Engine> engine(shell::Shell& shell, Engines e, std::string_view term_id) {
    auto session = session_of(e, term_id);
    if (!session) return nullptr;
    return std::make_unique<CodexEngine>(shell, e, std::string(term_id), std::move(session));
}

std::optional<std::expected<nlohmann::ordered_json, common::Error>> switch_model(Engines e, std::string_view term_id, std::string_view model,
                                                                               const std::optional<std::string>& effort) {
    auto session = session_of(e, term_id);
    if (!session) return std::nullopt;
    // The choice is only stored in the session. No request is sent here, so switching neither
    // stops a running turn nor starts a new thread.
    session->set_model(std::string(model));
    session->set_effort(effort);
    const std::string thread = session->thread_id();
    log::info(CODEX_CHAT_LOG, "model switch — same thread, no respawn",
              {{"term_id", std::string(term_id)}, {"model", std::string(model)}, {"effort", effort.value_or("")}});
    nlohmann::ordered_json result;
    // Always true, because the conversation keeps its thread.
    result["resumed"] = true;
    result["session_id"] = thread;
    return result;
}

// Takes the session from the server, then the terminal from the engine registry, the latter even
// when no session was found, so that no stale entry stays behind.
std::shared_ptr<ss::Tracker> retire(Engines e, std::string_view term_id) {
    if (!e.server) return nullptr;
    auto port = engines::retire_session(*e.server, term_id);
    if (e.registry) e.registry->unregister(term_id);
    if (!port) return nullptr;
    // Gets back the tracker that spawn wrapped. It is returned as a shared pointer of its own, so
    // it outlives the adapter, which may end with this call.
    auto* adapter = dynamic_cast<CodexTracker*>(port.get());
    return adapter ? adapter->tracker() : nullptr;
}

} // namespace app::chat::codex
