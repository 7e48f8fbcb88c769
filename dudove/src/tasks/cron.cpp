/*
 * Parses five-field cron expressions into bit sets and searches for the next matching instant in a
 * time zone. `parse_cron` splits the text, has `parse_field` turn each field into a set where bit
 * n stands for value n, and folds both spellings of Sunday into one. `next_after` then tests days
 * with `matches_day` and maps wall times to instants with `to_instant`. Both of its searches are
 * bounded, so it gives none rather than run on.
 */
#include "tasks/cron.hpp"

#include <array>
#include <bit>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace dudove::cadence {

using common::Error;

namespace {

constexpr std::int64_t DAY_S = 86'400;
constexpr std::int64_t MINUTE_MS = 60'000;
// Bounds of the two searches: enough for any feasible expression (29 February recurs within
// eight years), and never an endless loop where a zone skips midnight.
constexpr int MINUTE_CANDIDATES = 9'184;
constexpr int SCAN_DAYS = 2'929;

// Escapes quotes and backslashes so that the field stays readable inside the quoted message.
std::string field_error(std::string_view name, std::string_view text) {
    std::string quoted;
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return fmt::format("cron : champ {} invalide (\"{}\")", name, quoted);
}

// ASCII digits only: no sign, no blank, no other digit set.
std::optional<std::uint64_t> digits(std::string_view s, std::uint64_t max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With a maximum of 4,294,967,295 and n =
        // 429,496,729, a next digit of 5 is accepted, while 6 lowers the limit to 429,496,728 and
        // is refused.
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// The range test comes first because shifting a 64-bit value by 64 or more is undefined.
bool has(std::uint64_t set, std::uint32_t bit) { return bit < 64 && ((set >> bit) & 1U) != 0; }

std::int64_t wall_ms(std::int64_t day, std::int64_t second_of_day) { return (day * DAY_S + second_of_day) * 1000; }

} // namespace

// `wall` is local time written as if it were UTC, so the first offset is only a guess and the
// second is read at the instant it leads to. Say a zone moves from +1 h to +2 h at 01:00 UTC: for
// 01:30 the guess is +2 h, the second lookup finds +1 h, and the result is the correct 00:30 UTC.
// A skipped 02:30 becomes 01:30 UTC, which clocks show as 03:30.
std::int64_t to_instant(std::int64_t wall, const clock::Tz& tz) {
    const std::int64_t o1 = tz.offset_s(wall);
    const std::int64_t o2 = tz.offset_s(wall - 1000 * o1);
    return wall - 1000 * o2;
}

std::int64_t local_day(std::int64_t ms, const clock::Tz& tz) {
    // Floor division keeps times before 1970 on the right day: with a zero offset, -1 ms falls on
    // day -1, where plain division would give 0.
    return clock::floor_div(clock::floor_div(ms, 1000) + tz.offset_s(ms), DAY_S);
}

// Accepts comma-separated items of the form `*`, `a` or `a-b`, each with an optional `/step`. `hi`
// must stay below 64 for the bits to fit. Repeated or overlapping items merge in the set.
std::expected<FieldSet, Error> parse_field(std::string_view text, std::uint32_t lo, std::uint32_t hi,
                                           std::string_view name) {
    FieldSet out;
    out.star = text.starts_with('*');
    const std::uint64_t span = std::uint64_t(hi) - lo + 1;
    for (std::string_view item : common::text::split(text, ',')) {
        if (item.empty()) return std::unexpected(Error::invalid(field_error(name, text)));
        const std::size_t slash = item.find('/');
        const std::string_view range = item.substr(0, slash);
        std::uint64_t step = 1;
        if (slash != std::string_view::npos) {
            auto s = digits(item.substr(slash + 1), UINT64_MAX);
            if (!s || *s == 0) return std::unexpected(Error::invalid(field_error(name, text)));
            // A step of a whole span already selects just the first value, so capping it changes
            // no result and keeps `v += step` below from wrapping around.
            step = std::min(*s, span);
        }
        auto number = [&](std::string_view s) -> std::optional<std::uint32_t> {
            auto n = digits(s, UINT32_MAX);
            if (!n || *n < lo || *n > hi) return std::nullopt;
            return static_cast<std::uint32_t>(*n);
        };
        std::uint32_t a = lo, b = hi;
        if (range == "*") {
        } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
            auto x = number(range.substr(0, dash));
            auto y = number(range.substr(dash + 1));
            if (!x || !y || *x > *y) return std::unexpected(Error::invalid(field_error(name, text)));
            a = *x, b = *y;
        } else {
            auto x = number(range);
            if (!x) return std::unexpected(Error::invalid(field_error(name, text)));
            a = *x;
            // A lone number with a step runs on to the top of the field: for minutes, "5/15" gives
            // 5, 20, 35 and 50, while "5" gives only 5.
            b = slash == std::string_view::npos ? *x : hi;
        }
        for (std::uint64_t v = a; v <= b; v += step) out.bits |= std::uint64_t(1) << v;
    }
    return out;
}

