/*
 * Serves chat terminals backed by Grok, where a session is an entry in the registry and a process
 * exists just for the length of a turn. spawn builds a port around the terminal's tracker, wraps
 * it in a spec and registers that under the terminal id; engine looks the spec up and wraps it for
 * the chat commands. A message then stamps the activity times and runs a turn, whose events and
 * output come back through the port. interrupt ends the current turn, while retire takes the
 * session out of the registry and hands its tracker to the caller. The port's activity record is
 * shared with the reader threads and is what snapshot_rows reports.
 */
#include "chat/grok_chat.hpp"
#include "base/machine_codes.hpp"

#include <filesystem>

#include "base/engine_bins.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "base/state.hpp"
#include "chat/engine.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/user_home.hpp"
#include "common/uuid.hpp"
#include "engines/grok.hpp"
#include "engines/grok_history.hpp"

namespace app::chat::grok_chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view GROK_LOG = "kestrune::grok";

// Ties the reader thread's handle to the engine's Reader interface: whoever owns this object owns
// the thread handle, and destroying one destroys the other.
class ThreadReader final : public engines::grok::Reader {
public:
    explicit ThreadReader(std::unique_ptr<session_state::SmallThread> thread) : thread_(std::move(thread)) {}

private:
    std::unique_ptr<session_state::SmallThread> thread_;
};

// The terminal's tracker and readers as a Grok turn sees them.
class Port final : public engines::grok::TurnPort {
public:
    Port(shell::Shell& shell, std::string term_id, std::shared_ptr<session_state::Tracker> tracker, const common::Clock& clock)
        : shell_(shell), term_(std::move(term_id)), tracker_(std::move(tracker)), clock_(clock) {
        // A clock reading before the epoch is raised to 0. Both times start at the moment of
        // registration, so a chat without a turn yet still reports sensible activity.
        const auto now = std::max<std::int64_t>(0, clock_.now_ms());
        shared_->last_output_ms = now;
        shared_->last_user_input_ms = now;
    }
    // A turn here starts from a message sent to the terminal, hence the fixed user source. The
    // returned number identifies the turn and comes back in lines_done.
    std::uint64_t turn_start() override { return tracker_->start_turn(term_, session_state::edge::TurnStart{.source = TurnSource::user}); }
    void lines_done(std::uint64_t turn) override { tracker_->lines_done(turn); }
    void turn_abort(std::string_view reason) override { tracker_->turn_abort(term_, reason); }
    void set_session_id(std::string_view id) override { tracker_->set_session_id(id); }
    bool result_seen() override { return tracker_->result_seen(); }
    // Takes over the pipe and passes shared_ on, so what the reader records there is visible
    // through the accessors below without further calls.
    std::expected<std::unique_ptr<engines::grok::Reader>, common::Error> read(common::UniqueFd pipe, bool is_stdout, int ends) override {
        auto reader = session_state::spawn_reader(shell_, term_, std::move(pipe), is_stdout, ends, shared_, tracker_, {}, clock_);
        if (!reader) return std::unexpected(std::move(reader.error()));
        return std::make_unique<ThreadReader>(std::move(*reader));
    }
    // Sends a line that did not come through a reader under the "chat_event" name, labelled as
    // stdout, to all windows. A failed emit is returned for the turn to deal with.
    std::expected<void, common::Error> emit_line(std::string_view line) override {
        nlohmann::ordered_json event{{"term_id", term_}, {"line", line}, {"stream", "stdout"}};
        if (auto sent = shell_.emit("chat_event", shell::ALL_WINDOWS, common::json::compact(event)); !sent)
            return std::unexpected(common::Error::io(std::move(sent.error())));
        return {};
    }
    std::atomic<std::int64_t>& last_output_ms() override { return shared_->last_output_ms; }
    std::atomic<std::int64_t>& last_input_ms() override { return shared_->last_user_input_ms; }
    std::atomic<bool>& in_flight() override { return shared_->in_flight; }
    // Not part of TurnPort, which is why the functions below cast the spec's port back to Port
    // before they can reach the tracker.
    const std::shared_ptr<session_state::Tracker>& tracker() const { return tracker_; }

private:
    // The shell and the clock are held by reference and must outlive the port; the tracker and the
    // shared record are co-owned, so a reader can go on using them.
    shell::Shell& shell_;
    const std::string term_;
    const std::shared_ptr<session_state::Tracker> tracker_;
    const common::Clock& clock_;
    const std::shared_ptr<session_state::ReaderShared> shared_ = std::make_shared<session_state::ReaderShared>();
};

} // namespace

