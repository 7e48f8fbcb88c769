#pragma once
// run_subtask: a one-shot `claude --print` for a self-contained piece of work, its reply as the
// tool's answer.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mcp/tool.hpp"

namespace app::mcp {

struct SubtaskOptions {
    // The 30 minutes the catalogue announces; tests shorten it.
    std::chrono::milliseconds limit = std::chrono::minutes(30);
};

Result<Json> tool_run_subtask(const Json& args, const SubtaskOptions& options = {});

// The folder a sub-task runs in, as a chat's is: `cwd` from the caller's own folder (kestrune-mcp's
// working folder) when relative, links resolved; it must be a folder.
std::expected<std::filesystem::path, std::string> subtask_folder(const std::optional<std::string>& cwd);

// How many sub-tasks this process runs now.
int running_subtasks();

} // namespace app::mcp
