#pragma once
// One thread holding deadlines: work that only waits for a moment (a kill after a grace, a
// deadline) is queued here instead of sleeping on a thread of its own. Callbacks run on the
// timer's thread one after the other, so they must be short and must not wait for each other.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace common {

class Timer {
public:
    using Id = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    // The thread starts with the first deadline.
    explicit Timer(std::string name);
    // Drops what is still due and joins the thread (after a callback in progress).
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs `fn` once `when` has come; an exception it throws is logged and dropped. Returns 0
    // when the thread cannot be started (then nothing will run).
    Id at(Clock::time_point when, std::function<void()> fn);
    Id after(std::chrono::milliseconds delay, std::function<void()> fn) { return at(Clock::now() + delay, std::move(fn)); }
    // True when `id` was still waiting and will not run.
    bool cancel(Id id);

    // The process's timer ("timer").
    static Timer& shared();

private:
    void run(std::stop_token stop);

    const std::string name_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> due_;
    Id next_ = 1;
    std::uint64_t changes_ = 0; // wakes the thread for a sooner deadline
    std::jthread thread_; // last: stopped and joined before the queue goes
};

} // namespace common
