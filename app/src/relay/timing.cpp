/*
 * Every wait goes through one loop that measures time on a shifted clock: the system's readings
 * plus a shared offset. Whatever wakes a sleeper early, be it a moved offset, a stop request or
 * the exit, passes through one mutex and one condition variable, so the sleeper cannot miss it.
 */
#include "relay/timing.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace app::relay::timing {

namespace {

std::mutex mu;
std::condition_variable moved;
std::atomic<std::int64_t> offset_ms{0};
std::atomic<bool> instant{false};
std::atomic<bool> closing{false};

class Shifted final : public common::Clock {
public:
    std::int64_t now_ms() const override { return common::SystemClock::instance().now_ms() + offset_ms.load(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load());
    }
};

const common::Spawner SPAWN = [](std::string name, std::function<void(std::stop_token)> body) {
    return common::spawn_owned(std::move(name), std::move(body));
};

} // namespace

const common::Clock& clock() {
    static const Shifted shifted;
    return shifted;
}

void advance(std::chrono::milliseconds d) {
    {
        // Held while the offset changes, so a sleeper that has just computed what is left is
        // already waiting when the notification comes, instead of sleeping out its old length.
        std::lock_guard lock(mu);
        offset_ms += d.count();
    }
    moved.notify_all();
}

void set_instant(bool on) { instant = on; }

namespace {

// Waits `d` of the shifted clock unless `stopped`, looked at whenever the sleeper wakes: when the
// clock moves, at exit, at the end of the wait, and every `poll` when one is given.
bool wait(std::chrono::milliseconds d, const std::function<bool()>& stopped, std::optional<std::chrono::milliseconds> poll) {
    // Handled before the lock below, because advance locks the same mutex, which a thread cannot
    // take twice.
    if (instant) {
        if (stopped()) return false;
        advance(d);
        return true;
    }
    const auto deadline = clock().steady_now() + d;
    std::unique_lock lock(mu);
    for (;;) {
        // Asked with the mutex held, so the stop function must not call wake, advance or shutdown,
        // which lock it too.
        if (stopped()) return false;
        const auto now = clock().steady_now();
        if (now >= deadline) return true;
        // If the offset moves 45 s just after a 60 s wait begins, the deadline stands and 15 s are
        // left to sleep.
        std::chrono::steady_clock::duration left = deadline - now;
        if (poll) left = std::min<std::chrono::steady_clock::duration>(left, *poll);
        moved.wait_for(lock, left);
    }
}

} // namespace

bool sleep_for(std::chrono::milliseconds d, const std::function<bool()>& stop) {
    return wait(d, [&] { return closing.load() || (stop && stop()); }, std::chrono::milliseconds(100));
}

bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
    // The request wakes the sleeper itself: an idle watcher is not woken ten times a second to ask.
    std::stop_callback wake(stop, [] {
        { std::lock_guard lock(mu); }
        moved.notify_all();
    });
    return wait(d, [&] { return closing.load() || stop.stop_requested(); }, std::nullopt);
}

bool sleep_until_woken(std::chrono::milliseconds d, const std::function<bool()>& stop) {
    return wait(d, [&] { return closing.load() || stop(); }, std::nullopt);
}

void wake() {
    { std::lock_guard lock(mu); }
    // The empty lock above lets a sleeper that has just found its stop false reach its wait first;
    // notified any earlier, it would sleep on.
    moved.notify_all();
}

std::expected<void, common::Error> start(common::ThreadGroup& group, std::string name, std::function<void(std::stop_token)> body) {
    if (auto started = group.start(SPAWN, std::move(name), std::move(body), "l'app se ferme"); !started)
        return std::unexpected(common::Error::io(std::move(started.error())));
    return {};
}

void shutdown() {
    {
        std::lock_guard lock(mu);
        closing = true;
    }
    moved.notify_all();
}

} // namespace app::relay::timing
