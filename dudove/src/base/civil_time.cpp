/*
 * Converts between epoch milliseconds, day numbers and calendar fields, and formats times for
 * display. to_civil is the centre: it asks the zone for its offset at that instant, splits the
 * shifted seconds into day and time of day, and hands the day to civil_from_days; hhmm and when
 * format its result. The only mutable shared state is the flag that limits the warning to one.
 */
#include "base/civil_time.hpp"

#include <time.h>

#include <atomic>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::clock {

namespace {

constexpr std::int64_t DAY_S = 86'400;
constexpr std::int64_t DAY_MS = DAY_S * 1000;

std::atomic<bool> LOCALTIME_WARNED{false};

} // namespace

std::int64_t Local::offset_s(std::int64_t utc_ms) const {
    const std::int64_t s = floor_div(utc_ms, 1000);
    const time_t t = static_cast<time_t>(s);
    struct tm tm {};
    // The cast is compared with the original so that a narrower time_t never yields the offset of
    // a wrapped instant.
    if (static_cast<std::int64_t>(t) == s && localtime_r(&t, &tm) != nullptr) return tm.tm_gmtoff;
    // exchange returns the previous value, so exactly one thread sees false and logs, even when
    // several fail together.
    if (!LOCALTIME_WARNED.exchange(true)) {
        common::log::warn("localtime_r a échoué — décalage 0 (UTC)", {{"utc_ms", utc_ms}});
    }
    return 0;
}

SharedTz Local::shared() {
    static const SharedTz local = std::make_shared<const Local>();
    return local;
}

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t m = month;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146,097 days. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy =
    // 306, doe = 135,080, and 584,388 + 135,080 - 719,468 = 0.
    return era * 146'097 + doe - 719'468;
}

Date civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    // Removes the leap days before dividing by 365. Day 0 has doe = 135,080, so (135,080 - 92 + 3
    // - 0) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February move back to the following calendar year: 369 + 1600 + 1 = 1970.
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
    switch (month) {
    case 2: return is_leap_year(year) ? 29 : 28;
    case 4: case 6: case 9: case 11: return 30;
    // Also the answer for a month outside 1 to 12.
    default: return 31;
    }
}

Civil to_civil(std::int64_t ms, const Tz& tz) {
    const std::int64_t s = floor_div(ms, 1000) + tz.offset_s(ms);
    const std::int64_t days = floor_div(s, DAY_S);
    // Never negative, thanks to the floor: in UTC, ms = -1 gives day -1 and second 86,399, so
    // 23:59 on 31 December 1969.
    const std::int64_t sod = s - days * DAY_S;
    const Date date = civil_from_days(days);
    return {
        .year = date.year,
        .month = date.month,
        .day = date.day,
        .hour = static_cast<std::uint32_t>(sod / 3600),
        .minute = static_cast<std::uint32_t>(sod % 3600 / 60),
        .weekday = static_cast<std::uint32_t>(floor_mod(days + 4, 7)),
    };
}

std::string hhmm(std::int64_t ms, const Tz& tz) {
    const Civil c = to_civil(ms, tz);
    return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

std::string when(std::int64_t ms, std::int64_t now_ms, const Tz& tz) {
    const std::int64_t ahead = ms - now_ms;
    // Exactly 24 hours ahead still shows the time alone. Beyond that the day count is truncated:
    // 36 hours ahead reads “dans 1 j”.
    if (ahead <= DAY_MS) return hhmm(ms, tz);
    const Civil c = to_civil(ms, tz);
    return fmt::format("le {:02}/{:02} à {:02}:{:02} (dans {} j)", c.day, c.month, c.hour, c.minute, ahead / DAY_MS);
}

// The one parser both programs share.

} // namespace dudove::clock
