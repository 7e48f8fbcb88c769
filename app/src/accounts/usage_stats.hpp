#pragma once
// Usage statistics that need no network and no login, from what Claude Code keeps under the home
// folder: tokens per model summed over every transcript, and its own daily activity file. Both
// are read afresh on each call and never written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "shell/bridge.hpp"

namespace app::usage {

struct ModelUsage {
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_creation_input_tokens = 0, cache_read_input_tokens = 0;
};

struct ClaudeUsage {
    std::map<std::string, ModelUsage> all_time, today;
    std::uint64_t session_count = 0;
};
nlohmann::ordered_json to_json(const ClaudeUsage& usage);

struct DailyActivity {
    std::string date;
    std::uint64_t message_count = 0, session_count = 0, tool_call_count = 0;
};

struct ClaudeActivity {
    DailyActivity today, all_time;
    std::string last_computed_date;
};
nlohmann::ordered_json to_json(const ClaudeActivity& activity);

// The local calendar date of an instant, "%Y-%m-%d".
std::string local_date(std::int64_t ms);

// Every `*.jsonl` one folder below `projects` (~/.claude/projects).
std::expected<ClaudeUsage, std::string> read_usage(const std::filesystem::path& projects, std::int64_t now_ms);
// `stats_cache` is ~/.claude/stats-cache.json.
std::expected<ClaudeActivity, std::string> read_daily_activity(const std::filesystem::path& stats_cache, std::int64_t now_ms);

shell::Result read_claude_usage(shell::Ctx& ctx, const shell::Args& args);
shell::Result read_claude_daily_activity(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::usage
