#pragma once
// Live view of a session's sub-agents: Claude Code writes "agent-<id>.jsonl" (the transcript) and
// "agent-<id>.meta.json" (the description) in the folder "subagents" beside the session's
// transcript. One owned thread per watch polls that folder and sends only what is new.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/clock.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::subagents {

inline constexpr std::string_view EVENT = "subagents_update";
inline constexpr std::size_t TAIL_BYTES = 512 * 1024;
inline constexpr std::size_t BEHIND_BYTES = 8 * 1024 * 1024;
inline constexpr std::int64_t STALE_MS = 1800 * 1000;
inline constexpr std::uint64_t REST_POLLS = 15;

// 1 to 128 of [A-Za-z0-9-]: the id becomes a file name.
bool session_id_ok(std::string_view id);

// More than 200 characters: the first 200 and "…".
std::string clip_start(std::string_view text);
// More than 600 characters: "…" and the last 600.
std::string clip_end(std::string_view text);
// The steps of one transcript line, or nothing when it has none (or is not JSON).
std::optional<nlohmann::json> condense(std::string_view line);

struct AgentTrack {
    std::string pending;
    std::string tool_use_id, description, agent_type;
    bool background = false, finished = false;
    std::optional<std::int64_t> meta_mtime_ns;
    std::uint64_t offset = 0;
    std::uint64_t last_poll = 0;
    bool drop_first = false;
    bool stale = false;
};

// One sub-agent's news as the event carries it, or nothing when it has none.
std::optional<nlohmann::ordered_json> poll_agent(const std::filesystem::path& dir, const std::string& id,
                                                 AgentTrack& track, bool is_new, bool first_poll, std::int64_t now_ms);

class DirTracker {
public:
    explicit DirTracker(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::vector<nlohmann::ordered_json> poll(std::int64_t now_ms);

private:
    std::filesystem::path dir_;
    std::map<std::string, AgentTrack> agents_;
    std::uint64_t polls_ = 0;
};

// The folder of a session's sub-agents: its transcript's path without ".jsonl", then "subagents".
std::filesystem::path subagents_dir(const std::filesystem::path& project_cwd, std::string_view session_id);

struct WatchOptions {
    std::chrono::milliseconds period{1000};
    const common::Clock* clock = &common::SystemClock::instance();
};

// The running watches by watch id; each owns its thread.
class SubagentWatchers {
public:
    SubagentWatchers() = default;
    explicit SubagentWatchers(WatchOptions options) : options_(options) {}
    ~SubagentWatchers() { stop_all(); }

    // Replaces any watch of the same id.
    std::expected<void, common::Error> watch(shell::Shell& shell, std::string watch_id, const std::filesystem::path& dir,
                                           std::string session_id);
    // Stops and joins the watch; whether there was one.
    bool stop(std::string_view watch_id);
    void stop_all();
    std::size_t size() const;

private:
    WatchOptions options_;
    mutable std::mutex mu_;
    std::map<std::string, std::jthread, std::less<>> watches_;
};

shell::Outcome subagents_watch(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome subagents_unwatch(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::subagents
