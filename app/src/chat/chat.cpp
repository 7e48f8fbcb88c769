#include "chat/chat.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace app::chat {

namespace {

constexpr std::string_view TARGET = "kestrune::chat";

std::optional<long> number(std::string_view text) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> proc_file(pid_t pid, const char* name) {
    auto bytes = common::file::read("/proc/" + std::to_string(pid) + "/" + name);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The parent in /proc/<pid>/stat: the second field after the command name, which may hold
// spaces and parentheses of its own, so it is read from the last ")".
std::optional<long> parent_of(pid_t pid) {
    auto stat = proc_file(pid, "stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto fields = common::text::split(common::text::trim_ascii(std::string_view(*stat).substr(close + 1)), ' ');
    if (fields.size() < 2) return std::nullopt;
    return number(fields[1]);
}

// The real user in /proc/<pid>/status ("Uid:\treal\teffective\t…").
std::optional<long> user_of(pid_t pid) {
    auto status = proc_file(pid, "status");
    if (!status) return std::nullopt;
    for (std::string_view line : common::text::split(*status, '\n')) {
        if (!line.starts_with("Uid:")) continue;
        line = common::text::trim_ascii(line.substr(4));
        return number(line.substr(0, line.find_first_of(" \t")));
    }
    return std::nullopt;
}

bool adopted_by(pid_t pid, pid_t parent) { return user_of(pid) == static_cast<long>(::getuid()) && parent_of(pid) == parent; }

bool picked(pid_t pid, const Orphans& which, const std::optional<std::string>& home) {
    if (!adopted_by(pid, which.parent)) return false;
    auto cmdline = proc_file(pid, "cmdline");
    auto environ = proc_file(pid, "environ");
    if (!cmdline || !environ) return false;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    const std::string_view command = common::text::trim_ascii(*cmdline);
    for (auto want : which.command_has)
        if (command.find(want) == std::string_view::npos) return false;
    for (auto refused : which.command_lacks)
        if (command.find(refused) != std::string_view::npos) return false;
    bool marked = false;
    std::optional<std::string_view> its_home;
    for (std::string_view entry : common::text::split(*environ, '\0')) {
        if (entry.starts_with("HOME=")) its_home = entry.substr(5);
        for (auto m : which.markers)
            marked |= m.ends_with('=') ? entry.starts_with(m) : entry == m;
    }
    // Another account's app, or a test's, under our user: not ours to end.
    return marked && its_home == home;
}

std::optional<std::string> our_home() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::string(home);
}

std::string pid_list(const std::vector<Orphan>& orphans) {
    std::vector<std::string> pids;
    for (const auto& o : orphans) pids.push_back(std::to_string(o.pid));
    return common::text::join(pids, ",");
}

void signal_all(const std::vector<Orphan>& orphans, int sig) {
    for (const auto& o : orphans)
        if (::syscall(SYS_pidfd_send_signal, o.pidfd.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
            log::warn(TARGET, "reaper: signal failed", {{"pid", o.pid}, {"error", common::errno_text(errno)}});
}

// The numbered entries of a /proc folder: the processes of /proc, the threads of /proc/<pid>/task.
std::expected<std::vector<pid_t>, common::Error> numbered(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(common::Error::unreadable(folder + ": " + common::errno_text(errno)));
    std::vector<pid_t> ids;
    errno = 0;
    while (const dirent* e = ::readdir(dir))
        if (auto id = number(e->d_name); id && *id > 0) ids.push_back(static_cast<pid_t>(*id));
    const int listing = errno;
    ::closedir(dir);
    if (listing != 0) return std::unexpected(common::Error::unreadable(folder + ": " + common::errno_text(listing)));
    return ids;
}

// What `parent` has adopted, from the list the kernel keeps per thread: one read a thread of the
// parent, not two a process of the machine. Nothing when the kernel keeps no such list.
std::optional<std::vector<pid_t>> children_of(pid_t parent) {
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    auto threads = numbered(tasks);
    if (!threads) return std::nullopt;
    std::vector<pid_t> children;
    bool listed = false;
    for (pid_t tid : *threads) {
        auto list = common::file::read(tasks + "/" + std::to_string(tid) + "/children");
        if (!list) continue; // the thread has ended meanwhile
        listed = true;
        for (std::string_view word : common::text::split(common::text::trim_ascii(*list), ' '))
            if (auto pid = number(word); pid && *pid > 0) children.push_back(static_cast<pid_t>(*pid));
    }
    if (!listed) return std::nullopt;
    return children;
}

std::expected<std::vector<pid_t>, common::Error> candidates(pid_t parent) {
    if (auto children = children_of(parent)) return std::move(*children);
    return numbered("/proc");
}

} // namespace

Orphans claude_orphans() { return {{"/claude", "stream-json"}, {}, {"KESTRUNE_PROJECT_ID=", "KESTRUNE_ASSISTANT=1"}}; }
Orphans codex_orphans() { return {{"codex", "app-server"}, {}, {"KESTRUNE_PROJECT_ID="}}; }
Orphans session_shell_orphans() { return {{"/.claude/shell-snapshots/"}, {"nohup", "disown"}, {"KESTRUNE_PROJECT_ID="}}; }

std::expected<std::vector<Orphan>, common::Error> find_orphans(const Orphans& which) {
    auto listed = candidates(which.parent);
    if (!listed) return std::unexpected(listed.error());
    std::vector<pid_t> pids = std::move(*listed);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    const auto home = our_home();
    std::vector<Orphan> found;
    for (pid_t pid : pids) {
        if (!adopted_by(pid, which.parent)) continue; // most processes: no descriptor opened
        // Held first, then read: what the reads describe is what a signal reaches.
        common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd || !picked(pid, which, home)) continue;
        found.push_back({pid, std::move(pidfd)});
    }
    return found;
}

void reap_matching(const Orphans& which, std::string_view label) {
    auto orphans = find_orphans(which);
    if (!orphans) {
        log::warn(TARGET, "reaper: ps failed", {{"label", label}, {"error", orphans.error()}});
        return;
    }
    if (orphans->empty()) {
        log::info(TARGET, "reaper: no orphaned sessions", {{"label", label}});
        return;
    }
    log::warn(TARGET, "reaping orphaned sessions", {{"count", orphans->size()}, {"pids", pid_list(*orphans)}, {"label", label}});
    signal_all(*orphans, SIGKILL);
}

void reap_orphaned_session_shells(const Orphans& which) {
    auto orphans = find_orphans(which);
    if (!orphans) {
        log::warn(TARGET, "reaper shells: ps failed", {{"error", orphans.error()}});
        return;
    }
    if (orphans->empty()) {
        log::info(TARGET, "reaper shells: aucun shell orphelin");
        return;
    }
    log::warn(TARGET, "reaper shells: arrêt des shells de sessions mortes", {{"count", orphans->size()}, {"pids", pid_list(*orphans)}});
    signal_all(*orphans, SIGTERM);
}

// The ticks run on the manager's watch thread, which already wakes every 250 ms.
void spawn_queue_poller() { log::info("kestrune::queue", "queue poller started", {{"poll_ms", 250}}); }

} // namespace app::chat
