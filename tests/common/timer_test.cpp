/*
 * Checks that common::Timer runs callbacks in deadline order, honours a cancel, carries on after a
 * callback throws and drops pending work when destroyed. Callbacks run on the timer's thread, so
 * the tests follow them through promises.
 */
#include "common/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Timer, DeadlinesRunInTheirOrderNotTheOrderGiven) {
    common::Timer timer("test-timer");
    std::mutex mu;
    std::vector<int> ran;
    std::promise<void> last;
    auto note = [&](int n) {
        std::lock_guard lock(mu);
        ran.push_back(n);
    };
    const auto start = Clock::now();
    // The sooner deadline, given second, must wake the thread already waiting for the later one.
    timer.at(start + 60ms, [&] {
        // The note comes first: once last is set, the test thread goes on to read ran.
        note(2);
        last.set_value();
    });
    timer.at(start + 20ms, [&] { note(1); });
    ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
    // Only a lower bound: a callback may run late on a busy machine, but not early.
    EXPECT_GE(Clock::now() - start, 60ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Timer, ACancelledDeadlineNeverRunsAndAThrowingOneDoesNotStopTheOthers) {
    common::Timer timer("test-timer");
    std::atomic<bool> cancelled_ran{false};
    std::promise<void> after;
    // The timer's thread is held by a first callback, so the deadline to cancel cannot come
    // before the cancel, however late this thread runs.
    std::promise<void> hold;
    std::promise<void> held;
    timer.after(0ms, [&, h = hold.get_future().share()] {
        held.set_value();
        h.wait();
    });
    ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
    auto id = timer.after(1ms, [&] { cancelled_ran = true; });
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(timer.cancel(id));
    // The first cancel removed the deadline, so nothing is left to cancel.
    EXPECT_FALSE(timer.cancel(id));
    hold.set_value();
    timer.after(5ms, [] { throw std::runtime_error("boum"); });
    timer.after(30ms, [&] { after.set_value(); });
    // This callback is due after the cancelled one, so had the cancel failed, cancelled_ran would
    // be set by now.
    ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(cancelled_ran.load());
}

TEST(Timer, DestructionDropsWhatIsStillDueWithoutWaitingForIt) {
    std::atomic<bool> ran{false};
    const auto start = Clock::now();
    {
        common::Timer timer("test-timer");
        timer.after(1h, [&] { ran = true; });
    }
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(ran.load());
}

} // namespace
