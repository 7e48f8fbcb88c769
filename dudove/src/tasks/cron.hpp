#pragma once
// Five-field cron expressions and the wall-time arithmetic the searches share. Everything here is
// a pure function of its arguments; an expression is parsed anew at each use.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/civil_time.hpp"
#include "common/error.hpp"

namespace dudove::cadence {

// Instants outside these bounds (the last second of year 9999, both signs) have no next run.
inline constexpr std::int64_t MAX_AFTER_MS = 253'402'300'799'000;

struct CronSchedule {
    std::uint64_t minutes = 0;      // bits 0-59
    std::uint32_t hours = 0;        // bits 0-23
    std::uint32_t days_of_month = 0; // bits 1-31
    std::uint16_t months = 0;       // bits 1-12
    std::uint8_t days_of_week = 0;  // bits 0-6, 0 = Sunday
    bool dom_star = false;
    bool dow_star = false;

    // Whether any calendar day can ever match (February counts 29 days).
    bool feasible() const;
    // The first matching instant strictly after `after_ms`; none when the search gives up.
    std::optional<std::int64_t> next_after(std::int64_t after_ms, const clock::Tz& tz) const;
    // Whether the local date (day number from 1970-01-01) passes the month and day rules.
    bool matches_day(std::int64_t day) const;

    bool operator==(const CronSchedule&) const = default;
};

struct FieldSet {
    std::uint64_t bits = 0;
    bool star = false;
};

// One field with its lowest and highest value; `name` is its French name in messages.
std::expected<FieldSet, common::Error> parse_field(std::string_view text, std::uint32_t lo, std::uint32_t hi,
                                                   std::string_view name);
std::expected<CronSchedule, common::Error> parse_cron(std::string_view expr);

// A wall time (milliseconds as if the zone were UTC) made an instant in two steps: the offset at
// the wall time read as UTC, then the offset at the instant that gives. Skipped and repeated wall
// times get whatever those two steps give.
std::int64_t to_instant(std::int64_t wall_ms, const clock::Tz& tz);
// The local day number (from 1970-01-01) of an instant.
std::int64_t local_day(std::int64_t ms, const clock::Tz& tz);

} // namespace dudove::cadence