std::expected<nlohmann::ordered_json, common::Error> spawn(shell::Shell& shell, const GrokContext& context, const ChatSpawnArgs& args,
                                                         const std::string& term_id, std::shared_ptr<session_state::Tracker> reusable) {
    // No process starts here, but resolving the binary now reports a missing one at launch instead
    // of at the first message.
    if (auto bin = grok_bin::resolve(); !bin) return std::unexpected(bin.error());
    if (!context.registry) return std::unexpected(common::Error::not_found("grok engine unavailable"));
    const std::string session_id = args.resume_session_id ? *args.resume_session_id : common::uuid::v4();
    // Asking to resume is not enough: without history on disk the requested id is kept, but the
    // session is registered as a new one.
    const bool resumed = args.resume_session_id && engines::grok::history_exists(args.cwd, session_id);
    // A terminal may have run another engine before, so its old tracker is taken over only if it
    // belongs to Grok; otherwise a fresh one is created.
    auto tracker = reusable && reusable->provider() == session_state::Provider::grok
                       ? std::move(reusable)
                       : session_state::Tracker::create(shell, {.provider = session_state::Provider::grok, .agent_id = args.agent_id,
                                                                .org_project = args.org_project, .cwd = args.cwd});
    // Set ahead of the Spawned edge, so the tracker already knows its session when it emits that
    // event.
    tracker->set_session_id(session_id);
    tracker->emit_for(term_id, session_state::edge::Spawned{.resume = resumed, .reuse = args.reuse_term_id.has_value(),
                                                            .skip_permissions = args.skip_permissions, .model = args.model});
    std::optional<std::string> rules;
    // Without a home directory the rules stay unset and the session is still created.
    if (auto home = common::user_home::home_dir()) rules = tasks_system_prompt(state::project_id_for_path(args.cwd), *home);
    // The owner's answer for the folder, as for every engine; an added project is not an answer.
    const bool trust = project_trust::launch(args.cwd).grok_trust;
    log::info(GROK_LOG, "grok folder trust", {{"cwd", args.cwd}, {"trust", trust}});
    auto port = std::make_shared<Port>(shell, term_id, tracker, *context.registry->timing().clock);
    auto spec = std::make_shared<engines::grok::GrokSpec>(
        engines::grok::SpecSettings{.cwd = args.cwd, .model = args.model, .rules = rules, .effort = args.effort,
                                    .skip_permissions = args.skip_permissions, .trust = trust},
        session_id, resumed, std::move(port));
    // From here on engine, interrupt and retire can find the session, so the spec and its port are
    // complete before they are registered.
    context.registry->insert(term_id, spec);
    log::info(GROK_LOG, "grok session registered (no process until first turn)",
              {{"term_id", term_id}, {"session_id", session_id}, {"model", args.model.value_or("")}, {"resumed", resumed}});
    return nlohmann::ordered_json{{"term_id", term_id}, {"session_id", session_id}, {"resumed", resumed}};
}

// Removal comes first, so a command arriving meanwhile no longer finds the session. The local
// pointer keeps the spec alive for the steps that follow.
std::shared_ptr<session_state::Tracker> retire(engines::grok::GrokRegistry& registry, std::string_view term_id) {
    auto spec = registry.remove(term_id);
    if (!spec) return nullptr;
    auto* port = dynamic_cast<Port*>(spec->port.get());
    auto tracker = port ? port->tracker() : nullptr;
    // The exit is requested before the spec is retired, so the tracker has been told by the time
    // the turn is brought down. With a port of another type the spec is still retired, but null is
    // returned.
    if (tracker) tracker->request_exit();
    spec->retire();
    return tracker;
}

// Returns false when the terminal has no Grok session. Unlike retire, it does not itself take the
// session out of the registry.
bool interrupt(shell::Shell& shell, engines::grok::GrokRegistry& registry, std::string_view term_id) {
    auto spec = registry.get(term_id);
    if (!spec) return false;
    log::info(GROK_LOG, "interrupt is a grok turn", {{"term_id", term_id}});
    log::info(GROK_LOG, "stop requested", {{"term_id", term_id}});
    // Raised before stop_turn below, so code that sees the turn end can tell a requested stop from
    // a failure.
    spec->stop_requested = true;
    auto* port = dynamic_cast<Port*>(spec->port.get());
    if (port) {
        port->tracker()->request_exit();
        port->tracker()->emit_for(term_id, session_state::edge::Stopping{});
    }
    // The code is null because no exit status exists yet; "requested" marks the exit as asked for.
    const nlohmann::json payload{{"code", nullptr}, {"requested", true}, {"term_id", term_id}, {"type", "exit"}};
    // The windows are told before the turn is stopped, so they need not wait for a process to die.
    // A failed emit is logged and the stop goes ahead.
    if (auto sent = shell.emit("chat_exit", shell::ALL_WINDOWS, payload.dump()); !sent)
        log::warn(GROK_LOG, "emit chat_exit for stop failed", {{"term_id", term_id}, {"error", sent.error()}});
    else
        log::info(GROK_LOG, "stop told the pane (chat_exit requested)", {{"term_id", term_id}});
    // A pid of 0 means that no process is running; this affects the log alone, as stop_turn is
    // called either way.
    if (spec->pid.load() == 0) log::info(GROK_LOG, "stop with no process — ending the turn now", {{"term_id", term_id}});
    engines::grok::stop_turn(registry, spec, term_id);
    return true;
}

