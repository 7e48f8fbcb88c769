#include "chat/resume_other.hpp"

#include "base/log.hpp"
#include "chat/chat.hpp"
#include "chat/conversations.hpp"
#include "chat/resume_checks.hpp"
#include "common/text.hpp"
#include "engines/engines.hpp"

namespace app::chat {

namespace {

constexpr std::string_view RESUME_LOG = "kestrune::chat";

enum class Engine { claude, codex, grok };

Engine wanted_engine(std::string_view model) {
    const std::string lowered = common::text::ascii_lower(common::text::trim(model));
    if (lowered.size() > 3 && lowered.starts_with("grok")) return Engine::grok;
    if (engines::is_codex_model(model)) return Engine::codex;
    return Engine::claude;
}

std::string_view engine_name(Engine e) { return e == Engine::claude ? "Claude" : e == Engine::codex ? "Codex" : "Grok"; }
std::string_view other_engines(Engine e) {
    return e == Engine::claude ? "Grok ou Codex" : e == Engine::codex ? "Claude ou Grok" : "Claude ou Codex";
}

std::string provider_mismatch(std::string_view model, Engine wanted) {
    return "PROVIDER_MISMATCH: " + std::string(model) + " runs on the " + std::string(engine_name(wanted)) +
           " CLI, and this conversation runs on " + std::string(other_engines(wanted)) +
           ". Changing provider needs a new session — the CLIs do not share conversations.";
}

} // namespace

shell::Result chat_resume_other_session(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    const auto& session = args.text("sessionId");
    const auto model = args.opt_text("model");
    log::info(RESUME_LOG, "chat_resume_other_session", {{"term_id", term}, {"new_session", session}, {"model", model.value_or("")}});
    // The id becomes a transcript path and a --resume argument.
    if (auto ok = conversations::check_session_id(session); !ok) return std::unexpected(ok.error());
    auto& manager = ctx.state<ChatManager>();
    std::optional<ChatSpawnArgs> relaunch;
    {
        std::lock_guard lock(manager.mu);
        if (auto it = manager.children.find(term); it != manager.children.end()) {
            const ChatChild& c = it->second;
            relaunch = ChatSpawnArgs{.cwd = c.cwd, .resume_session_id = session, .skip_permissions = c.skip_permissions,
                                     .model = model, .effort = c.effort, .fast_mode = c.fast_mode, .agent_id = c.agent_id,
                                     .org_project = c.org_project, .reuse_term_id = term, .profile = c.profile};
        }
    }
    // Only a Claude child lives in the chat registry; the other engines' terminals are not here.
    if (model && relaunch && wanted_engine(*model) != Engine::claude) {
        log::warn(RESUME_LOG, "chat_resume_other_session refused: provider mismatch", {{"term_id", term}, {"m", *model}});
        return std::unexpected(provider_mismatch(*model, wanted_engine(*model)));
    }
    if (!relaunch) return std::unexpected("no chat session " + term);
    if (!resume_checks::resume_arg_for(relaunch->cwd, session)) {
        log::warn(RESUME_LOG, "chat_resume_other_session refused: no transcript", {{"term_id", term}, {"session_id", session}});
        return std::unexpected("NO_TRANSCRIPT: claude has no conversation on disk for " + session);
    }
    // The launch with a reused terminal ends the old child, gives its tracker the "killed" edge
    // and the new session id, and starts the resuming one under the same terminal id.
    auto spawned = chat_spawn(ctx.shell, manager, std::move(*relaunch));
    if (!spawned) {
        constexpr std::string_view SPAWN = "spawn claude: ";
        if (spawned.error().starts_with(SPAWN)) return std::unexpected("respawn for resume: " + spawned.error().substr(SPAWN.size()));
        return std::unexpected(spawned.error());
    }
    return shell::Value(nullptr);
}

shell::Result chat_set_session_id(shell::Ctx& ctx, const shell::Args& args) {
    const auto& term = args.text("termId");
    const auto& session = args.text("sessionId");
    if (auto ok = conversations::check_session_id(session); !ok) return std::unexpected(ok.error());
    auto& manager = ctx.state<ChatManager>();
    std::lock_guard lock(manager.mu);
    auto it = manager.children.find(term);
    if (it == manager.children.end()) return std::unexpected("no chat session " + term);
    it->second.session_id = session;
    log::debug(RESUME_LOG, "session id registered", {{"term_id", term}, {"session_id", session}});
    return shell::Value(nullptr);
}

} // namespace app::chat
