// A terminal's `claude` started again under the same id and tracker: interrupt-and-resume and
// model switching; and the interrupt and fast-mode commands that touch a live child only.
#include <signal.h>

#include <thread>

#include "base/claude_bin.hpp"
#include "base/machine_codes.hpp"
#include "base/engine_settings.hpp"
#include "base/log.hpp"
#include "chat/child_start.hpp"
#include "chat/engine.hpp"
#include "chat/grok_chat.hpp"
#include "chat/launch_options.hpp"
#include "chat/resume_checks.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "common/stream_json.hpp"
#include "engines/engines.hpp"

namespace app::chat {

namespace {

constexpr std::string_view RELAUNCH_LOG = "kestrune::chat";
constexpr std::uint64_t FALLBACK_WINDOW_TOKENS = 200'000;
using session_state::Provider;

std::string_view first_name(Provider p) {
    switch (p) {
    case Provider::claude: return "Claude";
    case Provider::codex: return "Codex";
    case Provider::grok: return "Grok";
    }
    return "Claude";
}

// The two engines a conversation may be on when it is not on p. provider_mismatch is told only the
// wanted engine, so its message names both others: for grok, "Claude ou Codex".
std::string_view other_names(Provider p) {
    switch (p) {
    case Provider::claude: return "Grok ou Codex";
    case Provider::codex: return "Claude ou Grok";
    case Provider::grok: return "Claude ou Codex";
    }
    return "Grok ou Codex";
}

// What the terminal's child holds and a relaunch carries over.
struct Held {
    std::string cwd, session_id;
    std::optional<std::string> profile, effort, agent_id, org_project;
    bool skip_permissions = false, fast_mode = false;
    // Shared with the child's record, so it outlives the child and the new one goes on reporting
    // through it.
    std::shared_ptr<session_state::Tracker> tracker;
};

// Copies what a relaunch needs under manager.mu, so callers can stop the child and wait without
// holding the lock. The copy can go stale when the child ends right after, so callers must cope
// with finding the terminal gone. no_uuid is the caller's own text for a child without a session
// id, which is refused because there would be nothing to resume.
std::expected<Held, common::Error> held_of(ChatManager& manager, std::string_view term_id, std::string_view no_uuid) {
    std::lock_guard lock(manager.mu);
    auto it = manager.children.find(term_id);
    if (it == manager.children.end()) return std::unexpected(common::Error::not_found("no chat session " + std::string(term_id)));
    const ChatChild& c = it->second;
    if (!c.session_id) return std::unexpected(common::Error::conflict(std::string(no_uuid)));
    // Filled by position, so the order must follow Held's members. The two strings share a type,
    // as do the four optionals, and a swap among them would still compile.
    return Held{c.cwd, *c.session_id, c.profile, c.effort, c.agent_id, c.org_project, c.skip_permissions, c.fast_mode, c.tracker};
}

// When the terminal's provider is unknown there is nothing to compare, and the caller goes on to
// held_of, which reports a missing terminal.
std::optional<common::Error> mismatch(const EngineSet& set, std::string_view term_id, std::string_view model) {
    const auto current = session_provider(set, term_id);
    const auto wanted = target_engine(model);
    if (!current || *current == wanted) return std::nullopt;
    return provider_mismatch(model, wanted);
}

} // namespace

// Spaces and case are dropped for the grok test alone, so " GROK-x " goes to grok, while
// is_codex_model gets the text as it came. Whatever neither test takes counts as a claude model,
// unknown names included.
Provider target_engine(std::string_view model) {
    const std::string m = common::text::to_lower(common::text::trim(model));
    if (m.size() >= 4 && m.starts_with("grok")) return Provider::grok;
    return engines::is_codex_model(model) ? Provider::codex : Provider::claude;
}

std::optional<Provider> session_provider(const EngineSet& set, std::string_view term_id) {
    return engine_for(set, term_id)->provider();
}

common::Error provider_mismatch(std::string_view model, Provider wanted) {
    return codes::failure(common::ErrorKind::conflict, codes::PROVIDER_MISMATCH, std::string(model) + " runs on the " + std::string(first_name(wanted)) +
                                                      " CLI, and this conversation runs on " + std::string(other_names(wanted)) +
                                                      ". Changing provider needs a new session — the CLIs do not share conversations.");
}

// Starts a new child under a terminal id whose old child the caller has already retired, while the
// caller still holds its ConversationClaim. An error from here therefore leaves the terminal with
// no child, and the caller has to report it. r is copied from, not moved, since its term_id is
// read again when the start fails.
std::expected<void, common::Error> relaunch(shell::Shell& shell, ChatManager& manager, Relaunch r) {
    auto program = claude_bin::resolve_opt();
    if (!program) return std::unexpected(common::Error::not_found(std::string(MISSING_CLAUDE)));
    common::process::Spec cmd{.program = program->native()};
    const auto pick = apply_account(shell, cmd, r.term_id, r.term_id);
    cmd.cwd = std::filesystem::path(r.cwd);
    // Assigned, not appended: arguments pushed before this line would be lost.
    cmd.args = fixed_arguments();
    if (r.resume_id) {
        cmd.args.push_back("--resume");
        cmd.args.push_back(*r.resume_id);
    }
    if (r.model) {
        cmd.args.push_back("--model");
        cmd.args.push_back(*r.model);
    }
    auto config = config::read_global_config();
    // A config that cannot be read counts as a default one. The conditional makes a temporary
    // copy, which the reference keeps alive until the function ends.
    const auto& global = config ? *config : config::GlobalConfig{};
    apply_effort(cmd, r.term_id, r.effort, global.claude_engine_settings());
    launch_options::apply_fast_mode(cmd, r.fast_mode);
    launch_options::apply_permission_flags(cmd, r.skip_permissions, r.profile);
    launch_options::apply_project_trust(cmd, r.cwd, r.profile);
    // The returned file is kept so that a failed start can discard it again.
    const auto mcp_file = launch_options::apply_mcp_config(cmd, r.term_id, r.resume_id, r.profile);
    engine_settings::apply_engine_settings(cmd, engine_settings::Engine::claude, global);
    engine_settings::keep_own_keys(cmd, engine_settings::Engine::claude);
    apply_project_env(cmd, r.cwd, r.profile);
    // The same launch without a resume id, for the fallback armed below should the resume fail.
    ChatSpawnArgs fresh{.cwd = r.cwd, .skip_permissions = r.skip_permissions, .model = r.model, .effort = r.effort,
                        .fast_mode = r.fast_mode, .agent_id = r.agent_id, .org_project = r.org_project, .profile = r.profile};
    ChildStart start{.term_id = r.term_id,
                     .record = {.cwd = r.cwd, .session_id = r.resume_id, .profile = r.profile, .effort = r.effort, .account = pick.id,
                                .agent_id = r.agent_id, .org_project = r.org_project,
                                .resume_fallback = arm_resume_fallback(r.resume_id, r.term_id, std::move(fresh), manager.clock()),
                                .tracker = r.tracker, .skip_permissions = r.skip_permissions, .fast_mode = r.fast_mode},
                     .spawned = {.resume = r.resume_id.has_value(), .reuse = true, .skip_permissions = r.skip_permissions,
                                 .model = r.model, .effort = r.effort},
                     .spawn_error = r.spawn_error};
    auto tracker = r.tracker;
    auto started = start_child(shell, manager, std::move(cmd), std::move(start));
    if (!started) {
        discard_mcp_file(r.term_id, mcp_file);
        return started;
    }
    // The window has the new child's start before the command's answer ends its wait for it.
    tracker->flush();
    return started;
}

// With where "chat" and the name "Notes" the place reads: the chat “Notes”. Without a name it
// reads: another chat.
std::string runs_in_words(std::string_view where, const std::optional<std::string>& name) {
    std::string at = name ? "the " + std::string(where) + " \u201c" + *name + "\u201d" : "another " + std::string(where);
    return "This conversation already runs in " + at + ": go on there, or close that tab first.";
}

// Reserves the conversation before the old child is stopped, so a refusal leaves the running chat
// as it was. held_elsewhere is asked first and its error passed on unchanged; then claim gives
// either the reservation or the live chat that has the conversation. Callers keep the claim in a
// local until relaunch has returned, so it covers the gap in which the terminal has no child.
std::expected<ConversationClaim, common::Error> claim_for_relaunch(ChatManager& manager, Conversation c, std::string_view term_id) {
    if (c.session_id)
        if (auto refused = manager.held_elsewhere(*c.session_id)) return std::unexpected(std::move(*refused));
    auto held = manager.claim(c, term_id);
    if (auto* claim = std::get_if<ConversationClaim>(&held)) return std::move(*claim);
    const auto& live = std::get<LiveChat>(held);
    log::warn(RELAUNCH_LOG, "relaunch refused: the conversation runs in another chat", {{"term_id", term_id}, {"other", live.term_id}});
    return std::unexpected(common::Error::conflict(runs_in_words("chat", c.session_id ? manager.tab_name(*c.session_id) : std::nullopt)));
}

// Stops the turn but not the chat: first by a request on stdin, then by SIGINT if no answer comes
// in time. The child stays registered either way. The pointers are copied out under the lock
// because the wait can last as long as the interrupt_answer timing, and other chats need the same
// map meanwhile.
std::expected<void, common::Error> interrupt(ChatManager& manager, std::string_view term_id) {
    log::info(RELAUNCH_LOG, "chat_interrupt", {{"term_id", term_id}});
    std::shared_ptr<common::process::Child> process;
    std::shared_ptr<ChildIo> io;
    std::shared_ptr<session_state::Tracker> tracker;
    {
        std::lock_guard lock(manager.mu);
        auto it = manager.children.find(term_id);
        if (it == manager.children.end()) return std::unexpected(common::Error::not_found("no chat session " + std::string(term_id)));
        process = it->second.process;
        io = it->second.io;
        tracker = it->second.tracker;
    }
    tracker->request_exit();
    tracker->emit_for(term_id, session_state::edge::Stopping{});
    // The CLI's own interrupt request ends the turn and keeps the session listening; after SIGINT
    // the pinned CLI takes the next message but ends without asking the model.
    const std::string request_id = "kestrune-interrupt-" + common::uuid::v4();
    const std::string line = common::stream_json::interrupt_line(request_id);
    // Registered before the write: an answer that came between the write and a later registration
    // could be missed, and SIGINT sent for a turn already ended.
    io->expect_answer(request_id);
    const bool written = io->write_line(line) == 0;
    // A failed write leaves nothing to wait for, so the wait gets 0 ms and the code goes on to
    // SIGINT at once.
    if (io->wait_answer(request_id, written ? manager.timing().interrupt_answer : std::chrono::milliseconds(0))) {
        log::info(RELAUNCH_LOG, "chat_interrupt: the turn was interrupted by request", {{"term_id", term_id}});
        return {};
    }
    log::info(RELAUNCH_LOG, "chat_interrupt: no answer to the interrupt request, SIGINT", {{"term_id", term_id}});
    // claude alone, through its handle: never a pid reaped meanwhile, never what it started.
    if (process->kill(SIGINT) != 0) return std::unexpected(common::Error::io("kill -INT exited exit status: 1"));
    return {};
}

// Stops the child, pauses, and starts a new one on the same conversation, with a new model if one
// is given. The provider, session id and claim checks all come before the first signal, so a
// refused call leaves the child running.
std::expected<void, common::Error> interrupt_and_resume(shell::Shell& shell, ChatManager& manager, codex::Engines engines,
                                                      std::string_view term_id, const std::optional<std::string>& model,
                                                      engines::grok::GrokRegistry* grok) {
    if (model)
        if (auto refused = mismatch({shell, manager, engines, grok}, term_id, *model)) {
            log::warn(RELAUNCH_LOG, "chat_interrupt_and_resume refused: provider mismatch", {{"term_id", term_id}, {"m", *model}});
            return std::unexpected(*refused);
        }
    auto held = held_of(manager, term_id, "session has no UUID yet — can't safely interrupt+resume before init");
    if (!held) return std::unexpected(held.error());
    auto claim = claim_for_relaunch(manager, {held->session_id, held->profile == launch_options::ASSISTANT}, term_id);
    if (!claim) return std::unexpected(claim.error());
    // Empty when the transcript is missing or has no bytes; the relaunch then starts fresh instead
    // of failing, and the tracker's session id is not set again below.
    const auto resume_id = resume_checks::resume_arg_for(held->cwd, held->session_id);
    held->tracker->request_exit();
    held->tracker->emit_for(term_id, session_state::edge::Stopping{});
    {
        std::lock_guard lock(manager.mu);
        // Looked up again, as the child may have gone since held_of. The result of kill is
        // ignored: the child is retired below whether or not the signal reached it.
        if (auto it = manager.children.find(term_id); it != manager.children.end()) (void)it->second.process->kill(SIGINT);
    }
    // Gives claude time to act on SIGINT before its stdin closes. The lock is free meanwhile, so
    // other chats go on.
    std::this_thread::sleep_for(manager.timing().interrupt_pause);
    auto removed = manager.retire(term_id);
    // The child may have left the map during the pause; retire then returns nothing, and the
    // tracker copied earlier still serves.
    auto tracker = removed ? removed->tracker : held->tracker;
    const bool stopped = removed.has_value();
    removed.reset(); // its stdin closes here
    if (resume_id) tracker->set_session_id(*resume_id);
    Relaunch r{.term_id = std::string(term_id), .cwd = held->cwd, .resume_id = resume_id, .model = model, .effort = held->effort,
               .profile = held->profile, .agent_id = held->agent_id, .org_project = held->org_project,
               .skip_permissions = held->skip_permissions, .fast_mode = held->fast_mode, .tracker = tracker,
               .spawn_error = "respawn after interrupt: "};
    if (auto started = relaunch(shell, manager, std::move(r)); !started) return started;
    // Sent only after the new child has started, and only when this call took the old one out.
    if (stopped) manager.emit_chat_exit(term_id, {{"code", nullptr}, {"requested", true}, {"term_id", term_id}, {"type", "exit"}});
    return {};
}

// Returns whether the old conversation is continued, and its id. Unlike interrupt_and_resume there
// is no signal and no pause: the old child is retired directly, once the checks have passed.
std::expected<nlohmann::ordered_json, common::Error> switch_model(shell::Shell& shell, ChatManager& manager, codex::Engines engines,
                                                                std::string_view term_id, std::string_view model,
                                                                const std::optional<std::string>& effort,
                                                                engines::grok::GrokRegistry* grok) {
    log::info(RELAUNCH_LOG, "chat_switch_model", {{"term_id", term_id}, {"model", model}, {"effort", effort.value_or("")}});
    if (auto refused = mismatch({shell, manager, engines, grok}, term_id, model)) {
        log::warn(RELAUNCH_LOG, "chat_switch_model refused: provider mismatch", {{"term_id", term_id}, {"model", model}});
        return std::unexpected(*refused);
    }
    // A result here ends the switch without a relaunch; an empty one leads on to the path that
    // replaces the child.
    if (auto same_thread = codex::switch_model(engines, term_id, model, effort)) return *same_thread;
    auto held = held_of(manager, term_id, "session has no UUID yet — wait for init before switching");
    if (!held) return std::unexpected(held.error());
    const auto resume_id = resume_checks::resume_arg_for(held->cwd, held->session_id);
    auto config = config::read_global_config();
    const auto settings = (config ? *config : config::GlobalConfig{}).claude_engine_settings();
    // Only a resumed conversation brings its tokens along; a fresh start has none to fit, so it
    // skips the check.
    if (resume_id && settings.disable_1m_context) {
        const auto tokens = held->tracker->snapshot(term_id, 0, 0, true).context_tokens;
        // An unknown count passes. Exactly 200000 tokens still fit; 200001 are refused, while the
        // old child is still running.
        if (tokens && *tokens > FALLBACK_WINDOW_TOKENS) {
            log::warn(RELAUNCH_LOG, "chat_switch_model refused: context would not fit the target window",
                      {{"term_id", term_id}, {"model", model}, {"context_tokens", *tokens}, {"disable_1m_context", true}});
            return std::unexpected(codes::failure(
                common::ErrorKind::too_large, codes::CONTEXT_WONT_FIT,
                "this conversation is holding ~" + std::to_string(*tokens) + " tokens, which does not fit the " +
                    std::to_string(FALLBACK_WINDOW_TOKENS) +
                    "-token window claude falls back to with the 1M context window disabled (Settings → Engines). A plain "
                    "--resume switch would fail every turn with \"Prompt is too long\" — use Renew instead, which opens a "
                    "fresh session with a condensed handoff."));
        }
    }
    // No effort given keeps the held one, an empty text clears it, and another value replaces it.
    // With "high" held: none given stays "high", empty starts without an effort, "low" becomes
    // "low".
    std::optional<std::string> resolved = held->effort;
    if (effort) resolved = effort->empty() ? std::nullopt : effort;
    auto claim = claim_for_relaunch(manager, {held->session_id, held->profile == launch_options::ASSISTANT}, term_id);
    if (!claim) return std::unexpected(claim.error());
    auto removed = manager.retire(term_id);
    auto tracker = removed ? removed->tracker : held->tracker;
    removed.reset();
    tracker->emit_for(term_id, session_state::edge::Killed{});
    if (resume_id) tracker->set_session_id(*resume_id);
    Relaunch r{.term_id = std::string(term_id), .cwd = held->cwd, .resume_id = resume_id, .model = std::string(model),
               .effort = resolved, .profile = held->profile, .agent_id = held->agent_id, .org_project = held->org_project,
               .skip_permissions = held->skip_permissions, .fast_mode = held->fast_mode, .tracker = tracker,
               .spawn_error = "respawn claude: "};
    if (auto started = relaunch(shell, manager, std::move(r)); !started) return std::unexpected(started.error());
    nlohmann::ordered_json result;
    result["resumed"] = resume_id.has_value();
    result["session_id"] = resume_id ? nlohmann::ordered_json(*resume_id) : nlohmann::ordered_json(nullptr);
    return result;
}

// Runs cut between the old child's end and a new child's start, then resumes what is left. With no
// live terminal on the session, cut simply runs alone. Once the claim is held the returned value
// is cut's own: a failed relaunch is logged and shown as Killed, but does not turn a finished cut
// into an error.
std::expected<std::uint32_t, common::Error> cut_conversation(shell::Shell& shell, ChatManager& manager, std::string_view session_id,
                                                           const std::function<std::expected<std::uint32_t, common::Error>()>& cut) {
    auto term = manager.find_term_by_session(session_id);
    if (!term) return cut();
    auto held = held_of(manager, *term, "");
    if (!held || held->session_id != session_id) return cut(); // it ended meanwhile, or took up another one
    auto claim = claim_for_relaunch(manager, {held->session_id, held->profile == launch_options::ASSISTANT}, *term);
    if (!claim) return std::unexpected(claim.error());
    log::info(RELAUNCH_LOG, "rewind of a live chat: its claude stops, the cut conversation is resumed", {{"term_id", *term}});
    held->tracker->request_exit();
    held->tracker->emit_for(*term, session_state::edge::Stopping{});
    // Retired and dropped before cut() runs, since a claude still at work on the conversation
    // could write to the transcript being cut.
    auto removed = manager.retire(*term);
    auto tracker = removed ? removed->tracker : held->tracker;
    removed.reset();
    // Cut or not, the chat goes on with what the transcript holds.
    auto kept = cut();
    // Asked after the cut, not before as in the other relaunches: the cut may leave no transcript
    // or an empty one, and the chat then starts fresh.
    const auto resume_id = resume_checks::resume_arg_for(held->cwd, held->session_id);
    if (resume_id) tracker->set_session_id(*resume_id);
    // On the model it ran: the record keeps no model, the tracker has the one the CLI reported.
    auto model = tracker->snapshot(*term, 0, 0, true).model;
    Relaunch r{.term_id = *term, .cwd = held->cwd, .resume_id = resume_id, .model = std::move(model), .effort = held->effort, .profile = held->profile,
               .agent_id = held->agent_id, .org_project = held->org_project, .skip_permissions = held->skip_permissions,
               .fast_mode = held->fast_mode, .tracker = tracker, .spawn_error = "respawn after rewind: "};
    if (auto started = relaunch(shell, manager, std::move(r)); !started) {
        log::error(RELAUNCH_LOG, "rewind: the chat could not start again", {{"term_id", *term}, {"error", started.error()}});
        tracker->emit_for(*term, session_state::edge::Killed{});
    }
    return kept;
}

// Changes the record alone; the running child is not told. The new value takes effect at the next
// relaunch, where held_of copies it and apply_fast_mode receives it.
std::expected<bool, common::Error> set_fast_mode(ChatManager& manager, std::string_view term_id, bool enabled) {
    {
        std::lock_guard lock(manager.mu);
        auto it = manager.children.find(term_id);
        if (it == manager.children.end()) return std::unexpected(common::Error::not_found("no chat session " + std::string(term_id)));
        it->second.fast_mode = enabled;
    }
    log::info(RELAUNCH_LOG, "chat_set_fast_mode", {{"term_id", term_id}, {"enabled", enabled}});
    return enabled;
}

shell::Outcome chat_interrupt(shell::Ctx& ctx, const shell::Args& args) {
    if (auto r = interrupt(ctx.state<ChatManager>(), args.text("termId")); !r) return std::unexpected(r.error());
    return shell::Value(nullptr);
}

shell::Outcome chat_interrupt_and_resume(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    const auto model = args.opt_text("model");
    log::info(RELAUNCH_LOG, "chat_interrupt_and_resume", {{"term_id", term}, {"model", model.value_or("")}});
    if (auto r = engine_for(engine_set(ctx), term)->interrupt_and_resume(model); !r)
        return std::unexpected(r.error());
    return shell::Value(nullptr);
}

shell::Outcome chat_switch_model(shell::Ctx& ctx, const shell::Args& args) {
    return switch_model(ctx.shell, ctx.state<ChatManager>(), codex::engines_of(ctx.states), args.text("termId"), args.text("model"),
                        args.opt_text("effort"), ctx.states.get<engines::GrokRegistry>());
}

shell::Outcome chat_set_fast_mode(shell::Ctx& ctx, const shell::Args& args) {
    auto r = set_fast_mode(ctx.state<ChatManager>(), args.text("termId"), args.opt_flag("enabled").value_or(false));
    if (!r) return std::unexpected(r.error());
    return shell::Value(*r);
}

} // namespace app::chat
