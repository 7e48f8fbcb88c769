// The async pool: blocked workers do not hold up the next task, within a bound, and the extra
// workers end once idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/pool.hpp"

namespace {

using namespace std::chrono_literals;
using app::shell::Pool;

// Tasks that wait until the test lets them all go.
struct Gate {
    std::promise<void> open;
    // Initialised from open, so it has to be declared after it. One set_value then releases all
    // the tasks.
    std::shared_future<void> opened = open.get_future().share();
    std::move_only_function<void()> task() {
        // Each task holds its own copy of the shared future, so it may still be waking up when the
        // Gate is gone.
        return [f = opened] { f.wait(); };
    }
};

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 3s) {
    const auto end = std::chrono::steady_clock::now() + within;
    // The condition is tested before the clock, so it is tried at least once.
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(AsyncPool, ATaskRunsWhileEveryLastingWorkerIsBlocked) {
    Gate gate;
    Pool pool("t", 2);
    // Five blocked tasks are more than the two lasting workers can take. The sixth must still run
    // at once, which needs at least six workers.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit(gate.task()));
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
    EXPECT_GE(pool.workers(), 6u);
    gate.open.set_value();
}

TEST(AsyncPool, BeyondTheBoundATaskWaitsForAFreeWorker) {
    Gate gate;
    Pool pool("t", 1, 3);
    // With a bound of three, these tasks take up every worker, and the fourth stays queued until
    // the gate opens.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(gate.task()));
    std::atomic<bool> ran = false;
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.workers(), 3u);
    gate.open.set_value();
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(AsyncPool, ExtraWorkersEndOnceIdleAndTheLastingOnesStay) {
    // The short idle time lets the six extra workers, 8 less the 2 lasting ones, end within the
    // wait below.
    Pool pool("t", 2, Pool::MOST, 50ms);
    {
        Gate gate;
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit(gate.task()));
        EXPECT_TRUE(eventually([&] { return pool.workers() == 8; }));
        gate.open.set_value();
    }
    EXPECT_TRUE(eventually([&] { return pool.workers() == 2; }));
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
}

TEST(AsyncPool, CloseRunsWhatIsQueuedThenRefuses) {
    std::atomic<int> done = 0;
    // A single worker and tasks of 1 ms each leave most of the 20 still queued when close is
    // called.
    Pool pool("t", 1, 1);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(pool.submit([&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        }));
    pool.close();
    // Read without waiting, so close may return only after the queued tasks have run.
    EXPECT_EQ(done, 20);
    EXPECT_FALSE(pool.submit([] {}));
}

} // namespace
