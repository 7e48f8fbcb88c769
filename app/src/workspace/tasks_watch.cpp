#include "workspace/tasks_watch.hpp"

#include <chrono>

#include "common/error.hpp"
#include "base/log.hpp"
#include "common/json.hpp"
#include "common/stamp.hpp"
#include "common/thread.hpp"
#include "common/watch.hpp"
#include "workspace/projects.hpp"

namespace app::workspace::tasks_watch {

namespace {

constexpr std::string_view TARGET = "kestrune::tasks";
// Where the project's folder cannot be watched (not made yet), it is looked at this often.
constexpr std::chrono::milliseconds FALLBACK{3000};

} // namespace

std::expected<void, common::Error> TasksWatch::follow(const std::optional<std::string>& id, Changed changed) {
    std::optional<std::filesystem::path> path;
    if (id) {
        auto found = projects::tasks_path(*id);
        if (!found) return std::unexpected(found.error());
        path = std::move(*found);
    }
    std::lock_guard lock(mu_);
    thread_ = {};
    if (!path) return {};
    // Watched from before this returns: the page reads the list once it has, and a change made
    // between that read and the thread's start would otherwise go untold.
    common::watch::FolderWaiter waiter(path->parent_path(), FALLBACK);
    auto started = common::spawn_owned(
        "tasks-watch", [changed = std::move(changed), id = *id, path = *path, changes = std::move(waiter),
                        before = common::stamp::of(*path)](std::stop_token stop) mutable {
            while (changes.wait(stop)) {
                auto now = common::stamp::of(path);
                if (now == before) continue;
                before = now;
                if (changed) changed(id);
            }
        });
    if (!started) return std::unexpected(common::Error::io(std::move(started.error())));
    thread_ = std::move(*started);
    return {};
}

shell::Outcome follow_project_tasks(shell::Ctx& ctx, const shell::Args& args) {
    shell::Shell& shell = ctx.shell;
    auto followed = ctx.state<TasksWatch>().follow(args.opt_text("projectId"), [&shell](const std::string& id) {
        common::json::Ordered payload{{"projectId", id}};
        if (auto sent = shell.emit(EVENT, shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
            log::warn(TARGET, "emit failed", {{"error", sent.error()}});
    });
    if (!followed) {
        log::warn(TARGET, "tasks: not followed", {{"error", followed.error().text}});
        return std::unexpected(followed.error());
    }
    return shell::Value();
}

} // namespace app::workspace::tasks_watch
