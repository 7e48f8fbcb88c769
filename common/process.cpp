#include "common/error.hpp"
#include "common/process.hpp"
#include "common/leftovers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "common/thread.hpp"

extern char** environ;

namespace common::process {

namespace {

// On Linux the child borrows our memory until it execs (see start_child). Its code must then not
// poison the sanitizer's shadow of a stack that is freed right after, nor touch the thread
// sanitizer's state: ThreadSanitizer builds keep fork.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define KESTRUNE_SHARED_MEMORY_CHILD 1
#define CHILD_CODE __attribute__((no_sanitize_address, noinline))
#else
#define CHILD_CODE
#endif

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

bool make_pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    // No pipe2 here: a fork racing this gap may hold the pipe until its own exec.
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

Deadline deadline_after(std::chrono::milliseconds limit) {
    auto now = SteadyClock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now))
        return std::nullopt;
    return now + std::max(limit, std::chrono::milliseconds(0));
}

// Milliseconds for poll, rounded up so a wake-up never comes before the deadline; -1 for none.
int poll_timeout(Deadline deadline) {
    if (!deadline) return -1;
    auto left = *deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool passed(Deadline deadline) { return deadline && SteadyClock::now() >= *deadline; }

// Children whose Child went away before they ended; reaped without blocking at every chance.
// Never destroyed, so a Child ending during static destruction still finds them.
struct Orphans {
    std::mutex mu;
    std::vector<pid_t> pids;
};
Orphans& orphans() {
    static auto* list = new Orphans;
    return *list;
}

void sweep_orphans() {
    std::lock_guard lock(orphans().mu);
    std::erase_if(orphans().pids, [](pid_t pid) {
        int raw;
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        const bool gone = r == pid || (r < 0 && errno == ECHILD);
        if (gone) detail::forget(pid);
        return gone;
    });
}

void adopt_orphan(pid_t pid) {
    std::lock_guard lock(orphans().mu);
    orphans().pids.push_back(pid);
}

// ---- Everything a child needs, made before fork so the child only makes system calls.

// A NULL-terminated array of C strings over owned storage.
struct CStrings {
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    char** finish() {
        ptrs.clear();
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// `mark` and `tree` (whole entries, or empty) stand in for any mark of their names ours or the
// command's holds.
CStrings build_env(const Spec& cmd, std::string_view mark, std::string_view tree) {
    CStrings env;
    const auto marked = [&](std::string_view name) {
        return (!mark.empty() && name == detail::RUN_MARK) || (!tree.empty() && name == detail::TREE_MARK);
    };
    if (!cmd.clear_env && environ) {
        for (char** e = environ; *e; ++e) {
            const std::string_view name = env_name(*e);
            if (!cmd.env.contains(std::string(name)) && !marked(name)) env.storage.emplace_back(*e);
        }
    }
    for (const auto& [name, value] : cmd.env) {
        if (value && !marked(name)) env.storage.push_back(name + "=" + *value);
    }
    if (!mark.empty()) env.storage.emplace_back(mark);
    if (!tree.empty()) env.storage.emplace_back(tree);
    return env;
}

bool is_executable_file(const std::string& path, int& err) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        err = EACCES;
        return false;
    }
    return true;
}

// The path execvp would run, looked up on the child's PATH (ours when the child's is not given).
std::expected<std::string, int> resolve_program(const Spec& cmd) {
    const std::string& name = cmd.program;
    if (name.empty()) return std::unexpected(ENOENT);
    if (name.find('/') != std::string::npos) return name;

    std::string path_list = "/usr/local/bin:/usr/bin:/bin";
    if (auto it = cmd.env.find("PATH"); it != cmd.env.end() && it->second) {
        path_list = *it->second;
    } else if (const char* ours = std::getenv("PATH")) {
        path_list = ours;
    }
    int first_err = ENOENT;
    std::string_view rest = path_list;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
        int err = 0;
        if (is_executable_file(candidate, err)) return dir.empty() ? "./" + name : candidate;
        // A file we may not run is the better report than "not found" further along.
        if (err == EACCES) first_err = EACCES;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::unexpected(first_err);
}

// What the child reports through the close-on-exec pipe when it cannot reach exec.
enum class Step : int { Exec, Chdir, Setsid, Setpgid, ControllingTty, Dup, ParentDeath };
struct Failure {
    Step step;
    int err;
};

struct Plan {
    std::string path;
    CStrings argv, envp;
    std::string cwd;
    int stdio[3] = {-1, -1, -1}; // descriptor for 0, 1, 2 in the child; -1 leaves ours
    int tty = -1;
    bool new_group = false;
    pid_t join_group = -1;
    bool new_session = false;
    bool set_nice = false;
    int nice = 0;
    static constexpr int MAX_PASS = 8;
    int pass[MAX_PASS] = {};
    int pass_count = 0;
    int report = -1; // write end of the failure pipe
    int death_signal = 0; // asked of the kernel for when we end; 0 for none
    pid_t parent = -1;
};

// The raw call: a sanitizer's _exit would run its leak check in our borrowed memory.
[[noreturn]] CHILD_CODE void child_exit() {
#ifdef __linux__
    ::syscall(SYS_exit_group, 127);
#endif
    ::_exit(127);
}

[[noreturn]] CHILD_CODE void child_fail(int report, Step step) {
    Failure f{step, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &f, sizeof f);
    child_exit();
}

// Moves a descriptor above 2 so that placing the standard streams cannot overwrite it.
CHILD_CODE int lift(int fd, int report) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) child_fail(report, Step::Dup);
    return moved;
}

