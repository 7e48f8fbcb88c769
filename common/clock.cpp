#include "common/clock.hpp"

namespace common {

std::int64_t SystemClock::now_ms() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
    return std::chrono::steady_clock::now();
}

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

std::int64_t ManualClock::now_ms() const {
    std::lock_guard lock(mu_);
    return wall_ms_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(steady_);
}

void ManualClock::set_ms(std::int64_t ms) {
    std::lock_guard lock(mu_);
    // Like a real clock change: the wall time jumps, monotonic time only ever moves forward.
    if (ms > wall_ms_) steady_ += std::chrono::milliseconds(ms - wall_ms_);
    wall_ms_ = ms;
}

void ManualClock::advance_ms(std::int64_t ms) {
    std::lock_guard lock(mu_);
    wall_ms_ += ms;
    steady_ += std::chrono::milliseconds(ms);
}

} // namespace common
