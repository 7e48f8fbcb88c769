/*
 * Runs short prompts through a command-line program, one child process per call, with a time
 * limit, and queues them so that a single worker makes one call at a time. `submit` hands a job to
 * the worker, which lets the runner start the child through `run_command` and passes the result to
 * the job's callback. Repeated timeouts or one other failure turn the queue off for the rest of
 * the launch. At exit, `shutdown` closes the global queue, answers the waiting jobs, and kills the
 * child still recorded as in flight.
 */
#include "base/ai_oneshot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/claude_bin.hpp"
#include "base/log.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace app::ai_oneshot {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view TARGET = "kestrune::ai_oneshot";
// Limits what is kept of each output stream, in bytes; the failure text below is limited in
// characters.
constexpr std::size_t KEEP_BYTES = 4096;
constexpr std::size_t FAILURE_CHARS = 160;

// The child most recently started, which leads its own group. Held while it is signalled or
// reaped, so that a kill never reaches a reaped pid.
std::mutex inflight_mu;
std::optional<pid_t> inflight;

// The caller holds `inflight_mu`. The comparison matters because a later call may have put its own
// child in the slot, which must stay there.
void clear_inflight(pid_t pid) {
    if (inflight == pid) inflight.reset();
}

// Turns each run of white space into one space and drops it at both ends, so that the text fits
// one log line: " a \n\n b " gives "a b". The cut counts whole characters and so never splits one.
std::string collapse(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    bool blank = false;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out.push_back(' ');
        blank = false;
        out.append(text.substr(at, pos - at));
    }
    return std::string(common::text::take_scalars(out, FAILURE_CHARS));
}

// Reads until the pipe is empty for now. At end of file or on an error it closes the descriptor,
// which is how the polling loops learn to leave it out. The descriptor must be nonblocking, or the
// last read would wait.
void read_some(common::UniqueFd& fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            fd.reset();
            return;
        }
        // Bytes past the limit are read and dropped, because a child facing a full pipe would
        // stop. With 4000 bytes kept and 500 read, 96 are added.
        if (into.size() < KEEP_BYTES) into.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), KEEP_BYTES - into.size()));
    }
}

void nonblocking(const common::UniqueFd& fd) {
    if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

} // namespace