// KILL and STOP are refused, which is fine.
CHILD_CODE void reset_signal_dispositions() {
#ifdef __linux__
    // The raw call, because the C library refuses its own two real-time signals, which we may have
    // inherited as ignored. A zeroed kernel sigaction is SIG_DFL with no flags and an empty mask on
    // every layout.
    unsigned long zero[8] = {};
    for (int sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, zero, nullptr, 8);
#else
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
#endif
}

// Runs in the child: async-signal-safe calls only, nothing written but its own locals.
[[noreturn]] CHILD_CODE void exec_child(const Plan& p) {
    int report = p.report;
#ifdef __linux__
    if (p.death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, p.death_signal) < 0) child_fail(report, Step::ParentDeath);
        // We may have ended before the request was made: nobody would send the signal then.
        if (::getppid() != p.parent) child_exit();
    }
#endif
    // Above the standard streams and the passed descriptors' places, which the steps below fill.
    if (report < 3 + p.pass_count) {
        int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3 + Plan::MAX_PASS);
        if (moved < 0) child_exit();
        report = moved;
    }
    if (p.tty >= 0) {
        int tty = lift(p.tty, report);
        if (::setsid() < 0) child_fail(report, Step::Setsid);
        for (int target = 0; target < 3; ++target) {
            if (::dup2(tty, target) < 0) child_fail(report, Step::Dup);
        }
        if (::ioctl(0, TIOCSCTTY, 0) < 0) child_fail(report, Step::ControllingTty);
        if (tty > 2) ::close(tty);
    } else {
        if (p.new_session && ::setsid() < 0) child_fail(report, Step::Setsid);
        if (!p.new_session && p.new_group && ::setpgid(0, 0) < 0) child_fail(report, Step::Setpgid);
        if (p.join_group > 0 && ::setpgid(0, p.join_group) < 0) child_fail(report, Step::Setpgid);
        // Lifted out of the range 3.. first, so that neither the standard streams nor an earlier
        // passed descriptor overwrite one still to be placed.
        int passed_src[Plan::MAX_PASS];
        for (int i = 0; i < p.pass_count; ++i) {
            passed_src[i] = ::fcntl(p.pass[i], F_DUPFD_CLOEXEC, 3 + Plan::MAX_PASS + 2);
            if (passed_src[i] < 0) child_fail(report, Step::Dup);
        }
        int src[3];
        for (int i = 0; i < 3; ++i) src[i] = lift(p.stdio[i], report);
        for (int i = 0; i < 3; ++i) {
            if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(report, Step::Dup);
        }
        for (int i = 0; i < p.pass_count; ++i) {
            if (::dup2(passed_src[i], 3 + i) < 0) child_fail(report, Step::Dup);
        }
    }
    if (p.set_nice) ::setpriority(PRIO_PROCESS, 0, p.nice);
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) < 0) child_fail(report, Step::Chdir);

    reset_signal_dispositions();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(p.path.c_str(), p.argv.ptrs.data(), p.envp.ptrs.data());
    child_fail(report, Step::Exec);
}