namespace {

// A Grok terminal: each message is a turn of its own process; no tool channel, no permission asks.
class GrokEngine final : public Engine {
public:
    GrokEngine(shell::Shell& shell, engines::grok::GrokRegistry& registry, std::string term_id, std::shared_ptr<engines::grok::GrokSpec> grok)
        : shell_(shell), registry_(registry), term_(std::move(term_id)), spec_(std::move(grok)) {}

    std::expected<void, common::Error> send_text(std::string_view text) override { return turn(std::string(text)); }
    std::expected<void, common::Error> send_with_attachments(std::string_view text, const std::vector<std::string>& paths) override {
        return turn(text_with_attachments(text, paths));
    }
    std::expected<void, common::Error> send_tool_result(std::string_view, std::string_view) override {
        log::warn(GROK_LOG, "chat_send_tool_result refused: no tool channel on the per-turn fallback", {{"term_id", term_}});
        return std::unexpected(
            codes::failure(common::ErrorKind::invalid, codes::GROK_TOOL_RESULT_UNSUPPORTED, "le repli par tour n'a pas de canal d'outil"));
    }
    // Grok turns ask for no permission, so no request can be waiting and the answer is reported
    // like one to a session that is gone.
    std::expected<void, common::Error> answer_permission(std::string_view, std::string_view) override {
        return std::unexpected(session_dead("no chat session " + term_));
    }
    // The model is ignored and nothing is resumed, because the next message starts its own process
    // anyway. A false from interrupt means there was no session left to stop, which is not an
    // error here.
    std::expected<void, common::Error> interrupt_and_resume(const std::optional<std::string>&) override {
        (void)interrupt(shell_, registry_, term_);
        return {};
    }
    std::shared_ptr<session_state::Tracker> retire() override {
        // The namespace is spelled out because a bare retire would find this member function
        // first.
        auto tracker = grok_chat::retire(registry_, term_);
        if (tracker) log::info(GROK_LOG, "grok session unregistered", {{"term_id", term_}});
        return tracker;
    }
    std::optional<session_state::Provider> provider() const override { return session_state::Provider::grok; }

private:
    std::expected<void, common::Error> turn(std::string text) {
        const auto now = std::max<std::int64_t>(0, registry_.timing().clock->now_ms());
        // Both times are stamped before the turn runs, so the chat counts as active from the
        // message on and not from the first output.
        spec_->port->last_output_ms() = now;
        spec_->port->last_input_ms() = now;
        return engines::grok::run_turn(registry_, spec_, term_, std::move(text));
    }

    shell::Shell& shell_;
    engines::grok::GrokRegistry& registry_;
    const std::string term_;
    // Shared with the registry, so the spec stays valid for this engine even if the session is
    // retired during a call.
    const std::shared_ptr<engines::grok::GrokSpec> spec_;
};

} // namespace

std::unique_ptr<Engine> engine(shell::Shell& shell, engines::grok::GrokRegistry& registry, std::string_view term_id) {
    auto grok = registry.get(term_id);
    if (!grok) return nullptr;
    return std::make_unique<GrokEngine>(shell, registry, std::string(term_id), std::move(grok));
}

std::vector<SnapshotRow> snapshot_rows(engines::grok::GrokRegistry& registry) {
    std::vector<SnapshotRow> rows;
    for (auto& [term, spec] : registry.entries()) {
        auto* port = dynamic_cast<Port*>(spec->port.get());
        // A port of another type has no tracker to report, so its entry is left out.
        if (!port) continue;
        // Each value is loaded separately while readers may be writing, so a row is close to one
        // moment but not an exact cut.
        rows.push_back({term, port->tracker(), spec->port->last_output_ms().load(), spec->port->last_input_ms().load(),
                        spec->port->in_flight().load()});
    }
    return rows;
}

// Adds the paths and not the contents, leaving it to the model to open the files. "hi" with /a and
// /b becomes "hi", a blank line, the heading, then "- /a" and "- /b" on lines of their own.
std::string text_with_attachments(std::string_view text, const std::vector<std::string>& paths) {
    std::string out(text);
    // Without attachments the message goes out unchanged, with no heading over an empty list.
    if (paths.empty()) return out;
    out += "\n\nFichiers joints (lis-les si besoin) :\n";
    for (const auto& p : paths) out += "- " + p + "\n";
    return out;
}

} // namespace app::chat::grok_chat
