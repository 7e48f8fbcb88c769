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
#include "common/error.hpp"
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
std::expected<nlohmann::ordered_json, common::Error> spawn(shell::Shell& shell, Engines engines, const std::string& term_id,
                                                         const ChatSpawnArgs& args, std::shared_ptr<session_state::Tracker> reusable);
// Whether the terminal is a Codex session.
bool holds(Engines engines, std::string_view term_id);
// The same thread takes the model and effort from its next turn: {resumed: true, session_id}.
std::optional<std::expected<nlohmann::ordered_json, common::Error>> switch_model(Engines engines, std::string_view term_id,
                                                                               std::string_view model,
                                                                               const std::optional<std::string>& effort);
// One row of the session snapshot per Codex terminal: its tracker, its last input and whether
// the app-server that holds its thread runs.
struct SnapshotRow {
    std::string term;
    std::shared_ptr<session_state::Tracker> tracker;
    std::int64_t input = 0;
    bool alive = false;
};
std::vector<SnapshotRow> snapshot_rows(Engines engines);
// The retired session's tracker, which then gets the killed edge; null when there was none.
std::shared_ptr<session_state::Tracker> retire(Engines engines, std::string_view term_id);

} // namespace app::chat::codex