std::expected<CronSchedule, Error> parse_cron(std::string_view expr) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < expr.size()) {
        // Remembered before `next_scalar` moves `pos` on, so that a field ends just before the
        // blank, even one several bytes long.
        const std::size_t at = pos;
        const char32_t c = common::text::next_scalar(expr, pos);
        if (common::text::is_white_space(c)) {
            if (start != std::string_view::npos) fields.push_back(expr.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) fields.push_back(expr.substr(start));
    if (fields.size() != 5)
        return std::unexpected(Error::invalid(
            fmt::format("cron : 5 champs attendus (minute heure jour mois jour-de-semaine), reçu {}", fields.size())));

    struct Shape {
        std::uint32_t lo, hi;
        std::string_view name;
    };
    static constexpr std::array<Shape, 5> SHAPES{{{0, 59, "minute"},
                                                  {0, 23, "heure"},
                                                  {1, 31, "jour du mois"},
                                                  {1, 12, "mois"},
                                                  {0, 7, "jour de la semaine"}}};
    std::array<FieldSet, 5> sets;
    for (std::size_t i = 0; i < 5; ++i) {
        auto set = parse_field(fields[i], SHAPES[i].lo, SHAPES[i].hi, SHAPES[i].name);
        if (!set) return std::unexpected(set.error());
        sets[i] = *set;
    }
    std::uint64_t dow = sets[4].bits;
    // Sunday may be written 0 or 7, but `matches_day` only looks up 0 to 6. "5-7" sets bits 5, 6
    // and 7 and becomes 0, 5 and 6.
    if (has(dow, 7)) dow = (dow & ~(std::uint64_t(1) << 7)) | 1U;
    CronSchedule schedule;
    schedule.minutes = sets[0].bits;
    schedule.hours = static_cast<std::uint32_t>(sets[1].bits);
    schedule.days_of_month = static_cast<std::uint32_t>(sets[2].bits);
    schedule.months = static_cast<std::uint16_t>(sets[3].bits);
    schedule.days_of_week = static_cast<std::uint8_t>(dow);
    schedule.dom_star = sets[2].star;
    schedule.dow_star = sets[4].star;
    return schedule;
}

// When both day fields are restricted, either may match, so the weekday alone is enough in any
// allowed month. Otherwise some allowed month must contain an allowed day, with February taken as
// 29 days long.
bool CronSchedule::feasible() const {
    if (!dom_star && !dow_star) return true;
    for (std::uint32_t m = 1; m <= 12; ++m) {
        if (!has(months, m)) continue;
        const std::uint32_t last = m == 2 ? 29 : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
        for (std::uint32_t d = 1; d <= last; ++d)
            if (has(days_of_month, d)) return true;
    }
    return false;
}

bool CronSchedule::matches_day(std::int64_t day) const {
    const clock::Date date = clock::civil_from_days(day);
    if (!has(months, date.month)) return false;
    // Day 0, 1 January 1970, was a Thursday, hence the 4 when Sunday is 0. `floor_mod` keeps
    // earlier days in range: day -4 gives 0, a Sunday.
    const auto weekday = static_cast<std::uint32_t>(clock::floor_mod(day + 4, 7));
    const bool dom = has(days_of_month, date.day);
    const bool dow = has(days_of_week, weekday);
    if (!dom_star && !dow_star) return dom || dow;
    return dom && dow;
}

std::optional<std::int64_t> CronSchedule::next_after(std::int64_t after_ms, const clock::Tz& tz) const {
    if (after_ms < -MAX_AFTER_MS || after_ms > MAX_AFTER_MS || !feasible()) return std::nullopt;

    // With a single time of day it is enough to try one instant per day. A run whose time is
    // skipped by a clock change is also kept, because `to_instant` moves it later, whereas the
    // walk below only sees times the clock shows.
    if (std::popcount(minutes) == 1 && std::popcount(hours) == 1) {
        const std::int64_t s = std::countr_zero(hours) * 3600 + std::countr_zero(minutes) * 60;
        // Starts a day early because a skipped time just before midnight can land in the next
        // local day; candidates already past are dropped by the comparison.
        const std::int64_t first = local_day(after_ms, tz) - 1;
        for (std::int64_t day = first; day < first + SCAN_DAYS; ++day) {
            if (!matches_day(day)) continue;
            const std::int64_t t = to_instant(wall_ms(day, s), tz);
            if (t > after_ms) return t;
        }
        return std::nullopt;
    }

    // Rounds to the next whole minute, strictly later even on an exact one: 90,000 gives 120,000
    // and 120,000 gives 180,000.
    std::int64_t t = clock::floor_div(after_ms, MINUTE_MS) * MINUTE_MS + MINUTE_MS;
    // Each pass jumps past the largest unit that does not match: to the next month, day or hour,
    // and to the next minute only within an allowed hour.
    for (int i = 0; i < MINUTE_CANDIDATES; ++i) {
        const clock::Civil c = clock::to_civil(t, tz);
        const std::int64_t day = clock::days_from_civil(c.year, c.month, c.day);
        std::optional<std::int64_t> wall;
        if (!has(months, c.month)) {
            const std::int64_t y = c.month == 12 ? c.year + 1 : c.year;
            const std::uint32_t m = c.month == 12 ? 1 : c.month + 1;
            wall = wall_ms(clock::days_from_civil(y, m, 1), 0);
        } else if (!matches_day(day)) {
            wall = wall_ms(day + 1, 0);
        } else if (!has(hours, c.hour)) {
            wall = c.hour == 23 ? wall_ms(day + 1, 0) : wall_ms(day, (c.hour + 1) * 3600);
        } else if (!has(minutes, c.minute)) {
            t += MINUTE_MS;
            continue;
        } else {
            return t;
        }
        const std::int64_t next = to_instant(*wall, tz);
        // A local time can map to an instant at or before `t` around a clock change; stepping one
        // minute then keeps the search moving forward.
        t = next > t ? next : t + MINUTE_MS;
    }
    return std::nullopt;
}

} // namespace dudove::cadence
