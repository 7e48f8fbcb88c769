#pragma once
// The chat commands' Codex branches: a Codex terminal is a thread on the shared app-server, fed
// to the same session tracker as a Claude child.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/session_state.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::engines {
class AppServerProcess;
class EngineRegistry;
} // namespace app::engines

namespace app::chat {
struct ChatSpawnArgs;
}

namespace app::chat::codex {

// The engines a chat command may hand a terminal to; null members when the app has none.
struct Engines {
    engines::AppServerProcess* server = nullptr;
    engines::EngineRegistry* registry = nullptr;
};
Engines engines_of(const shell::States& states);

// {term_id, session_id: the thread id, resumed}.
std::expected<nlohmann::ordered_json, std::string> spawn(shell::Shell& shell, Engines engines, const std::string& term_id,
                                                         const ChatSpawnArgs& args, std::shared_ptr<session_state::Tracker> reusable);
// Each gives none when the terminal has no Codex session, and the other engines go on.
std::optional<std::expected<void, std::string>> send_text(shell::Shell& shell, Engines engines, std::string_view term_id, std::string_view text);
std::optional<std::expected<void, std::string>> send_tool_result(shell::Shell& shell, Engines engines, std::string_view term_id,
                                                                 std::string_view tool_use_id, std::string_view content);
// decision: "allow", "allow_session" or "deny", checked by the caller.
std::optional<std::expected<void, std::string>> answer(shell::Shell& shell, Engines engines, std::string_view term_id,
                                                       std::string_view request_id, std::string_view decision);
// Text and attachments as one turn: the text (when not empty), then per path an image item for
// an image and a text item holding the path for anything else. "nothing to send (empty text +
// no attachments)" when that leaves nothing.
std::optional<std::expected<void, std::string>> send_with_attachments(shell::Shell& shell, Engines engines, std::string_view term_id,
                                                                      std::string_view text, const std::vector<std::string>& paths,
                                                                      bool (*is_image)(std::string_view path));
// Whether the terminal is a Codex session.
bool holds(Engines engines, std::string_view term_id);
// The running turn interrupted on the app-server, nothing restarted; success when none runs.
std::optional<std::expected<void, std::string>> interrupt_turn(shell::Shell& shell, Engines engines, std::string_view term_id);
// The same thread takes the model and effort from its next turn: {resumed: true, session_id}.
std::optional<std::expected<nlohmann::ordered_json, std::string>> switch_model(Engines engines, std::string_view term_id,
                                                                               std::string_view model,
                                                                               const std::optional<std::string>& effort);
// The retired session's tracker, which then gets the killed edge; null when there was none.
std::shared_ptr<session_state::Tracker> retire(Engines engines, std::string_view term_id);

} // namespace app::chat::codex
