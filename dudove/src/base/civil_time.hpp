#pragma once
// Epoch milliseconds meet time zones here: civil fields, the owner's short French phrases and the
// RFC 3339 timestamps that outside services send. Every conversion floors, before 1970 too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dudove::clock {

// A time zone: its offset from UTC (seconds, east positive) in force at an instant. Asked per
// instant so that daylight-saving changes are honoured. Implementations are shared across threads.
class Tz {
public:
    virtual ~Tz() = default;
    virtual std::int64_t offset_s(std::int64_t utc_ms) const = 0;
};

using SharedTz = std::shared_ptr<const Tz>;

// The machine's zone; 0 (UTC) when the C library cannot tell, with one warning per process.
class Local final : public Tz {
public:
    std::int64_t offset_s(std::int64_t utc_ms) const override;
    static SharedTz shared();
};

struct Civil {
    std::int64_t year = 1970;
    std::uint32_t month = 1;   // 1-12
    std::uint32_t day = 1;     // 1-31
    std::uint32_t hour = 0;    // 0-23
    std::uint32_t minute = 0;  // 0-59
    std::uint32_t weekday = 4; // 0 = Sunday
    bool operator==(const Civil&) const = default;
};

struct Date {
    std::int64_t year;
    std::uint32_t month;
    std::uint32_t day;
    bool operator==(const Date&) const = default;
};

// Floor division and the non-negative remainder, for instants before the epoch.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days from 1970-01-01 to a proleptic Gregorian date (negative before it). No range check.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
Date civil_from_days(std::int64_t days);
bool is_leap_year(std::int64_t year);
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month);

Civil to_civil(std::int64_t ms, const Tz& tz);
// "HH:MM", minutes not rounded.
std::string hhmm(std::int64_t ms, const Tz& tz);
// The time alone within the next 24 hours (or in the past), else "le DD/MM à HH:MM (dans N j)".
std::string when(std::int64_t ms, std::int64_t now_ms, const Tz& tz);

} // namespace dudove::clock
