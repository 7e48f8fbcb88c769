#pragma once
// One session's background tasks and sub-agents, as its `claude` reports them on stream-json
// ("system" lines whose subtype begins with "task_"). Pure state: the tracker owns one board and
// uses it under its own lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/record_json.hpp"

namespace common::json_view {
class Document;
}

namespace app::session_tasks {

struct TaskSnapshot {
    std::string task_id;
    std::optional<std::string> tool_use_id;
    std::string description;
    std::optional<std::string> activity;
    std::optional<std::string> subagent_type;
    std::optional<std::string> task_type;
    bool backgrounded = false;
    std::string status;
    std::int64_t started_ms = 0;
    std::optional<std::int64_t> ended_ms;
    std::uint64_t tool_uses = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> last_tool;
    std::optional<std::string> summary;
    std::optional<std::string> error;

    bool operator==(const TaskSnapshot&) const = default;
};

// The 16 keys in their declared order, absent values as null.
constexpr auto record_fields(const TaskSnapshot*) {
    using common::record::field;
    using T = TaskSnapshot;
    return std::tuple{field("task_id", &T::task_id), field("tool_use_id", &T::tool_use_id),
                      field("description", &T::description), field("activity", &T::activity),
                      field("subagent_type", &T::subagent_type), field("task_type", &T::task_type),
                      field("backgrounded", &T::backgrounded), field("status", &T::status),
                      field("started_ms", &T::started_ms), field("ended_ms", &T::ended_ms),
                      field("tool_uses", &T::tool_uses), field("total_tokens", &T::total_tokens),
                      field("duration_ms", &T::duration_ms), field("last_tool", &T::last_tool),
                      field("summary", &T::summary), field("error", &T::error)};
}
nlohmann::ordered_json to_json(const TaskSnapshot& task);

// Trimmed; over `max` characters, its first max − 1 and "…".
std::string clip(std::string_view text, std::size_t max);

inline constexpr std::int64_t RETENTION_MS = 600'000;
inline constexpr std::size_t MAX_TASKS = 24;

class TaskBoard {
public:
    // Whether an output line may be a task line, exactly as claude writes one: the others are
    // never parsed for the board.
    static bool concerns(std::string_view line);
    // An output line of the session (never its standard error) that `concerns` the board, as the
    // tracker parsed it; true when the board changed.
    bool observe(const common::json_view::Document& line, std::int64_t now);
    // The session's process ended: running tasks become "stopped".
    bool process_ended(std::int64_t now);
    // The visible tasks, in board order.
    std::vector<TaskSnapshot> snapshot(std::int64_t now) const;
    std::size_t running_count() const;
    std::uint64_t version() const { return version_; }
    const std::vector<TaskSnapshot>& tasks() const { return tasks_; }

private:
    TaskSnapshot& ensure(const common::json_view::Document& line, const std::string& id, std::int64_t now);
    TaskSnapshot* find(const std::string& id);
    void prune(std::int64_t now);

    std::vector<TaskSnapshot> tasks_;
    std::uint64_t version_ = 0;
};

} // namespace app::session_tasks