// Feeds `input` to the child, collects its output and waits for its exit, all in one poll loop on
// the calling thread. Exit code 0 gives the kept part of stdout, at most 4096 bytes; anything else
// is an error.
RunResult run_command(common::process::Spec cmd, std::string_view input, std::chrono::milliseconds limit,
                      std::stop_token stop) {
    cmd.in = cmd.out = cmd.err = common::process::Stdio::Pipe;
    // A group of its own lets a signal to -pid reach the processes the child started, without
    // touching the app.
    cmd.new_process_group = true;
    auto spawned = common::process::spawn(cmd);
    if (!spawned) return std::unexpected(RunError::unavailable("spawn: " + spawned.error()));
    common::process::Child child = std::move(*spawned);
    const pid_t pid = child.pid();
    {
        std::lock_guard lock(inflight_mu);
        // There is one slot: a second call running at the same time replaces the first in it.
        inflight = pid;
    }
    auto kill_and_reap = [&] {
        // Held across kill and wait, so that no other thread can signal the number between the
        // reaping and the clearing of the slot.
        std::lock_guard lock(inflight_mu);
        ::kill(-pid, SIGKILL);
        child.kill(SIGKILL);
        child.wait();
        clear_inflight(pid);
    };
    // Runs here at once when the stop came first; the child signals nothing once reaped.
    std::stop_callback on_stop(stop, [&child] { child.kill_group(SIGKILL); });
    // A pidfd becomes readable when the process exits, so one poll can wait for the exit and the
    // pipes together.
    common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const std::string why = common::errno_text(errno);
        kill_and_reap();
        return std::unexpected(RunError::unavailable("wait: " + why));
    }
    common::UniqueFd& in = child.stdin_pipe();
    common::UniqueFd& out = child.stdout_pipe();
    common::UniqueFd& err = child.stderr_pipe();
    nonblocking(in);
    nonblocking(out);
    nonblocking(err);
    std::string out_text, err_text;
    std::size_t written = 0;
    // Closing stdin at once gives the child its end of file; with nothing to write, the loop would
    // never get to close it.
    if (input.empty()) in.reset();

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    bool exited = false;
    auto left = [](std::chrono::steady_clock::time_point until) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        // The cast cuts fractions off, so one is added to avoid spinning with a zero timeout: 0.4
        // ms left gives 1. A time already past gives 0.
        return static_cast<int>(std::max<long long>(0, std::min<long long>(ms + 1, INT32_MAX)));
    };
    // Until the child exits or the limit passes.
    while (!exited) {
        pollfd fds[4];
        nfds_t n = 0;
        const int pid_at = static_cast<int>(n);
        fds[n++] = {pidfd.get(), POLLIN, 0};
        // Closed pipes are left out of the array, so positions shift from turn to turn; -1 marks a
        // pipe that is not polled.
        const int in_at = in ? static_cast<int>(n) : -1;
        if (in) fds[n++] = {in.get(), POLLOUT, 0};
        const int out_at = out ? static_cast<int>(n) : -1;
        if (out) fds[n++] = {out.get(), POLLIN, 0};
        const int err_at = err ? static_cast<int>(n) : -1;
        if (err) fds[n++] = {err.get(), POLLIN, 0};
        // Checked on every turn, not only when poll runs out, because a child that keeps writing
        // would make poll return early each time.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap();
            return std::unexpected(RunError::timeout());
        }
        const int ready = ::poll(fds, n, left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            const std::string why = common::errno_text(errno);
            kill_and_reap();
            return std::unexpected(RunError::unavailable("wait: " + why));
        }
        if (in_at >= 0 && fds[in_at].revents) {
            // A pipe may take only part of the input, so `written` remembers where to go on. A
            // failed write closes stdin but does not fail the call: the child may finish without
            // reading everything, and its exit code decides.
            const ssize_t w = common::process::write_no_sigpipe(in.get(), input.data() + written, input.size() - written);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                log::debug(TARGET, "stdin write stopped", {{"error", common::errno_text(errno)}});
                in.reset();
            } else if (w > 0) {
                written += static_cast<std::size_t>(w);
                // The child learns from the closed pipe that the input is complete.
                if (written == input.size()) in.reset();
            }
        }
        if (out_at >= 0 && fds[out_at].revents) read_some(out, out_text);
        if (err_at >= 0 && fds[err_at].revents) read_some(err, err_text);
        // Looked at after the pipes, so output that is ready in the same turn is read first.
        if (fds[pid_at].revents) exited = true;
    }
    in.reset();
    // The child is gone; what it started may still hold its pipes.
    const auto drain_until = [&](std::chrono::steady_clock::time_point until) {
        while (out || err) {
            pollfd fds[2];
            nfds_t n = 0;
            const int out_at = out ? static_cast<int>(n) : -1;
            if (out) fds[n++] = {out.get(), POLLIN, 0};
            const int err_at = err ? static_cast<int>(n) : -1;
            if (err) fds[n++] = {err.get(), POLLIN, 0};
            if (std::chrono::steady_clock::now() >= until) return false;
            const int ready = ::poll(fds, n, left(until));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return ready == 0 ? false : true;
            if (out_at >= 0 && fds[out_at].revents) read_some(out, out_text);
            if (err_at >= 0 && fds[err_at].revents) read_some(err, err_text);
        }
        return true;
    };
    if (!drain_until(std::chrono::steady_clock::now() + 2s)) {
        log::warn(TARGET, "output pipe still held after exit: killing the group", {{"pid", pid}});
        {
            std::lock_guard lock(inflight_mu);
            ::kill(-pid, SIGKILL); // the leader is not reaped yet: its group id is still ours
        }
        // The killed processes need a moment to let go of the pipes. The result is not needed,
        // since the call goes on with what it has.
        drain_until(std::chrono::steady_clock::now() + 300ms);
    }
    siginfo_t info{};
    int code = -1;
    // WNOWAIT reads the status without reaping, so the pid stays reserved until the wait under the
    // lock. A child ended by a signal leaves the code at -1.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOWAIT) == 0 &&
        info.si_code == CLD_EXITED)
        code = info.si_status;
    {
        std::lock_guard lock(inflight_mu);
        child.wait();
        clear_inflight(pid);
    }
    if (code == 0) return common::text::utf8_lossy(out_text);
    // Stderr is preferred, and stdout stands in when stderr is empty. Code 1 with "bad\n flag" on
    // stderr reads "exited 1: bad flag".
    const std::string said = common::text::utf8_lossy(err_text.empty() ? out_text : err_text);
    return std::unexpected(RunError::unavailable(fmt::format("exited {}: {}", code, collapse(said))));
}