#ifdef KESTRUNE_SHARED_MEMORY_CHILD
CHILD_CODE int child_entry(void* plan) { exec_child(*static_cast<const Plan*>(plan)); }

// The child runs on its own small stack in our memory, and we wait until it has exec'd or failed
// (CLONE_VFORK). A fork would copy our page tables and then fault on every page either side
// writes: that cost more than starting the program itself. Its signal handlers are its own copy,
// so resetting them leaves ours alone; every signal is blocked until then.
pid_t start_child(const Plan& plan) {
    constexpr std::size_t STACK_SIZE = 256 * 1024;
    void* stack = ::mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              const_cast<Plan*>(&plan));
    const int err = errno;
    ::munmap(stack, STACK_SIZE);
    errno = err;
    return pid;
}
#else
pid_t start_child(const Plan& plan) {
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    return pid;
}
#endif

std::atomic<bool> children_end_with_us{false};

// The kernel sends the parent-death signal when the thread that started the child ends, not the
// process: children that must end with us are all started from this one thread, which lives as
// long as the process. It holds every signal blocked, so no handler of ours runs in a child.
class Starter {
public:
    Starter() {
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        auto made = common::spawn_owned("child-starter", [this](std::stop_token stop) { serve(stop); });
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (made) thread_ = std::move(*made);
    }
    bool running() const { return thread_.joinable(); }
    // start_child on the starter's thread; errno as start_child leaves it.
    pid_t start(const Plan& plan) {
        std::lock_guard one(submit_);
        std::unique_lock lock(mu_);
        job_ = &plan;
        done_ = false;
        cv_.notify_all();
        cv_.wait(lock, [this] { return done_; });
        errno = err_;
        return pid_;
    }

private:
    void serve(std::stop_token stop) {
        std::unique_lock lock(mu_);
        while (cv_.wait(lock, stop, [this] { return job_ != nullptr; })) {
            pid_ = start_child(*job_);
            err_ = errno;
            job_ = nullptr;
            done_ = true;
            cv_.notify_all();
        }
    }
    std::mutex submit_, mu_;
    std::condition_variable_any cv_;
    const Plan* job_ = nullptr;
    bool done_ = false;
    pid_t pid_ = -1;
    int err_ = 0;
    std::jthread thread_;
};

// Never destroyed: its thread's end would end the children it started while we still run.
Starter& starter() {
    static auto* one = new Starter;
    return *one;
}

std::string failure_text(const Failure& f, const Plan& p) {
    if (f.step == Step::Chdir) return "dossier de travail " + p.cwd + " : " + common::errno_text(f.err);
    return common::errno_text(f.err);
}

// Descriptors opened for one spawn; the child's ends are closed in the parent once it has forked.
struct ChildEnds {
    UniqueFd null_dev, in, out, err;
};

