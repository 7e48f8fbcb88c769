#pragma once
// Earlier Codex conversations read back through the app-server: one thread's turns as history
// rows, and the thread list of the conversation list.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "engines/app_server.hpp"
#include "engines/codex_sessions.hpp"
#include "engines/events.hpp"

namespace app::engines {

struct CodexThreadSummary {
    std::string id, preview;
    std::int64_t updated_at_ms = 0;
};

std::string item_text(const nlohmann::json& item);
// `said`: the app's own lines in the thread, each after its turn's rows (at the end when its
// turn is not read back), as rows of kind "notice".
std::vector<EngineHistoryRecord> parse_thread_read(const nlohmann::json& result, const std::vector<SaidLine>& said = {});
std::vector<CodexThreadSummary> parse_thread_list(const nlohmann::json& result);

std::expected<std::vector<EngineHistoryRecord>, common::Error> codex_load_history(shell::Shell& shell, AppServerProcess& server,
                                                                                const std::string& thread_id);

} // namespace app::engines
