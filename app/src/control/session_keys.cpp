/*
 * Identifies processes through /proc and ties each session key to one terminal, one engine child
 * and one server process. A process is known by its pid together with its start time, so a later
 * process given the same pid does not pass for the first. Giving a key first forgets the children
 * that ended, then refuses a child that already has one. Checking a key needs both the key and the
 * pid it was given to, and the lock covers the shared list in both.
 */
#include "control/session_keys.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "control/control_helpers.hpp"

namespace app::control {

namespace {

// Differences are gathered over the whole length instead of stopping at the first, so the time
// taken does not tell where two keys part. An empty stored key matches nothing.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || b.empty()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

bool still(pid_t pid, std::uint64_t start) {
    const auto now = proc_stat(pid);
    return now && now->start == start;
}

} // namespace

std::optional<ProcStat> proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields follow the last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    int parent = 0;
    unsigned long long start = 0;
    // state, ppid, then 17 fields up to starttime (the 22nd of the line).
    if (std::sscanf(line.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &parent, &start) != 3)
        return std::nullopt;
    return ProcStat{static_cast<pid_t>(parent), static_cast<std::uint64_t>(start)};
}

bool runs_program(pid_t pid, const std::filesystem::path& program) {
    struct stat running {}, named {};
    // Device and inode are compared, not paths, so a link to the program counts as the program. If
    // either file cannot be read the answer is no.
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &running) != 0 || ::stat(program.c_str(), &named) != 0) return false;
    return running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

std::optional<pid_t> tracer_of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        int tracer = 0;
        if (std::sscanf(line.c_str(), "TracerPid: %d", &tracer) == 1) return static_cast<pid_t>(tracer);
    }
    return std::nullopt;
}

std::optional<SessionChild> child_holding(pid_t pid, const std::vector<SessionChild>& children) {
    // Climbs from the process to its parents, testing the pid itself first. With child 800, parent
    // of 850, parent of 900, a search from 900 succeeds on the third pass. The climb stops at pid
    // 1 or after 128 steps.
    for (int hops = 0; hops < 128 && pid > 1; ++hops) {
        for (const auto& c : children)
            if (c.pid == pid) return c;
        const auto st = proc_stat(pid);
        if (!st) return std::nullopt;
        pid = st->parent;
    }
    return std::nullopt;
}

std::expected<std::string, common::Error> SessionKeys::give(const SessionChild& child, pid_t server) {
    const auto child_stat = proc_stat(child.pid), server_stat = proc_stat(server);
    if (!child_stat || !server_stat) return std::unexpected(common::Error::not_found("processus disparu"));
    auto key = random_hex(32);
    if (!key) return std::unexpected(key.error());
    std::lock_guard lock(mu_);
    // A child that ended takes its key with it; one that lives keeps its refusal of a second.
    std::erase_if(given_, [](const Given& g) { return !still(g.child, g.child_start); });
    for (const auto& g : given_)
        if (g.child == child.pid && g.child_start == child_stat->start)
            return std::unexpected(common::Error::conflict("clé déjà remise au serveur MCP de cette session"));
    // Both start times are kept: the child's decides when the record is dropped, the server's
    // whether check still accepts the key.
    given_.push_back({child.term_id, child.pid, child_stat->start, server, server_stat->start, *key});
    return *key;
}

std::optional<std::string> SessionKeys::check(std::string_view key, pid_t peer) const {
    std::lock_guard lock(mu_);
    const Given* found = nullptr;
    // Every key compared whole, whichever matches.
    for (const auto& g : given_)
        if (same_bytes(key, g.key) && g.server == peer) found = &g;
    if (!found || !still(found->server, found->server_start)) return std::nullopt;
    return found->term_id;
}

} // namespace app::control
