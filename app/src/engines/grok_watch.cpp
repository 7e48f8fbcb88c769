/*
 * Polls one child process until it exits and, while it runs, decides from its silence, a seen
 * result and the state under /proc whether to send it SIGKILL. Each pass of wait_or_detach looks
 * for an exit first, then measures idle time, and only then pays for the process-tree and socket
 * checks. The tree walk goes through children_of and command_line, while the socket check asks the
 * sockets themselves before it falls back on the kernel's connection tables. A kill does not leave
 * the loop: a later pass picks up the exit, so the status is returned from one place.
 */
#include "engines/grok_watch.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace app::engines::grok {

namespace {

constexpr std::string_view WATCH_LOG = "kestrune::grok";
constexpr std::size_t MAX_VISITED = 64;
// Searched for as substrings of a lowercased command line, so an entry with a capital letter would
// not match.
constexpr std::array<std::string_view, 13> DEV_SERVERS{
    "npm run dev", "npm run start", "pnpm dev",   "pnpm run dev",           "yarn dev",  "yarn run dev", "next dev",
    "next-server", "vite dev",      "node_modules/.bin/vite", "astro dev", "nuxt dev",  "remix dev"};

std::string proc(pid_t pid, std::string_view rest) { return "/proc/" + std::to_string(pid) + "/" + std::string(rest); }

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero. An empty file gives an empty string; none means that the open failed.
std::optional<std::string> read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::uint32_t> parse_pid(std::string_view t) {
    t = common::text::trim_ascii(t);
    // from_chars accepts no plus sign, so one is taken off first: "+12" gives 12, while "12x",
    // "-1" and a number past 32 bits give none.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
}

// The descriptors of the process that are sockets: (descriptor number, inode).
std::expected<std::vector<std::pair<int, std::string>>, common::Error> sockets_of(pid_t pid) {
    const std::string dir = proc(pid, "fd");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(common::Error::io(common::errno_text(errno)));
    std::vector<std::pair<int, std::string>> out;
    while (const dirent* e = ::readdir(d)) {
        char target[128];
        const std::string link = dir + "/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // "." and ".." are not links and end here, as does a descriptor closed since the directory
        // was read.
        if (n <= 0) continue;
        const std::string_view t(target, static_cast<std::size_t>(n));
        // "socket:[12345]" is 14 characters long: the prefix takes 8 and the bracket 1, so the 5
        // characters from position 8 are the inode, "12345".
        if (t.starts_with("socket:[") && t.ends_with("]")) out.emplace_back(std::atoi(e->d_name), std::string(t.substr(8, t.size() - 9)));
    }
    ::closedir(d);
    return out;
}

// /proc/<pid>/net/tcp{,6}: "sl local remote st … inode …", state 01 is ESTABLISHED. Reading them
// walks the whole namespace's connection table, which costs milliseconds on a big machine.
bool table_holds(const std::string& path, const std::set<std::string>& inodes) {
    auto text = read_small(path);
    // A table that cannot be opened counts as holding none of the inodes; tcp6, for one, is absent
    // on a kernel without IPv6.
    if (!text) return false;
    std::istringstream lines(*text);
    std::string line;
    // The first line holds the column titles.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        // The two queue sizes form one word joined by a colon, and so do the timer fields, which
        // makes the inode the tenth word. A line with fewer is skipped.
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (st == "01" && inodes.contains(inode)) return true;
    }
    return false;
}

// A copy of the socket itself, asked for its protocol and state; none when the copy is refused.
std::optional<bool> established_copy(int pidfd, int fd) {
    // The kernel grants the copy only with ptrace-level rights over the process. A refusal must
    // stay apart from false: the caller looks up refused sockets in the tables but takes false as
    // final.
    const common::UniqueFd mine(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)));
    if (!mine) return std::nullopt;
    int protocol = 0;
    socklen_t len = sizeof protocol;
    // Unix and UDP sockets stop here with a definite false, so they never cause a table walk.
    if (::getsockopt(mine.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) return false;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(mine.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED;
}

} // namespace

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string dir = proc(pid, "task");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        auto text = read_small(dir + "/" + e->d_name + "/children");
        // A thread can exit between the listing and this read; its entry is skipped and the others
        // still count.
        if (!text) continue;
        for (auto word : common::text::split(*text, ' '))
            if (auto p = parse_pid(word)) out.push_back(static_cast<pid_t>(*p));
    }
    ::closedir(d);
    return out;
}

std::string command_line(pid_t pid) {
    auto raw = read_small(proc(pid, "cmdline"));
    if (!raw) return {};
    // The kernel ends each argument with a NUL: "node\0a.js\0" becomes "node a.js " and the trim
    // removes the last space.
    std::replace(raw->begin(), raw->end(), '\0', ' ');
    return std::string(common::text::trim_ascii(*raw));
}