// Only signals and empties the slot. Reaping stays with the `run_command` that started the child,
// whose loop wakes up on the exit.
void kill_inflight() {
    std::lock_guard lock(inflight_mu);
    if (!inflight) return;
    const pid_t pid = *inflight;
    inflight.reset();
    log::info(TARGET, "exit: killing in-flight one-shot call", {{"pid", pid}});
    ::kill(-pid, SIGKILL);
}

// Prefers one fixed folder per user, such as kestrune-oneshot-1000 for uid 1000, and makes a fresh
// one with a random ending if that folder fails a check.
std::expected<fs::path, std::string> choose_cwd(const fs::path& base) {
    const fs::path dir = base / fmt::format("kestrune-oneshot-{}", ::getuid());
    std::error_code ec;
    fs::create_directories(base, ec);
    // An existing folder is the normal case after an earlier call; the checks below apply to it
    // just the same.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        log::warn(TARGET, "one-shot cwd: create failed", {{"dir", dir.native()}, {"error", common::errno_text(errno)}});
    // Ours alone: anyone else able to write there could plant a CLAUDE.md or a .claude that every
    // call would then follow.
    auto absent = [&](const char* name) {
        struct stat st {};
        // Only "no such file" counts as absent; another lstat error counts as present and leads to
        // the fresh folder.
        return ::lstat((dir / name).c_str(), &st) != 0 && errno == ENOENT;
    };
    struct stat st {};
    // lstat does not follow links, so a symlink to a directory fails the test. The mode must be
    // exactly 0700, special bits included.
    const bool clean = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
                       (st.st_mode & 07777) == 0700 && absent(".claude") && absent("CLAUDE.md");
    if (clean) return dir;
    const std::string pattern = (base / fmt::format("kestrune-oneshot-{}-XXXXXX", ::getuid())).native();
    // mkdtemp overwrites the X's in place, so it gets a copy and `pattern` stays intact for the
    // messages.
    std::string alt = pattern;
    if (!::mkdtemp(alt.data())) {
        // No folder by that name: a call run there would fail, or run where it was never meant to.
        const std::string why = common::errno_text(errno);
        log::warn(TARGET, "one-shot cwd: create failed", {{"dir", pattern}, {"error", why}});
        return std::unexpected(fmt::format("one-shot cwd: create failed: {}: {}", pattern, why));
    }
    log::warn(TARGET, "one-shot cwd not clean: per-process folder used", {{"dir", dir.native()}, {"alt", alt}});
    return fs::path(alt);
}

// Chosen on the first call and kept for the life of the process, a failure included. An unset or
// empty TMPDIR means /tmp.
const std::expected<fs::path, std::string>& oneshot_cwd() {
    static const std::expected<fs::path, std::string> cwd = [] {
        const char* tmp = std::getenv("TMPDIR");
        return choose_cwd(tmp && *tmp ? fs::path(tmp) : fs::path("/tmp"));
    }();
    return cwd;
}

// The prompt is not among the arguments: it goes to the program's stdin.
std::vector<std::string> claude_args() {
    return {"--print", "--model", "haiku", "--output-format", "text", "--no-session-persistence", "--strict-mcp-config",
            "--disable-slash-commands", "--settings", R"({"disableAllHooks":true})", "--tools", ""};
}