std::expected<void, std::string> prepare_stdio(const Spec& cmd, Plan& plan, ChildEnds& ends, UniqueFd& in_parent,
                                               UniqueFd& out_parent, UniqueFd& err_parent) {
    if (cmd.controlling_tty >= 0) {
        plan.tty = cmd.controlling_tty;
        return {};
    }
    const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
    UniqueFd* child_side[3] = {&ends.in, &ends.out, &ends.err};
    UniqueFd* parent_side[3] = {&in_parent, &out_parent, &err_parent};
    for (int i = 0; i < 3; ++i) {
        switch (modes[i]) {
        case Stdio::Inherit:
            break;
        case Stdio::Null:
            if (!ends.null_dev) {
                ends.null_dev.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!ends.null_dev) return std::unexpected("/dev/null : " + common::errno_text(errno));
            }
            plan.stdio[i] = ends.null_dev.get();
            break;
        case Stdio::Pipe: {
            int fds[2];
            if (!make_pipe(fds)) return std::unexpected("pipe : " + common::errno_text(errno));
            // stdin: the child reads fds[0]; stdout/stderr: the child writes fds[1].
            int mine = i == 0 ? fds[1] : fds[0];
            int theirs = i == 0 ? fds[0] : fds[1];
            parent_side[i]->reset(mine);
            child_side[i]->reset(theirs);
            plan.stdio[i] = theirs;
            break;
        }
        }
    }
    return {};
}

} // namespace

// ---- Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), own_group_(o.own_group_), tty_session_(o.tty_session_),
      tree_mark_(std::move(o.tree_mark_)), start_(o.start_), noted_(std::exchange(o.noted_, false)), in_(std::move(o.in_)), out_(std::move(o.out_)), err_(std::move(o.err_)),
      mu_(std::move(o.mu_)), status_(std::exchange(o.status_, std::nullopt)), signal_(o.signal_),
      guard_(std::move(o.guard_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child gone(std::move(*this)); // the child we held is reaped or adopted as it leaves
        pid_ = std::exchange(o.pid_, -1);
        own_group_ = o.own_group_;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        mu_ = std::move(o.mu_);
        status_ = std::exchange(o.status_, std::nullopt);
        signal_ = o.signal_;
        guard_ = std::move(o.guard_);
        tty_session_ = o.tty_session_;
        tree_mark_ = std::move(o.tree_mark_);
        start_ = o.start_;
        noted_ = std::exchange(o.noted_, false);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && mu_) {
        std::lock_guard lock(*mu_);
        if (!reap_locked(false)) adopt_orphan(pid_);
    }
    sweep_orphans();
}

std::optional<int> Child::reap_locked(bool block) const {
    if (status_ || pid_ <= 0) return status_;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = decode_status(raw);
        signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    } else if (r < 0 && errno == ECHILD) {
        status_ = -1; // reaped behind our back: the pid is no longer ours to signal
    }
    if (status_) reaped_locked();
    return status_;
}

void Child::reaped_locked() const {
    end_guard_locked();
    if (noted_) detail::forget(pid_);
    noted_ = false;
}

// The child ended by itself: what it left in its group stays as before, only the guard goes.
void Child::end_guard_locked() const {
    if (!guard_) return;
    (void)guard_->kill(SIGKILL);
    guard_.reset();
}

std::optional<int> Child::try_wait() {
    if (pid_ <= 0 || !mu_) return std::nullopt;
    std::lock_guard lock(*mu_);
    return reap_locked(false);
}

bool Child::exited() const {
    if (pid_ <= 0 || !mu_) return false;
    std::lock_guard lock(*mu_);
    return reap_locked(false).has_value();
}

// Blocks without holding the mutex (so kill stays possible meanwhile) until the child has ended,
// then reaps it under the mutex. The pid cannot be reused before that reap, which only we do.
std::optional<int> Child::wait_until(Deadline deadline) {
    if (pid_ <= 0 || !mu_) return std::nullopt;
    while (true) {
        if (auto s = try_wait()) return s;
        if (passed(deadline)) return std::nullopt;
#ifdef __linux__
        UniqueFd pidfd;
        {
            std::lock_guard lock(*mu_);
            if (status_) return status_;
            pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        }
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            int r = ::poll(&p, 1, poll_timeout(deadline));
            if (r == 0) return try_wait();
            if (r > 0 || errno == EINTR) continue; // ended (or interrupted): the next try_wait tells
        }
#endif
        if (!deadline) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR) {
                std::lock_guard lock(*mu_);
                return reap_locked(false);
            }
            continue;
        }
        // Without pidfd and with a deadline: short naps, bounded by the deadline.
        auto nap = std::min<SteadyClock::duration>(std::chrono::milliseconds(5), *deadline - SteadyClock::now());
        if (nap > SteadyClock::duration::zero()) std::this_thread::sleep_for(nap);
    }
}

