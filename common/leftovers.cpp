#include "common/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common::process {

namespace fs = std::filesystem;

namespace {

// This run's folder of notes and the mark its noted children carry; never freed, so a spawn
// racing the process's end still reads them.
std::atomic<const std::string*> RUN_DIR{nullptr};
std::atomic<const std::string*> RUN_MARK_ENTRY{nullptr};

std::string mark_of_run(std::string_view run_name) { return std::string(detail::RUN_MARK) + "=" + std::string(run_name); }

std::string mark_of_tree(std::string_view run_name, unsigned long long n) {
    return std::string(detail::TREE_MARK) + "=" + std::string(run_name) + "." + std::to_string(n);
}

// Whether `entry` is one of the process's environment entries as it was started. Read as it
// comes, so that a large environment costs no memory; unreadable means not proven.
bool carries(pid_t pid, std::string_view entry) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    constexpr std::size_t MISMATCH = std::string_view::npos;
    std::size_t matched = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\0') {
                if (matched == entry.size()) return true;
                matched = 0;
            } else if (matched != MISMATCH && matched < entry.size() && entry[matched] == c) {
                ++matched;
            } else {
                matched = MISMATCH;
            }
        }
    }
    return matched == entry.size();
}

std::optional<std::string> read_small(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    char buf[1024];
    std::string out;
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 8192) return std::nullopt;
    }
    return out;
}

std::string boot_id() {
    auto id = read_small("/proc/sys/kernel/random/boot_id");
    if (!id) return "-";
    while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
    return *id;
}

// <pid>-<start>-<boot> of this process: what its marks and its folder of notes are named after.
const std::string& this_run() {
    static const std::string name = [] {
        const auto self = proc_stat(::getpid());
        return std::to_string(::getpid()) + "-" + std::to_string(self ? self->start : 0) + "-" + boot_id();
    }();
    return name;
}

std::vector<ProcStat> every_process() {
    std::vector<ProcStat> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (auto s = proc_stat(static_cast<pid_t>(pid))) out.push_back(*s);
    }
    ::closedir(dir);
    return out;
}

// Through a handle on the process, taken while its start time still proves it is the one seen:
// a pid that ended and was given again in between is never signalled.
void signal_same(const ProcStat& seen, int sig) {
#ifdef __linux__
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0)));
    if (!handle) return;
    const auto now = proc_stat(seen.pid);
    if (!now || now->start != seen.start) return;
    (void)::syscall(SYS_pidfd_send_signal, handle.get(), sig, nullptr, 0);
#else
    (void)seen;
    (void)sig;
#endif
}

struct Note {
    pid_t pid = 0;
    detail::NoteKind kind = detail::NoteKind::group;
    unsigned long long start = 0;
    pid_t sid = 0;
    unsigned long long tree = 0; // the number of a tree's mark
};

std::optional<Note> read_note(const fs::path& file) {
    char* end = nullptr;
    const std::string name = file.filename().string();
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0') return std::nullopt;
    auto text = read_small(file.c_str());
    if (!text) return std::nullopt;
    char kind = 0;
    Note note{.pid = static_cast<pid_t>(pid)};
    const int fields = std::sscanf(text->c_str(), "%c %llu %d %llu", &kind, &note.start, &note.sid, &note.tree);
    if (fields < 3 || (kind == 't') != (fields == 4)) return std::nullopt;
    if (kind != 'g' && kind != 's' && kind != 't') return std::nullopt;
    note.kind = static_cast<detail::NoteKind>(kind);
    return note;
}

// The processes of the noted group or session that are still there; none when the leader's pid
// now names another process, whose group or session would be that one's. With the leader gone,
// its pid may have led a stranger's group or session since: only what carries the run's mark is
// the run's.
std::vector<ProcStat> left_of(const Note& note, std::string_view mark, const std::vector<ProcStat>& all) {
    std::vector<ProcStat> out;
    bool leader_there = false;
    for (const auto& p : all) {
        if (p.pid != note.pid) continue;
        if (p.start != note.start) return out;
        leader_there = true;
    }
    for (const auto& p : all) {
        if (p.start < note.start) continue;
        const bool in = note.kind == detail::NoteKind::session ? p.sid == note.pid
                                                               : p.pgid == note.pid && p.sid == note.sid;
        if (in && (leader_there || carries(p.pid, mark))) out.push_back(p);
    }
    return out;
}

void hang_up(const std::vector<ProcStat>& procs) {
    for (const auto& p : procs) signal_same(p, SIGHUP);
    // A stopped job acts on its hangup only once it runs again, as the kernel arranges too.
    for (const auto& p : procs) signal_same(p, SIGCONT);
}

struct RunName {
    pid_t pid = 0;
    unsigned long long start = 0;
    std::string boot;
};

std::optional<RunName> read_run_name(const std::string& name) {
    RunName run;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (pid <= 0 || *end != '-') return std::nullopt;
    run.pid = static_cast<pid_t>(pid);
    const char* rest = end + 1;
    run.start = std::strtoull(rest, &end, 10);
    if (end == rest || *end != '-') return std::nullopt;
    run.boot = end + 1;
    return run;
}

