#pragma once
// The daemon's four timer threads: the quota guard's passes, the one-time check of its first
// evaluation, the approval sweeper and the team cards' deadlines. Each holds the daemon weakly,
// strongly only for one pass, and ends once the daemon is gone.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "api/daemon.hpp"

namespace dudove::api {

struct TimerWake {
    // False when the daemon went away during the wait.
    bool sleep(std::chrono::milliseconds d);
    void stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

std::shared_ptr<TimerWake> start_timers(const std::shared_ptr<Daemon>& daemon, const Timing& timing);

// One pass, guarded: whatever escapes is logged at ERROR with `panic_text` and swallowed.
void guarded_pass(std::string_view panic_text, const std::function<void()>& pass);

// Sleeps `first`, then runs `pass` and sleeps `period` while the daemon lives; once only when
// `period` is zero.
void timer_loop(const std::weak_ptr<Daemon>& weak, const std::shared_ptr<TimerWake>& wake,
                std::chrono::milliseconds first, std::chrono::milliseconds period,
                const std::function<void(Daemon&)>& pass);

} // namespace dudove::api