int Child::wait() { return wait_until(std::nullopt).value_or(-1); }

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) { return wait_until(deadline_after(limit)); }

UniqueFd Child::handle() const {
    if (pid_ <= 0 || !mu_) return {};
    std::lock_guard lock(*mu_);
    if (status_) return {};
#ifdef __linux__
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#else
    return {};
#endif
}

int Child::kill(int sig) {
    if (pid_ <= 0 || !mu_) return -1;
    std::lock_guard lock(*mu_);
    if (reap_locked(false)) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid_, sig);
}

int Child::kill_group(int sig) {
    if (pid_ <= 0 || !mu_) return -1;
    std::lock_guard lock(*mu_);
    // Not reaped yet: the child is alive or a zombie, so its pid (and group id) is still ours.
    if (reap_locked(false)) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(own_group_ ? -pid_ : pid_, sig);
}

// True once the child has ended, without reaping it: a zombie still holds its pid and group id.
bool Child::ended_unreaped_locked() const {
    if (status_) return true;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid_;
}

int Child::end_group(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || !mu_) return -1;
    const Deadline deadline = deadline_after(grace);
    for (;;) {
        {
            std::unique_lock lock(*mu_);
            if (status_) {
                // Reaped already: its group id is no longer ours, but its tree's mark still is.
                lock.unlock();
                if (!tree_mark_.empty()) end_marked(tree_mark_, start_);
                return *status_;
            }
            if (ended_unreaped_locked() || passed(deadline)) {
                ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
                // Before the reap, while the session's id is still this one's.
                if (tty_session_) hang_up_session(pid_);
                break;
            }
        }
#ifdef __linux__
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, poll_timeout(deadline));
            continue;
        }
#endif
        auto nap = std::min<SteadyClock::duration>(std::chrono::milliseconds(5), *deadline - SteadyClock::now());
        if (nap > SteadyClock::duration::zero()) std::this_thread::sleep_for(nap);
    }
    if (!tree_mark_.empty()) end_marked(tree_mark_, start_);
    return wait();
}

// ---- spawn

namespace {

// A shell in the child's group whose stdin only we hold: at its end of file, which our end brings
// however it comes, it ends the group, grandchildren included (SIGTERM, then SIGKILL a second
// later). The kernel's signal reaches only the child itself.
std::unique_ptr<Child> start_group_guard(pid_t group) {
    Spec guard{.program = "/bin/sh",
               .args = {"-c", "trap '' TERM; read _; kill -TERM 0; sleep 1; kill -KILL 0"},
               .clear_env = true,
               .in = Stdio::Pipe,
               .out = Stdio::Null,
               .err = Stdio::Null,
               .outlive_us = true};
    auto started = spawn_joining(guard, group);
    if (!started) return nullptr;
    return std::make_unique<Child>(std::move(*started));
}

} // namespace

std::expected<Child, std::string> spawn(const Spec& cmd) { return spawn_joining(cmd, -1); }

