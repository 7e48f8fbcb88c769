/*
 * Converts RFC 3339 text to epoch milliseconds, and epoch seconds back to text, with its own
 * calendar arithmetic and no shared state. Parsing checks separators, digits and ranges before it
 * hands the date to days_from_civil; formatting goes back through civil_from_days. Both count in
 * 400-year eras of 146097 days and rely on floor_div for dates before the epoch.
 */
#include "common/rfc3339.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace common::rfc3339 {

namespace {

constexpr std::int64_t DAY_S = 86'400;

// Rounds toward minus infinity, where C++ division rounds toward zero: second -1 falls in day -1
// with 86399 seconds left over, not in day 0 with a negative remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::int64_t to_int(std::string_view s) {
    std::int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
    static constexpr std::uint32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

} // namespace

std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
    // Years run from March here, so the leap day comes last and January and February belong to the
    // year before: 1970-01-01 becomes day 306 of year 1969 and comes out as 0.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Date civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term keeps day 146096, the end of
    // an era, in year 399 instead of 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

std::optional<std::int64_t> parse_ms(std::string_view text) {
    const std::string_view s = common::text::trim(text);
    for (unsigned char c : s)
        if (c >= 0x80) return std::nullopt;
    // Nineteen characters up to the seconds and at least one more for the zone; this makes the
    // fixed indexes below, s[19] included, valid.
    if (s.size() < 20) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    const std::string_view fields[] = {s.substr(0, 4), s.substr(5, 2), s.substr(8, 2), s.substr(11, 2), s.substr(14, 2), s.substr(17, 2)};
    for (std::string_view f : fields)
        if (!all_digits(f)) return std::nullopt;
    const std::int64_t year = to_int(fields[0]);
    const auto month = static_cast<std::uint32_t>(to_int(fields[1]));
    const auto day = static_cast<std::uint32_t>(to_int(fields[2]));
    const std::int64_t hour = to_int(fields[3]), minute = to_int(fields[4]), second = to_int(fields[5]);
    if (month < 1 || month > 12) return std::nullopt;
    // Must follow the month check, since days_in_month indexes its table with m - 1.
    if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
    // Second 60 is accepted and lands on the first second of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (s[pos] == '.') {
        const std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        const std::string_view digits = s.substr(start, pos - start);
        // Pads or cuts to three digits: .5 gives 500, .1239 gives 123. The fraction is added to
        // the seconds, so cutting floors before 1970 too.
        for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    }
    const std::string_view zone = s.substr(pos);
    std::int64_t offset = 0;
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && all_digits(zone.substr(1, 2)) &&
               all_digits(zone.substr(4, 2))) {
        const std::int64_t oh = to_int(zone.substr(1, 2)), om = to_int(zone.substr(4, 2));
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t secs = days_from_civil(year, month, day) * DAY_S + hour * 3600 + minute * 60 + second;
    // Local time minus offset: 01:00 at +02:00 is 23:00 UTC the day before.
    return (secs - offset) * 1000 + millis;
}

std::optional<std::string> format_utc(std::int64_t seconds) {
    // Years 0 to 9999: from -62167219200 to 253402300799.
    if (seconds < -62'167'219'200 || seconds > 253'402'300'799) return std::nullopt;
    const std::int64_t days = floor_div(seconds, DAY_S), sod = seconds - days * DAY_S;
    const Date d = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", d.year, d.month, d.day, sod / 3600, sod / 60 % 60, sod % 60);
}

} // namespace common::rfc3339
