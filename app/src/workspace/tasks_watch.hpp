#pragma once
// The task list of the project the window shows, watched for the changes agents make from their
// own processes: each change of its file is told once, where the page read it every few seconds.
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::tasks_watch {

inline constexpr std::string_view EVENT = "project-tasks-changed";

class TasksWatch {
public:
    using Changed = std::function<void(const std::string& project_id)>;
    // Follows this project's list, telling `changed` (none: nothing) of every change made once
    // this returns; refuses an id that names no folder.
    std::expected<void, common::Error> follow(const std::optional<std::string>& id, Changed changed = {});

private:
    std::mutex mu_;
    std::jthread thread_; // last: stopped and joined first
};

// {projectId: string | null}; the change is sent to every window as EVENT {projectId}.
shell::Outcome follow_project_tasks(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::tasks_watch