std::expected<Child, std::string> spawn_joining(const Spec& cmd, pid_t group) {
    sweep_orphans();

    Plan plan;
    auto path = resolve_program(cmd);
    if (!path) return std::unexpected(common::errno_text(path.error()));
    plan.path = std::move(*path);
    plan.argv.storage.push_back(cmd.program);
    plan.argv.storage.insert(plan.argv.storage.end(), cmd.args.begin(), cmd.args.end());
    plan.argv.finish();
    // A child leading a group or session of its own is noted for a later run, and marked so that
    // what it starts can be told from a stranger's once its pid is handed out again.
    const bool own_group = cmd.new_process_group || cmd.controlling_tty >= 0 || cmd.new_session;
    const bool noted = own_group && !cmd.outlive_us;
    const std::string tree = cmd.whole_tree && !cmd.outlive_us ? detail::new_tree_mark() : std::string();
    plan.envp = build_env(cmd, noted ? detail::run_mark() : std::string_view(), tree);
    plan.envp.finish();
    if (cmd.cwd) plan.cwd = cmd.cwd->string();
    plan.new_group = cmd.new_process_group;
    plan.join_group = cmd.controlling_tty < 0 && !cmd.new_session && !cmd.new_process_group ? group : -1;
    plan.new_session = cmd.new_session && cmd.controlling_tty < 0;
    if (cmd.nice) {
        plan.set_nice = true;
        plan.nice = *cmd.nice;
    }
    if (cmd.pass_fds.size() > static_cast<std::size_t>(Plan::MAX_PASS)) return std::unexpected(common::errno_text(EINVAL));
    for (int fd : cmd.pass_fds) plan.pass[plan.pass_count++] = fd;

    Child child;
    ChildEnds ends;
    if (auto ok = prepare_stdio(cmd, plan, ends, child.in_, child.out_, child.err_); !ok)
        return std::unexpected(ok.error());

    int report_fds[2];
    if (!make_pipe(report_fds)) return std::unexpected("pipe : " + common::errno_text(errno));
    UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);
    plan.report = report_write.get();

    pid_t pid = -1;
    int start_err = 0;
    const bool ends_with_us = children_end_with_us.load() && !cmd.outlive_us;
    const bool guarded = ends_with_us && cmd.new_process_group && plan.tty < 0 && !plan.new_session;
#ifdef __linux__
    if (ends_with_us && starter().running()) {
        // A guarded child may leave cleanly (a CLI ends the shells it started in sessions of
        // their own): its guard kills the group a second later. A terminal's shell gets the
        // hangup of a closing terminal from the kernel, as our end closes the terminal, and
        // passes it on to its jobs: a SIGKILL would leave them running, and a second hangup can
        // cut its passing on short. Any other goes at once.
        plan.death_signal = guarded ? SIGTERM : plan.tty >= 0 ? 0 : SIGKILL;
        plan.parent = ::getpid();
        pid = starter().start(plan);
        start_err = errno;
    } else
#endif
    {
        // No handler of ours may run in the child before its dispositions are reset.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid = start_child(plan);
        start_err = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (pid < 0) return std::unexpected("fork : " + common::errno_text(start_err));

    // Both sides set the group, so it exists whichever runs first (a late EACCES means the child
    // already did it and exec'd). A session leader already has its own group.
    if (cmd.new_process_group && plan.tty < 0 && !plan.new_session) ::setpgid(pid, pid);
    if (plan.join_group > 0) ::setpgid(pid, plan.join_group);
    child.pid_ = pid;
    child.own_group_ = own_group;
    child.tty_session_ = plan.tty >= 0;
    if (!tree.empty()) {
        const auto stat = proc_stat(pid);
        child.start_ = stat ? stat->start : 0;
        child.tree_mark_ = tree;
    }

    report_write.reset();
    ends = ChildEnds{};
    Failure failure{};
    ssize_t n;
    do {
        n = ::read(report_read.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        child.wait();
        return std::unexpected(failure_text(failure, plan));
    }
    if (guarded) child.guard_ = start_group_guard(pid);
    if (noted) {
        detail::note(pid, child.tty_session_ ? detail::NoteKind::session : !tree.empty() ? detail::NoteKind::tree : detail::NoteKind::group,
                     tree);
        child.noted_ = true;
    }
    return child;
}

bool end_children_with_us() {
    children_end_with_us = true;
#ifdef __linux__
    return starter().running();
#else
    return false; // only the groups' guards watch for our end here
#endif
}

bool end_with_parent() {
#ifdef __linux__
    const pid_t parent = ::getppid();
    if (parent == 1) return false; // it is gone already
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    return ::getppid() == parent;
#else
    return false;
#endif
}

// ---- run

ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
#ifdef __linux__
    // Block SIGPIPE for this thread and swallow the one our own write raised, if any.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        timespec zero{};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
#else
#ifdef F_SETNOSIGPIPE
    ::fcntl(fd, F_SETNOSIGPIPE, 1);
#endif
    return ::write(fd, data, size);
#endif
}