void end_notes_of(const fs::path& run, const std::vector<ProcStat>& all, Leftovers& out) {
    const std::string mark = mark_of_run(run.filename().string());
    const auto end_tree = [&](const Note& note) {
        return note.kind == detail::NoteKind::tree && end_marked(mark_of_tree(run.filename().string(), note.tree), note.start) > 0;
    };
    std::error_code ec;
    for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
        const auto note = read_note(it->path());
        if (!note) continue;
        const auto left = left_of(*note, mark, all);
        if (left.empty()) {
            out.groups += end_tree(*note);
            continue;
        }
        if (note->kind == detail::NoteKind::session) {
            ++out.sessions;
            hang_up(left);
        } else {
            ++out.groups;
            for (const auto& p : left) signal_same(p, SIGKILL);
            end_tree(*note);
        }
    }
}

} // namespace

std::optional<ProcStat> proc_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    auto text = read_small(path);
    if (!text) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields follow the last ")".
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcStat s{.pid = pid};
    char state = 0;
    if (std::sscanf(text->c_str() + close + 1,
                    " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state, &s.ppid,
                    &s.pgid, &s.sid, &s.start) != 5)
        return std::nullopt;
    return s;
}

std::expected<void, std::string> note_children_in(const fs::path& dir) {
    if (!proc_stat(::getpid())) return std::unexpected("/proc/self/stat : " + errno_text(errno));
    const std::string& name = this_run();
    const fs::path run = dir / name;
    for (const fs::path& d : {dir, run}) {
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(d.string() + " : " + errno_text(errno));
    }
    // The mark first: a child noted is never one that went without it.
    RUN_MARK_ENTRY.store(new std::string(mark_of_run(name)));
    RUN_DIR.store(new std::string(run.string()));
    return {};
}

Leftovers end_left_by_earlier_runs(const fs::path& dir) {
    Leftovers out;
    const std::string boot = boot_id();
    std::optional<std::vector<ProcStat>> all;
    std::error_code ec;
    std::vector<fs::path> done;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto run = read_run_name(it->path().filename().string());
        if (run && run->boot == boot) {
            // A run still going keeps its children.
            if (const auto owner = proc_stat(run->pid); owner && owner->start == run->start) continue;
            if (!all) all = every_process();
            end_notes_of(it->path(), *all, out);
        }
        // Nothing of an earlier boot is alive.
        done.push_back(it->path());
    }
    for (const auto& path : done) fs::remove_all(path, ec);
    return out;
}

std::size_t end_marked(std::string_view mark, unsigned long long since) {
    std::size_t ended = 0;
    // Each pass kills what it found; one that forked meanwhile left a child for the next. Killed,
    // they are zombies whose environment reads as empty.
    for (int pass = 0; pass < 16; ++pass) {
        std::size_t found = 0;
        for (const auto& p : every_process()) {
            if (p.start < since || !carries(p.pid, mark)) continue;
            signal_same(p, SIGKILL);
            ++found;
        }
        if (found == 0) break;
        ended += found;
    }
    return ended;
}

void hang_up_session(pid_t sid) {
    std::vector<ProcStat> left;
    for (const auto& p : every_process())
        if (p.sid == sid && p.pid != sid) left.push_back(p);
    hang_up(left);
}

namespace detail {

std::string_view run_mark() {
    const std::string* mark = RUN_MARK_ENTRY.load();
    return mark ? std::string_view(*mark) : std::string_view();
}

std::string new_tree_mark() {
    static std::atomic<unsigned long long> next{0};
    return mark_of_tree(this_run(), ++next);
}

void note(pid_t pid, NoteKind kind, std::string_view tree_mark) {
    const std::string* run = RUN_DIR.load();
    if (!run) return;
    const auto s = proc_stat(pid);
    if (!s) return;
    char line[128];
    int n = 0;
    if (kind == NoteKind::tree) {
        const auto dot = tree_mark.rfind('.');
        if (dot == std::string_view::npos) return;
        const std::string number(tree_mark.substr(dot + 1));
        n = std::snprintf(line, sizeof line, "t %llu %d %s\n", s->start, static_cast<int>(s->sid), number.c_str());
    } else {
        n = std::snprintf(line, sizeof line, "%c %llu %d\n", static_cast<char>(kind), s->start, static_cast<int>(s->sid));
    }
    const std::string path = *run + "/" + std::to_string(pid);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || n <= 0 || n >= static_cast<int>(sizeof line)) return;
    [[maybe_unused]] const ssize_t written = ::write(fd.get(), line, static_cast<std::size_t>(n));
}

void forget(pid_t pid) {
    const std::string* run = RUN_DIR.load();
    if (!run) return;
    (void)::unlink((*run + "/" + std::to_string(pid)).c_str());
}

} // namespace detail

} // namespace common::process