RunResult ClaudeCliRunner::run(std::string_view prompt, std::chrono::milliseconds limit, std::stop_token stop) {
    auto program = claude_bin::resolve_opt();
    if (!program) return std::unexpected(RunError::unavailable("claude CLI not found"));
    const auto& cwd = oneshot_cwd();
    if (!cwd) return std::unexpected(RunError::unavailable(cwd.error()));
    common::process::Spec cmd{.program = program->native(), .args = claude_args(), .cwd = *cwd};
    cmd.env["CLAUDE_CODE_DISABLE_CLAUDE_MDS"] = "1";
    return run_command(std::move(cmd), prompt, limit, std::move(stop));
}

// Looks the program up anew each time, so an answer of "not found" can change during a launch.
std::optional<std::string> ClaudeCliRunner::unready() const {
    if (!claude_bin::resolve_opt()) return std::string("claude CLI not found");
    return std::nullopt;
}

OneShotQueue::OneShotQueue(std::shared_ptr<OneShotRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
    auto worker = common::spawn_owned("kestrune-ai-oneshot", [this](std::stop_token stop) { work(stop); });
    // The queue object stays usable without a worker: `submit` then refuses every job.
    if (!worker) {
        log::error(TARGET, "worker thread failed to start: AI calls disabled", {{"error", worker.error()}});
        unavailable_ = true;
        return;
    }
    worker_ = std::move(*worker);
}

OneShotQueue::~OneShotQueue() { close(); }

// Marks the queue closed, stops the running call, answers the waiting jobs and joins the worker. A
// later call finds an empty queue and nothing to join. Because of the join it must not be called
// from a callback that the worker runs.
void OneShotQueue::close() {
    std::deque<Job> left;
    {
        std::lock_guard lock(queue_mu_);
        closed_ = true;
        // Taken out under the same lock that sets `closed_`, so a job is either in `left` or
        // refused by `submit`.
        left.swap(queue_);
    }
    queue_cv_.notify_all();
    // The stop request reaches the running call's stop callback, which kills the child; the join
    // below need not wait for the time limit.
    worker_.request_stop();
    // Nothing runs them any more: their callers still get their one answer, now.
    for (auto& job : left) {
        common::run_guarded("kestrune-ai-oneshot", [&] { job.done(std::unexpected(RunError::unavailable("runner unavailable this launch"))); });
        std::lock_guard lock(pending_mu_);
        pending_.erase(job.key);
    }
    if (worker_.joinable()) worker_.join();
}

// True means that `done` will be called once, on the worker thread or on the one that closes the
// queue. False means that it will not be called at all.
bool OneShotQueue::submit(std::string key, std::string prompt, Done done) {
    if (unavailable_) {
        log::debug(TARGET, "not queued: runner unavailable this launch", {{"key", key}});
        return false;
    }
    // Not turned off for the launch: the program may be installed later.
    if (auto why = runner_->unready()) {
        log::debug(TARGET, "not queued: runner cannot run now", {{"key", key}, {"why", *why}});
        return false;
    }
    std::size_t depth;
    {
        std::lock_guard lock(pending_mu_);
        // The key is reserved before the job is queued, so of two threads submitting the same key
        // only one gets through. It stays reserved while the call runs.
        if (!pending_.insert(key).second) {
            log::debug(TARGET, "not queued: already pending", {{"key", key}});
            return false;
        }
        depth = pending_.size();
    }
    {
        std::lock_guard lock(queue_mu_);
        if (!closed_ && worker_.joinable()) {
            queue_.push_back(Job{key, std::move(prompt), std::chrono::steady_clock::now(), std::move(done)});
            queue_cv_.notify_one();
            log::debug(TARGET, "queued", {{"key", key}, {"depth", depth}});
            return true;
        }
    }
    {
        std::lock_guard lock(pending_mu_);
        // The job was not queued, so nobody else would release its key.
        pending_.erase(key);
    }
    log::warn(TARGET, "not queued: worker gone", {{"key", key}});
    return false;
}