namespace {

void append_bounded(std::string& to, const char* data, std::size_t n, std::size_t max_bytes) {
    if (to.size() >= max_bytes) return;
    to.append(data, std::min(n, max_bytes - to.size()));
}

// Feeds stdin and drains stdout and stderr together so that no pipe fills while we wait on
// another. False when the deadline came first.
bool pump(Child& child, std::string_view input, std::size_t max_bytes, Deadline deadline, Output& result) {
    UniqueFd& in = child.stdin_pipe();
    UniqueFd* readers[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
    std::string* sinks[2] = {&result.out, &result.err};
    if (in && input.empty()) in.reset();
    if (in) set_nonblocking(in.get());
    for (auto* r : readers)
        if (*r) set_nonblocking(r->get());

    std::size_t written = 0;
    char buf[64 * 1024];
    while (in || *readers[0] || *readers[1]) {
        if (passed(deadline)) return false;
        pollfd fds[3];
        int count = 0;
        int in_slot = -1, reader_slot[2] = {-1, -1};
        if (in) {
            in_slot = count;
            fds[count++] = {in.get(), POLLOUT, 0};
        }
        for (int i = 0; i < 2; ++i) {
            if (*readers[i]) {
                reader_slot[i] = count;
                fds[count++] = {readers[i]->get(), POLLIN, 0};
            }
        }
        int r = ::poll(fds, static_cast<nfds_t>(count), poll_timeout(deadline));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;

        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            ssize_t n = write_no_sigpipe(in.get(), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // EPIPE: the child stopped reading; what it did not take is not ours to force on it.
            bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
            if (failed || written == input.size()) in.reset();
        }
        for (int i = 0; i < 2; ++i) {
            if (reader_slot[i] < 0 || fds[reader_slot[i]].revents == 0) continue;
            ssize_t n = ::read(readers[i]->get(), buf, sizeof buf);
            if (n > 0) {
                append_bounded(*sinks[i], buf, static_cast<std::size_t>(n), max_bytes);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                readers[i]->reset();
            }
        }
    }
    return true;
}

} // namespace

std::expected<Output, std::string> run(Spec cmd, std::chrono::milliseconds limit, std::string_view input,
                                       std::size_t max_bytes, std::stop_token cancel) {
    if (!input.empty()) cmd.in = Stdio::Pipe;
    Deadline deadline = deadline_after(limit);
    auto child = spawn(cmd);
    if (!child) return std::unexpected(child.error());
    // The cancelling thread ends the child itself (kill is safe beside a wait); its pipes close
    // and the waits below end with it.
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
    if (cancel.stop_possible())
        on_cancel.emplace(cancel, [&ended = *child] {
            ended.kill_group(SIGKILL);
            ended.kill(SIGKILL);
        });

    Output result;
    std::optional<int> status;
    if (pump(*child, input, max_bytes, deadline, result)) {
        if (!deadline) {
            status = child->wait();
        } else {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
        }
    }
    if (!status) {
        child->kill_group(SIGKILL);
        child->kill(SIGKILL); // whatever became of its group, the child itself goes
        child->wait();
        result.timed_out = true;
        result.status = -1;
    } else {
        result.status = *status;
        result.signal = child->term_signal();
    }
    result.cancelled = cancel.stop_requested();
    return result;
}

} // namespace common::process
