#pragma once
// The engine serving one chat terminal, found once by its id: a chat command asks it, never
// which engine it is. Codex holds a thread on the shared app-server, Grok a session without a
// process between turns, and Claude (every other terminal) a `claude` child.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/codex_chat.hpp"
#include "chat/session_state.hpp"
#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::engines::grok {
class GrokRegistry;
}

namespace app::chat {

class ChatManager;

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::expected<void, common::Error> send_text(std::string_view text) = 0;
    virtual std::expected<void, common::Error> send_with_attachments(std::string_view text, const std::vector<std::string>& paths) = 0;
    virtual std::expected<void, common::Error> send_tool_result(std::string_view tool_use_id, std::string_view content) = 0;
    // decision: "allow", "allow_session" or "deny", checked by the caller.
    virtual std::expected<void, common::Error> answer_permission(std::string_view request_id, std::string_view decision) = 0;
    // The running turn ended for good; Claude's child is replaced by one resuming it, on `model`.
    virtual std::expected<void, common::Error> interrupt_and_resume(const std::optional<std::string>& model) = 0;
    // Removed and stopped: its tracker, which the caller ends; null when it served nothing.
    virtual std::shared_ptr<session_state::Tracker> retire() = 0;
    // The engine serving the terminal; none for a Claude terminal without a live child.
    virtual std::optional<session_state::Provider> provider() const = 0;
};

// Everything that serves chat terminals.
struct EngineSet {
    shell::Shell& shell;
    ChatManager& manager;
    codex::Engines codex{};
    engines::grok::GrokRegistry* grok = nullptr;
};
EngineSet engine_set(shell::Ctx& ctx);

// Codex, then Grok, else Claude.
std::unique_ptr<Engine> engine_for(const EngineSet& set, std::string_view term_id);
// The terminal's engine retired, its registration forgotten and its tracker (if any) ended with
// "killed": the tracker, for a launch that reuses the terminal.
std::shared_ptr<session_state::Tracker> retire_term(const EngineSet& set, std::string_view term_id);
// The terminal whose engine runs the conversation (a Claude session id, a Codex thread, a Grok
// session), other than `except`: none when no chat runs it.
std::optional<std::string> term_running(const EngineSet& set, std::string_view session_id, std::string_view except = {});
// The chat whose claude runs the conversation retired as `retire_term` does, its claude reaped
// before this returns: the terminal, none when no chat runs it.
std::optional<std::string> end_conversation(const EngineSet& set, std::string_view session_id);

// Each engine's own, for its terminal; null when it does not serve it.
namespace codex {
std::unique_ptr<Engine> engine(shell::Shell& shell, Engines engines, std::string_view term_id);
}
namespace grok_chat {
std::unique_ptr<Engine> engine(shell::Shell& shell, engines::grok::GrokRegistry& registry, std::string_view term_id);
}
std::unique_ptr<Engine> claude_engine(shell::Shell& shell, ChatManager& manager, codex::Engines codex, std::string_view term_id);

} // namespace app::chat
