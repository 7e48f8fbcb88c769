/*
 * Moves a chat terminal to another stored conversation. chat_resume_other_session checks the id,
 * the provider, the transcript and the claim while the old child still runs, so a refusal leaves
 * that chat as it was; only then does it retire the child and call relaunch with the same tracker
 * and launch options. chat_set_session_id rewrites the id in the child's record, which a later
 * relaunch reads. Both look the child up under manager.mu.
 */
#include "chat/resume_other.hpp"
#include "base/machine_codes.hpp"

#include "base/log.hpp"
#include "chat/chat.hpp"
#include "chat/child_start.hpp"
#include "chat/conversations.hpp"
#include "chat/engine.hpp"
#include "chat/launch_options.hpp"
#include "chat/resume_checks.hpp"

namespace app::chat {

namespace {

constexpr std::string_view RESUME_LOG = "kestrune::chat";

// What the terminal's child holds and the new one carries over.
struct Carried {
    // No session id here: the old child may have none yet, and the new one gets the chosen id.
    std::string cwd;
    std::optional<std::string> profile, effort, agent_id, org_project;
    bool skip_permissions = false, fast_mode = false;
    std::shared_ptr<session_state::Tracker> tracker;
};

} // namespace

shell::Outcome chat_resume_other_session(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    const auto& session = args.text("sessionId");
    const auto model = args.opt_text("model");
    log::info(RESUME_LOG, "chat_resume_other_session", {{"term_id", term}, {"new_session", session}, {"model", model.value_or("")}});
    // The id becomes a transcript path and a --resume argument.
    if (auto ok = conversations::check_session_id(session); !ok) return std::unexpected(ok.error());
    auto& manager = ctx.state<ChatManager>();
    if (model) {
        const auto wanted = target_engine(*model);
        // With no known provider for the terminal the check passes, and the child lookup below
        // decides.
        if (auto current = session_provider(engine_set(ctx), term); current && *current != wanted) {
            log::warn(RESUME_LOG, "chat_resume_other_session refused: provider mismatch", {{"term_id", term}, {"m", *model}});
            return std::unexpected(provider_mismatch(*model, wanted));
        }
    }
    Carried held;
    {
        std::lock_guard lock(manager.mu);
        auto it = manager.children.find(term);
        if (it == manager.children.end()) return std::unexpected(common::Error::not_found("no chat session " + term));
        const ChatChild& c = it->second;
        // Filled by position, so this order must follow Carried's members. The four optionals
        // share one type, and a swap among them would still compile.
        held = {c.cwd, c.profile, c.effort, c.agent_id, c.org_project, c.skip_permissions, c.fast_mode, c.tracker};
    }
    // Unlike interrupt_and_resume, a missing transcript ends the command: a fresh start would not
    // be the conversation that was chosen.
    if (!resume_checks::resume_arg_for(held.cwd, session)) {
        log::warn(RESUME_LOG, "chat_resume_other_session refused: no transcript", {{"term_id", term}, {"session_id", session}});
        return std::unexpected(codes::failure(common::ErrorKind::not_found, codes::NO_TRANSCRIPT, "claude has no conversation on disk for " + session));
    }
    // A conversation that runs in another chat stays there alone.
    auto claim = claim_for_relaunch(manager, {session, held.profile == launch_options::ASSISTANT}, term);
    if (!claim) return std::unexpected(claim.error());
    // No interrupt and no pause: the old conversation is only left, never touched on disk.
    auto removed = manager.retire(term);
    auto tracker = removed ? removed->tracker : held.tracker;
    if (removed) tracker->emit_for(term, session_state::edge::Killed{});
    removed.reset(); // its stdin closes here
    // The tracker is carried over from the old child, so it has to be given the new conversation's
    // id before the launch.
    tracker->set_session_id(session);
    Relaunch r{.term_id = term, .cwd = held.cwd, .resume_id = session, .model = model, .effort = held.effort, .profile = held.profile,
               .agent_id = held.agent_id, .org_project = held.org_project, .skip_permissions = held.skip_permissions,
               .fast_mode = held.fast_mode, .tracker = tracker, .spawn_error = "respawn for resume: "};
    if (auto started = relaunch(ctx.shell, manager, std::move(r)); !started) return std::unexpected(started.error());
    return shell::Value(nullptr);
}

shell::Outcome chat_set_session_id(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    const auto& session = args.text("sessionId");
    // Interrupt-and-resume later turns it into a transcript path.
    if (auto ok = conversations::check_session_id(session); !ok) return std::unexpected(ok.error());
    auto& manager = ctx.state<ChatManager>();
    std::lock_guard lock(manager.mu);
    auto it = manager.children.find(term);
    if (it == manager.children.end()) return std::unexpected(common::Error::not_found("no chat session " + term));
    // Only the record changes; neither the tracker nor the running process is told.
    it->second.session_id = session;
    log::debug(RESUME_LOG, "session id registered", {{"term_id", term}, {"session_id", session}});
    return shell::Value(nullptr);
}

} // namespace app::chat
