#pragma once
// Short tool-less `claude` calls one at a time, for the few words a feature wants from a model
// (a session title, a project icon): a process-wide queue, deduplicated by the caller's key, drained
// by one thread. A failed call or a third time-out in a row turns AI calls off for the launch.
// Also the bounded child runner behind those calls, which the CLI updater uses too.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/process.hpp"

namespace app::ai_oneshot {

struct RunError {
    enum class Kind { Unavailable, Timeout };
    Kind kind = Kind::Unavailable;
    std::string text; // why, for Unavailable

    static RunError unavailable(std::string why) { return {Kind::Unavailable, std::move(why)}; }
    static RunError timeout() { return {Kind::Timeout, {}}; }
    bool operator==(const RunError&) const = default;
};
using RunResult = std::expected<std::string, RunError>;

class OneShotRunner {
public:
    virtual ~OneShotRunner() = default;
    // A stop request ends the call at once (its child killed); its answer is then ignored.
    virtual RunResult run(std::string_view prompt, std::chrono::milliseconds limit, std::stop_token stop) = 0;
    // Why a call could not be made now (its program missing), or nothing: such a job is not
    // queued, so it spends none of a caller's budget.
    virtual std::optional<std::string> unready() const { return std::nullopt; }
};

// `claude --print` with haiku, no tools, no MCP, no hooks, no session saved, in the one-shot
// folder; the prompt on its standard input.
class ClaudeCliRunner final : public OneShotRunner {
public:
    RunResult run(std::string_view prompt, std::chrono::milliseconds limit, std::stop_token stop) override;
    std::optional<std::string> unready() const override;
};

// The 12 arguments of a call.
std::vector<std::string> claude_args();

class OneShotQueue {
public:
    using Done = std::move_only_function<void(RunResult)>;

    OneShotQueue(std::shared_ptr<OneShotRunner> runner, std::chrono::milliseconds timeout);
    ~OneShotQueue();
    OneShotQueue(const OneShotQueue&) = delete;
    OneShotQueue& operator=(const OneShotQueue&) = delete;

    // False (and `done` dropped uncalled) when the runner is off or cannot run now, the key is
    // pending, or the worker is gone.
    bool submit(std::string key, std::string prompt, Done done);
    bool is_pending(std::string_view key) const;
    // Off for the launch, or unable to run now.
    bool unavailable() const { return unavailable_.load() || runner_->unready().has_value(); }
    // For the exit, which must not wait for a model: no new job, the call in flight stopped (its
    // child killed), every job still waiting answered "runner unavailable this launch" at once,
    // then the worker joined. The destructor does the same.
    void close();

private:
    struct Job {
        std::string key;
        std::string prompt;
        std::chrono::steady_clock::time_point submitted;
        Done done;
    };
    void work(std::stop_token stop);

    std::shared_ptr<OneShotRunner> runner_;
    std::chrono::milliseconds timeout_;
    std::atomic<bool> unavailable_{false};
    mutable std::mutex pending_mu_;
    std::set<std::string, std::less<>> pending_;
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<Job> queue_;
    bool closed_ = false;
    std::jthread worker_;
};

// The process-wide queue (ClaudeCliRunner, 30 s), made on first use. `shutdown`, at exit, closes
// it for good (a later `global()` is closed too) and kills every other call in flight.
OneShotQueue& global();
void shutdown();

// Runs `cmd` in a process group of its own with `input` on its standard input: its standard
// output (the first 4096 bytes, lossy UTF-8) when it exits 0; Timeout after `limit` (the group
// killed); Unavailable "spawn: …", "wait: …" or "exited {code|-1}: {first 160 characters of its
// error or output, blanks collapsed}". Waits on a pidfd; once the child is gone, its pipes get 2 s
// to close before the group is killed. A stop request kills the group at once, even one made
// before the child started.
RunResult run_command(common::process::Spec cmd, std::string_view input, std::chrono::milliseconds limit,
                      std::stop_token stop = {});

// Kills the process group of the call in flight, if any.
void kill_inflight();

// The working folder of every call, chosen once: kestrune-oneshot-<uid> in the temporary folder
// when it is ours, 0700, a real folder without .claude or CLAUDE.md; else a fresh private one.
// The error, when neither can be had, fails every call.
const std::expected<std::filesystem::path, std::string>& oneshot_cwd();
// The choice itself, under `base`, for tests.
std::expected<std::filesystem::path, std::string> choose_cwd(const std::filesystem::path& base);

} // namespace app::ai_oneshot
