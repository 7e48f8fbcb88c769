#include "chat/chat.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace app::chat {

namespace {

constexpr std::string_view TARGET = "kestrune::chat";

void kill_with(std::string_view signal, const std::vector<std::string>& pids) {
    common::process::Spec kill{.program = "kill", .args = {std::string(signal)}};
    kill.args.insert(kill.args.end(), pids.begin(), pids.end());
    kill.out = kill.err = common::process::Stdio::Null;
    (void)common::process::run(kill, std::chrono::seconds(5));
}

} // namespace

void reap_matching(std::string_view command, std::string_view label) {
    common::process::Spec sh{.program = "sh", .args = {"-c", std::string(command)}};
    sh.err = common::process::Stdio::Null;
    auto out = common::process::run(sh, std::chrono::seconds(10));
    if (!out) {
        log::warn(TARGET, "reaper: ps failed", {{"label", label}, {"error", out.error()}});
        return;
    }
    std::vector<std::string> pids;
    for (std::string_view line : common::text::split(out->out, '\n'))
        if (auto pid = common::text::trim_ascii(line); !pid.empty()) pids.emplace_back(pid);
    if (pids.empty()) {
        log::info(TARGET, "reaper: no orphaned sessions", {{"label", label}});
        return;
    }
    log::warn(TARGET, "reaping orphaned sessions", {{"label", label}, {"count", pids.size()}});
    kill_with("-9", pids);
}

std::vector<long> orphaned_session_shells(std::string_view ps_output) {
    std::vector<long> found;
    for (std::string_view line : common::text::split(ps_output, '\n')) {
        line = common::text::trim_ascii(line);
        long pid = 0, ppid = 0;
        int used = 0;
        const std::string text(line);
        if (std::sscanf(text.c_str(), "%ld %ld %n", &pid, &ppid, &used) < 2 || ppid != 1) continue;
        const std::string_view command = std::string_view(text).substr(static_cast<std::size_t>(used));
        if (command.find("/.claude/shell-snapshots/") == std::string_view::npos) continue;
        if (command.find("KESTRUNE_PROJECT_ID=") == std::string_view::npos) continue;
        if (command.find("nohup") != std::string_view::npos || command.find("disown") != std::string_view::npos) continue;
        found.push_back(pid);
    }
    return found;
}

void reap_orphaned_session_shells() {
    common::process::Spec ps{.program = "ps", .args = {"-AwwE", "-o", "pid=,ppid=,command="}};
    ps.err = common::process::Stdio::Null;
    auto out = common::process::run(ps, std::chrono::seconds(10));
    if (!out || out->status != 0) {
        log::warn(TARGET, "reaper shells: ps failed");
        return;
    }
    const auto pids = orphaned_session_shells(out->out);
    if (pids.empty()) {
        log::info(TARGET, "reaper shells: aucun shell orphelin");
        return;
    }
    std::vector<std::string> args;
    for (long pid : pids) args.push_back(std::to_string(pid));
    log::warn(TARGET, "reaper shells: arrêt des shells de sessions mortes", {{"pids", common::text::join(args, ",")}});
    kill_with("-TERM", args);
}

void start_idle_reaper() {}
void spawn_queue_poller() {}

} // namespace app::chat
