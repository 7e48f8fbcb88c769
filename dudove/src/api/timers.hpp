#pragma once
// The daemon's timer threads: the quota guard's passes, the one-time check of its first
// evaluation, the approval sweeper and the team cards' deadlines. The daemon owns them: its end
// stops them and waits for a pass in progress, so a pass never outlives the daemon it works on.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "api/daemon.hpp"
#include "common/thread.hpp"

namespace dudove::api {

class Timers {
public:
    // Starts the threads on `daemon`, which owns this object and so outlives them.
    Timers(Daemon& daemon, const Timing& timing);
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;
    // Stops and joins every thread.
    ~Timers() = default;

private:
    std::vector<std::jthread> threads_;
};

// One pass, guarded: whatever escapes is logged at ERROR with `panic_text` and swallowed.
void guarded_pass(std::string_view panic_text, const std::function<void()>& pass);

using common::timer_loop;

} // namespace dudove::api