pid_t parent_of(pid_t pid) {
    auto stat = read_small(proc(pid, "stat"));
    if (!stat) return 0;
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one: "42 (a) b) S 7" leaves "S 7", and the parent is 7.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

std::expected<bool, common::Error> has_established_tcp(pid_t pid) {
    const common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto sockets = sockets_of(pid);
    if (!sockets) return std::unexpected(sockets.error());
    std::set<std::string> unknown;
    for (const auto& [fd, inode] : *sockets) {
        // Without a pidfd no copy can be made, so every socket goes to the table lookup.
        const auto state = pidfd ? established_copy(pidfd.get(), fd) : std::nullopt;
        if (state && *state) return true;
        if (!state) unknown.insert(inode);
    }
    if (unknown.empty()) return false;
    return table_holds(proc(pid, "net/tcp"), unknown) || table_holds(proc(pid, "net/tcp6"), unknown);
}

bool is_dev_server_command(std::string_view command_line) {
    const std::string lowered = common::text::to_lower(common::text::trim(common::text::utf8_lossy(command_line)));
    return std::any_of(DEV_SERVERS.begin(), DEV_SERVERS.end(), [&](std::string_view p) { return lowered.find(p) != std::string::npos; });
}

bool runs_dev_server(pid_t root) {
    std::vector<pid_t> stack{root};
    for (std::size_t visited = 0; !stack.empty() && visited < MAX_VISITED; ++visited) {
        const pid_t p = stack.back();
        stack.pop_back();
        // The root's own command line is not matched, so a pattern among its arguments does not
        // count; only its descendants can.
        if (p != root && is_dev_server_command(command_line(p))) return true;
        for (pid_t c : children_of(p)) stack.push_back(c);
    }
    return false;
}

std::expected<Ended, common::Error> wait_or_detach(common::process::Child& child, GrokSpec& spec, std::string_view term_id,
                                                 const Timing& timing) {
    const common::Clock& clock = *timing.clock;
    const common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    const std::int64_t began = clock.now_ms();
    std::optional<std::int64_t> saw_at;
    bool handled = false;
    // The signal goes through the child object; `p` only labels the log line.
    auto kill_logged = [&](std::uint32_t p, std::string_view what) {
        const int status = child.kill(SIGKILL);
        log::info(WATCH_LOG, what, {{"pid", p}, {"status", status}});
    };
    for (;;) {
        // Exited but not reaped yet: `pid` goes to 0 first, so no stop can signal a pid taken again.
        siginfo_t info{};
        // When there is nothing to report, si_pid keeps the 0 of the zeroed struct, so the test
        // below fails and the pass goes on. WNOWAIT leaves the zombie in place, which keeps its
        // pid reserved until child.wait().
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
            return std::unexpected(common::Error::io(common::errno_text(errno)));
        if (info.si_pid == child.pid()) {
            std::uint32_t mine = static_cast<std::uint32_t>(child.pid());
            // Clears the pid only if it is still this child's; another value is left alone.
            spec.pid.compare_exchange_strong(mine, 0);
            const int status = child.wait();
            return Ended{status, child.signalled()};
        }
        const std::int64_t now = clock.now_ms();
        const bool saw = spec.port->result_seen();
        if (saw && !saw_at) {
            saw_at = now;
            log::info(WATCH_LOG, "grok result seen while the process is still alive", {{"term_id", term_id}});
        }
        // Silence is capped by the age of this watch, so an old output time cannot make a new
        // process look idle. With now 100000, last output 0 and began 95000, idle is 5000. The
        // floor of 0 covers output stamped later than `now`.
        const std::int64_t idle = std::max<std::int64_t>(0, std::min(now - spec.port->last_output_ms().load(), now - began));
        const std::int64_t secs = idle / 1000;
        if (!handled) {
            const std::uint32_t p = spec.pid.load();
            // `connection` starts as true so that a check that was skipped or failed can never
            // count as a dead resume.
            bool server = false, connection = true;
            // Seconds are rounded down, so `secs > 7` first holds at 8000 ms.
            if (p != 0 && (secs > 7 || saw)) {
                server = runs_dev_server(static_cast<pid_t>(p));
                if (!saw && !server && secs >= 15) {
                    if (auto tcp = has_established_tcp(static_cast<pid_t>(p))) connection = *tcp;
                    else log::warn(WATCH_LOG, "socket check failed; not treating the turn as a dead resume", {{"pid", p}, {"error", tcp.error()}});
                }
            }
            if (!spec.fresh_retry.load() && !saw && !server && !connection && secs >= 15) {
                // Set before the kill, so the mark is already there when the exit is picked up.
                spec.dead_resume = true;
                log::info(WATCH_LOG, "grok resume produced no output and no connection; abandoning it",
                          {{"term_id", term_id}, {"pid", p}, {"idle_ms", idle}});
                kill_logged(p, "killed deadlocked grok resume");
                handled = true;
            } else if ((saw && now - *saw_at >= 2000) || (!saw && secs >= 12 && server)) {
                // Reached 2 s after the result was first seen, or after 12 s of silence with a
                // development server among the descendants.
                log::info(WATCH_LOG, "detaching grok from a leftover child so the next message can run",
                          {{"term_id", term_id}, {"pid", p}, {"saw", saw}, {"server", server}, {"idle_ms", idle}});
                if (p != 0) kill_logged(p, "detached grok process");
                // Set even when no pid was left to kill; from here on the loop only waits for the
                // exit.
                handled = true;
            }
        }
        if (pidfd) {
            // A pidfd turns readable when its process exits, which cuts the pause short. The
            // result is ignored because the next pass asks waitid anyway.
            pollfd fd{pidfd.get(), POLLIN, 0};
            (void)::poll(&fd, 1, static_cast<int>(timing.poll.count()));
        } else {
            ::usleep(static_cast<useconds_t>(timing.poll.count() * 1000));
        }
    }
}

} // namespace app::engines::grok
