#pragma once
// An injectable clock: code with timers, deadlines or windows takes a Clock so that tests of
// half-hour rules run in milliseconds.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace common {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time in milliseconds since the Unix epoch (0 before the epoch).
    virtual std::int64_t now_ms() const = 0;
    // Monotonic time for durations and deadlines.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    static const SystemClock& instance();
};

// A clock that only moves when told to; both readings advance together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000) : wall_ms_(start_ms) {}
    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void set_ms(std::int64_t ms); // backwards moves the wall time only
    void advance_ms(std::int64_t ms);

private:
    mutable std::mutex mu_;
    std::int64_t wall_ms_;
    std::chrono::steady_clock::duration steady_{};
};

} // namespace common
