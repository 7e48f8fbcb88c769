#pragma once
// The daemon's one task scheduler: every period it looks at every agent's tasks, runs each due
// one as a one-shot pass on a thread of its own (one pass per agent at a time, kept by claims),
// skips with a notice a run more than 6 hours late, and lets an agent's tasks wait while the quota
// guard holds its subscription. The scheduler owns its thread and its pass threads: closing it
// stops the one and joins the others.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/civil_time.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"
#include "proactive/deliver.hpp"
#include "runner/ctx.hpp"
#include "store/record.hpp"
#include "tasks/owner_channel.hpp"
#include "tasks/task.hpp"

namespace dudove::scheduler {

inline constexpr std::chrono::milliseconds PASS_LIMIT{3'600'000};
inline constexpr std::size_t LEAD_COPY_CHARS = 1500;

// What a pass needs to put its run back when it meets the subscription limit.
struct Requeue {
    std::int64_t due_ms = 0;
    std::optional<std::int64_t> expected_next; // the next run its firing stored
};

class Scheduler {
public:
    using RunnerOf = proactive::deliver::RunnerOf;

    // Turns the "en cours" a stopped daemon left into "interrompue" first.
    static std::shared_ptr<Scheduler> create(std::shared_ptr<runner::Ctx> ctx,
                                             std::shared_ptr<tasks::OwnerChannel> channel, RunnerOf runner_of);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the "scheduler" thread: a pass every `period`, the first one `period` after the start
    // and after the quota guard's first evaluation (waited for at most `quota_wait`).
    void start(std::chrono::milliseconds period, std::chrono::milliseconds quota_wait);
    // Stops the thread at once and joins the passes still running; no pass starts afterwards.
    void close();

    // One pass over every agent at `now_ms`; `machine` is the machine's zone. How many task passes
    // it started.
    std::size_t tick(std::int64_t now_ms, const clock::Tz& machine);

    // (claimed, claim number); the number is 0 when the agent already has a pass.
    std::pair<bool, std::uint64_t> claim(std::string_view agent);
    // Frees the agent's slot only while that claim still owns it.
    void release(std::string_view agent, std::uint64_t number);
    // Frees the deleted agent's slot whatever claim owns it.
    void forget_agent(std::string_view agent);

    // Runs the task at once, by hand: not_found "tâche {} introuvable", invalid "tâche {} invalide :
    // {}", conflict "une tâche de {} est déjà en cours", io "tâche {} non lancée : {}".
    std::expected<void, common::Error> run_now(std::string_view task);
    // Starts the pass thread "task-{agent}" holding `claim`; on failure the claim is freed and the
    // task recorded in error.
    std::expected<void, common::Error> spawn_run(const std::string& agent, tasks::Task task, std::uint64_t claim,
                                                 std::optional<Requeue> requeue);

    // The pass itself, on its thread: records, delivers, logs.
    void run(const std::string& agent, const tasks::Task& task, const std::optional<Requeue>& requeue);
    // A result or a notice to the agent's lead (a member) or to Telegram; `failed` tells the lead's
    // path that it reports a failure.
    void deliver(std::string_view agent, tasks::Deliver deliver, std::string_view text, bool failed);

private:
    Scheduler(std::shared_ptr<runner::Ctx> ctx, std::shared_ptr<tasks::OwnerChannel> channel, RunnerOf runner_of);

    void fire(const std::string& agent, const tasks::Task& task, std::uint64_t number, std::int64_t now_ms,
              const clock::Tz& zone, std::size_t& started);
    void skip(const std::string& agent, const tasks::Task& task, std::int64_t now_ms, const clock::Tz& zone);
    clock::SharedTz owner_zone(const std::optional<std::string>& name);

    std::shared_ptr<runner::Ctx> ctx_;
    std::shared_ptr<tasks::OwnerChannel> channel_;
    RunnerOf runner_of_;

    std::mutex running_mu_;
    std::map<std::string, std::uint64_t, std::less<>> running_;
    std::atomic<std::uint64_t> next_claim_{1};

    std::mutex held_mu_;
    std::set<std::string, std::less<>> quota_held_;

    std::mutex zone_mu_;
    std::optional<std::pair<std::string, clock::SharedTz>> owner_zone_;

    common::ThreadGroup passes_;
    std::jthread thread_; // last: stopped before anything it uses goes
};

// The system text of a task pass: the agent's own block, the planned-task section and the attached
// skill when it reads.
std::string task_system(const runner::Ctx& ctx, const store::AgentConfig& agent, const tasks::Task& task);
// True for "[rien]" give or take white space, capitals and trailing "." and "!".
bool nothing_to_report(std::string_view answer);

} // namespace dudove::scheduler
