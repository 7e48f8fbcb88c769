#pragma once
// run_subtask: a one-shot `claude --print` for a self-contained piece of work, its reply as the
// tool's answer.
#include <chrono>
#include <filesystem>
#include <optional>

#include "mcp/tool.hpp"

namespace app::mcp {

struct SubtaskOptions {
    // The 30 minutes the catalogue announces; tests shorten it.
    std::chrono::milliseconds limit = std::chrono::minutes(30);
};

Result<Json> tool_run_subtask(const Json& args, const SubtaskOptions& options = {});

// How many sub-tasks this process runs now.
int running_subtasks();

// PATH first (a regular file named claude), then the usual install places.
std::optional<std::filesystem::path> find_claude();

} // namespace app::mcp
