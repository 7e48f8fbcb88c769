/*
 * Runs callbacks at given times on one thread, started by the first call to at. due_ is ordered by
 * time and shared under mu_ with the callers; changes_ counts edits to it, so a waiting thread
 * notices that its deadline may be outdated. Callbacks run one after another, so a slow one delays
 * those behind it.
 */
#include "common/timer.hpp"

#include <system_error>

#include "common/log.hpp"
#include "common/thread.hpp"

namespace common {

Timer::Timer(std::string name) : name_(std::move(name)) {}

Timer::~Timer() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

Timer::Id Timer::at(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
        // The new thread blocks on mu_ until this call has added its entry. An id of 0 reports
        // that no thread could be made.
        auto started = spawn_owned(name_, [this](std::stop_token stop) { run(stop); });
        if (!started) {
            log::error("minuteur non lancé", {{"thread", name_}, {"error", started.error()}});
            return 0;
        }
        thread_ = std::move(*started);
    }
    Id id = next_++;
    due_.emplace(when, std::pair{id, std::move(fn)});
    ++changes_;
    cv_.notify_all();
    return id;
}

bool Timer::cancel(Id id) {
    std::lock_guard lock(mu_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (it->second.first == id) {
            due_.erase(it);
            ++changes_;
            cv_.notify_all();
            return true;
        }
    }
    // Also the answer once run has taken the callback out, even if it is still running.
    return false;
}

void Timer::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (due_.empty()) {
            cv_.wait(lock, stop, [&] { return !due_.empty(); });
            continue;
        }
        auto first = due_.begin();
        if (Clock::now() < first->first) {
            // Woken early by a sooner deadline, a cancel or the stop: look again. The deadline is
            // copied: a cancel during the wait frees the entry it belongs to.
            const std::uint64_t seen = changes_;
            const Clock::time_point deadline = first->first;
            cv_.wait_until(lock, stop, deadline, [&] { return changes_ != seen; });
            continue;
        }
        // Taken out before unlocking, so a cancel can no longer find it. The lock is released
        // during the call so that fn may itself use at or cancel.
        auto fn = std::move(first->second.second);
        due_.erase(first);
        lock.unlock();
        run_guarded(name_, fn);
        lock.lock();
    }
}

Timer& Timer::shared() {
    static Timer timer("timer");
    return timer;
}

} // namespace common