bool OneShotQueue::is_pending(std::string_view key) const {
    std::lock_guard lock(pending_mu_);
    return pending_.contains(key);
}

// Takes jobs in the order of submission. The loop ends through `closed_`; the stop token serves to
// end the call that is running.
void OneShotQueue::work(std::stop_token stop) {
    unsigned consecutive = 0;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queue_mu_);
            queue_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (closed_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job.submitted).count();
        // Stands if the guarded call ends without assigning a result, and is then handled as a
        // failure.
        RunResult result = std::unexpected(RunError::unavailable("call failed"));
        // Jobs queued before the runner was turned off still come through here and get an answer
        // without a call.
        if (unavailable_) {
            log::debug(TARGET, "skipped: runner unavailable this launch", {{"key", job.key}});
            result = std::unexpected(RunError::unavailable("runner unavailable this launch"));
        } else {
            log::info(TARGET, "call start", {{"key", job.key}, {"prompt_bytes", job.prompt.size()}, {"waited_ms", waited_ms}});
            const auto t0 = std::chrono::steady_clock::now();
            common::run_guarded("kestrune-ai-oneshot", [&] { result = runner_->run(job.prompt, timeout_, stop); });
            const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            if (stop.stop_requested()) {
                // Killed for the exit: what the call said is no answer, and no reason to turn AI off.
                log::info(TARGET, "call stopped: the queue is closing", {{"key", job.key}, {"elapsed_ms", elapsed_ms}});
                result = std::unexpected(RunError::unavailable("runner unavailable this launch"));
            } else if (!result && result.error().kind == RunError::Kind::Timeout) {
                ++consecutive;
                log::warn(TARGET, "call timed out", {{"key", job.key}, {"elapsed_ms", elapsed_ms}, {"consecutive", consecutive}});
                // The third timeout in a row turns the calls off. A success in between sets the
                // count back to 0, so two timeouts, a success and two more do not.
                if (consecutive > 2) {
                    unavailable_ = true;
                    log::warn(TARGET, "too many timeouts: no more AI calls this launch");
                }
            } else if (!result) {
                unavailable_ = true;
                log::warn(TARGET, "call failed: no more AI calls this launch", {{"key", job.key}, {"why", result.error().text}});
            } else {
                consecutive = 0;
                log::info(TARGET, "call done",
                          {{"key", job.key}, {"elapsed_ms", elapsed_ms}, {"out_chars", common::text::scalar_count(*result)}});
            }
        }
        // Runs with no lock held, so the callback may submit other jobs. Its own key is released
        // only afterwards, and submitting that one again from inside is refused.
        common::run_guarded("kestrune-ai-oneshot", [&] { job.done(std::move(result)); });
        std::lock_guard lock(pending_mu_);
        pending_.erase(job.key);
    }
}

namespace {
// Guards both the pointer and the flag below.
std::mutex global_mu;
std::unique_ptr<OneShotQueue> global_queue;
bool global_shut = false;
} // namespace

// Creates the queue on first use, with 30 seconds for each call. The reference stays valid after
// `shutdown`, which closes the queue without destroying it.
OneShotQueue& global() {
    std::lock_guard lock(global_mu);
    if (!global_queue) {
        global_queue = std::make_unique<OneShotQueue>(std::make_shared<ClaudeCliRunner>(), 30s);
        // A job submitted during the exit would start a child nobody stops.
        if (global_shut) global_queue->close();
    }
    return *global_queue;
}

void shutdown() {
    OneShotQueue* queue;
    {
        std::lock_guard lock(global_mu);
        global_shut = true;
        queue = global_queue.get(); // kept: callers may still hold it, and find it closed
    }
    // Called after `global_mu` is released: closing runs callbacks and waits for the worker, and
    // either may need `global` in the meantime.
    if (queue) queue->close();
    kill_inflight(); // other callers' children (the CLI updater)
}

} // namespace app::ai_oneshot
