#pragma once
// RFC 3339 timestamps as outside services and Claude Code write them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::rfc3339 {

// Strict: YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM), blanks around allowed; milliseconds since the
// epoch, floored, before 1970 too.
std::optional<std::int64_t> parse_ms(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS+00:00"; none outside the years 0 to 9999.
std::optional<std::string> format_utc(std::int64_t seconds);

// Days from 1970-01-01 to a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
struct Date {
    std::int64_t year;
    std::uint32_t month, day;
};
Date civil_from_days(std::int64_t days);

} // namespace common::rfc3339
