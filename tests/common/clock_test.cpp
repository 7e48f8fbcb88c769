#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ManualClock, BothReadingsMoveTogetherAndSteadyNeverGoesBack) {
    common::ManualClock clock(1'000);
    auto t0 = clock.steady_now();
    clock.advance_ms(1'800'000);
    EXPECT_EQ(clock.now_ms(), 1'801'000);
    EXPECT_EQ(clock.steady_now() - t0, std::chrono::minutes(30));

    clock.set_ms(1'802'000);
    EXPECT_EQ(clock.steady_now() - t0, std::chrono::milliseconds(1'801'000));
    // Setting the wall clock back is a clock change, not time running backwards.
    clock.set_ms(0);
    EXPECT_EQ(clock.now_ms(), 0);
    EXPECT_EQ(clock.steady_now() - t0, std::chrono::milliseconds(1'801'000));
}

} // namespace
