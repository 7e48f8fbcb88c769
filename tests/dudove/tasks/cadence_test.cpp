// Cadences: bounds, labels, cron parsing, and next runs across changes of offset in zones built
// from their POSIX rules.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/civil_time.hpp"
#include "common/json.hpp"
#include "store/owner_tz.hpp"
#include "tasks/cadence.hpp"
#include "tasks/cron.hpp"

namespace {

using namespace dudove;
using cadence::Cadence;
using cadence::Cron;
using cadence::DailyAt;
using cadence::Interval;
using cadence::Once;

constexpr std::int64_t MIN = 60'000;
constexpr std::int64_t HOUR = 3'600'000;

// A UTC instant.
std::int64_t utc(std::int64_t y, std::uint32_t mo, std::uint32_t d, std::int64_t h = 0, std::int64_t mi = 0) {
    // Seconds are summed first and scaled to milliseconds once: 2025-01-01 08:30 is day 20,089, so
    // 1,735,689,600 + 30,600 s, then times 1000.
    return (clock::days_from_civil(y, mo, d) * 86'400 + h * 3600 + mi * 60) * 1000;
}

// Builds the zone from rule text alone, so the expected instants don't depend on the host's
// time-zone database.
std::shared_ptr<const clock::Tz> zone(std::string_view rule) {
    auto z = std::make_shared<proactive::owner_tz::Zone>();
    z->rule = proactive::owner_tz::parse_posix(rule);
    EXPECT_TRUE(z->rule) << rule;
    return z;
}

const auto UTC = zone("UTC0");
// POSIX offsets count westward, so CET-1 is one hour ahead of UTC. Summer time runs from the last
// Sunday of March at 02:00, the default hour, to the last Sunday of October at 03:00 local time;
// both changes fall at 01:00 UTC.
const auto PARIS = zone("CET-1CEST,M3.5.0,M10.5.0/3");
// From the second Sunday of March to the first of November, both at 02:00 local time. The offset
// before the change applies, which gives 07:00 UTC in spring and 06:00 UTC in autumn.
const auto NEW_YORK = zone("EST5EDT,M3.2.0,M11.1.0");
// Clocks go from Saturday 24:00 to Sunday 01:00: local midnight does not exist that day.
const auto SANTIAGO = zone("<-04>4<-03>,M9.1.6/24,M4.1.6/24");
// A half-hour shift: 02:00 → 02:30 in October, 02:00 → 01:30 in April.
const auto LORD_HOWE = zone("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");

// No range check here, so the tests can pass 24:00 or minute 60 and see what validate and
// next_run_ms make of them.
Cadence daily(std::uint32_t h, std::uint32_t m) { return Cadence{DailyAt{h, m}}; }
Cadence cron(std::string e) { return Cadence{Cron{std::move(e)}}; }

// The gap and overlap rows for daily times follow from using the offset twice: read the wall time
// as UTC and subtract the offset in force there, then subtract from the wall time the offset in
// force at that result. Paris 02:30 on 30 March 2025: 02:30Z has +2, giving 00:30Z, which has +1,
// so the run is 01:30Z. New York 02:30 on 9 March: 02:30Z has -5, giving 07:30Z, which has -4, so
// 06:30Z.
TEST(Cadence, NextRunTable) {
    struct Case {
        const char* what;
        Cadence cadence;
        std::shared_ptr<const clock::Tz> tz;
        // Exclusive, so feeding a run back in gives the following one, as the New York 01:30 rows
        // do: 05:30Z leads to 06:30Z, then to 08:30Z.
        std::int64_t after;
        // Empty means that no run follows: a past once, a sum that doesn't fit in 64 bits, an
        // invalid time or expression, or a search outside its bounds.
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        // A skipped wall time moves by the two-step rule: 03:30 in Paris, 01:30 in New York.
        {"paris daily in the spring gap", daily(2, 30), PARIS, utc(2025, 3, 29, 12), utc(2025, 3, 30, 1, 30)},
        {"new york daily in the spring gap", daily(2, 30), NEW_YORK, utc(2025, 3, 8, 12), utc(2025, 3, 9, 6, 30)},
        // A repeated wall time: the second one in Paris (east of UTC), the first in New York (west).
        {"paris daily in the autumn overlap", daily(2, 30), PARIS, utc(2025, 10, 25, 12), utc(2025, 10, 26, 1, 30)},
        {"new york daily in the autumn overlap", daily(1, 30), NEW_YORK, utc(2025, 11, 1, 12),
         utc(2025, 11, 2, 5, 30)},
        {"lord howe daily in the half-hour gap", daily(2, 15), LORD_HOWE, utc(2025, 10, 4), utc(2025, 10, 4, 15, 45)},
        {"lord howe daily in the half-hour overlap", daily(1, 45), LORD_HOWE, utc(2025, 4, 5),
         utc(2025, 4, 5, 15, 15)},
        // The day scan follows the same rule: "30 2 * * *" is a daily 02:30.
        {"paris day scan in the gap", cron("30 2 * * *"), PARIS, utc(2025, 3, 29, 12), utc(2025, 3, 30, 1, 30)},
        {"paris day scan in the overlap", cron("30 2 * * *"), PARIS, utc(2025, 10, 25, 12), utc(2025, 10, 26, 1, 30)},
        // The minute scan never matches a skipped time.
        {"paris minute scan skips 02:30", cron("30 2,3 * * *"), PARIS, utc(2025, 3, 29, 12), utc(2025, 3, 30, 1, 30)},
        // From the day before, the hour jump lands after the change: one run, the second 02:30.
        {"paris minute scan from the day before", cron("30 2,3 * * *"), PARIS, utc(2025, 10, 25, 12),
         utc(2025, 10, 26, 1, 30)},
        // From inside the first 02:00-03:00, both 02:30 run.
        {"paris minute scan inside the first hour", cron("30 2,3 * * *"), PARIS, utc(2025, 10, 26, 0, 10),
         utc(2025, 10, 26, 0, 30)},
        {"paris minute scan, second 02:30", cron("30 2,3 * * *"), PARIS, utc(2025, 10, 26, 0, 30),
         utc(2025, 10, 26, 1, 30)},
        {"new york 01:30 summer time", cron("30 1,3 * * *"), NEW_YORK, utc(2025, 11, 2, 4), utc(2025, 11, 2, 5, 30)},
        {"new york 01:30 standard time", cron("30 1,3 * * *"), NEW_YORK, utc(2025, 11, 2, 5, 30),
         utc(2025, 11, 2, 6, 30)},
        {"new york then 03:30", cron("30 1,3 * * *"), NEW_YORK, utc(2025, 11, 2, 6, 30), utc(2025, 11, 2, 8, 30)},
        // Santiago has no midnight on 7 September 2025: the minute scan goes on to the 8th…
        {"santiago minute scan without midnight", cron("0,30 0 * * *"), SANTIAGO, utc(2025, 9, 6, 12),
         utc(2025, 9, 8, 3)},
        // …while the day scan and a daily cadence take what the two steps give (23:00 the day before).
        {"santiago day scan without midnight", cron("0 0 * * *"), SANTIAGO, utc(2025, 9, 6, 12), utc(2025, 9, 7, 3)},
        {"santiago daily without midnight", daily(0, 0), SANTIAGO, utc(2025, 9, 6, 12), utc(2025, 9, 7, 3)},
        // 2100 is not a leap year; the day window still reaches 2104.
        {"29 february", cron("0 0 29 2 *"), UTC, utc(2097, 3, 1), utc(2104, 2, 29)},
        // Day rules: a field beginning with "*" makes both sets hold; otherwise either one.
        {"weekdays only", cron("0 9 * * 1-5"), UTC, utc(2025, 1, 3, 10), utc(2025, 1, 6, 9)},
        {"first of month or monday", cron("0 9 1 * 1"), UTC, utc(2025, 1, 27, 9), utc(2025, 2, 1, 9)},
        {"monday from the 1st", cron("0 9 1 * 1"), UTC, utc(2025, 1, 1, 10), utc(2025, 1, 6, 9)},
        {"*/2 counts as a star", cron("0 9 */2 * 1"), UTC, utc(2025, 1, 1), utc(2025, 1, 13, 9)},
        {"*,5 counts as a star", cron("0 9 *,5 * 1"), UTC, utc(2025, 1, 1), utc(2025, 1, 6, 9)},
        {"7 is sunday", cron("0 0 * * 7"), UTC, utc(2025, 1, 1, 12), utc(2025, 1, 5)},
        {"0 is sunday", cron("0 0 * * 0"), UTC, utc(2025, 1, 1, 12), utc(2025, 1, 5)},
        {"5-7 folds 7 after the range", cron("0 0 * * 5-7"), UTC, utc(2025, 1, 4, 12), utc(2025, 1, 5)},
        {"a step past the span keeps the start", cron("*/100 * * * *"), UTC, utc(2025, 1, 1, 10, 1),
         utc(2025, 1, 1, 11)},
        {"month jump", cron("15 10,11 * 3 *"), UTC, utc(2025, 1, 1), utc(2025, 3, 1, 10, 15)},
        // Strictly after, to the millisecond.
        {"daily at the instant itself", daily(8, 30), UTC, utc(2025, 1, 1, 8, 30), utc(2025, 1, 2, 8, 30)},
        {"daily a millisecond before", daily(8, 30), UTC, utc(2025, 1, 1, 8, 30) - 1, utc(2025, 1, 1, 8, 30)},
        {"day scan at the instant itself", cron("30 8 * * *"), UTC, utc(2025, 1, 1, 8, 30), utc(2025, 1, 2, 8, 30)},
        {"minute scan at the instant itself", cron("*/15 * * * *"), UTC, utc(2025, 1, 1, 8, 30),
         utc(2025, 1, 1, 8, 45)},
        {"minute scan a millisecond before", cron("*/15 * * * *"), UTC, utc(2025, 1, 1, 8, 30) - 1,
         utc(2025, 1, 1, 8, 30)},
        {"once at the instant itself", Cadence{Once{utc(2025, 1, 1)}}, UTC, utc(2025, 1, 1), std::nullopt},
        {"once a millisecond before", Cadence{Once{utc(2025, 1, 1)}}, UTC, utc(2025, 1, 1) - 1, utc(2025, 1, 1)},
        // Intervals count from the given instant, with no catch-up, 60 s at least.
        {"interval from the instant", Cadence{Interval{5400}}, UTC, 1'000'123, 1'000'123 + 90 * MIN},
        {"stored interval below the floor", Cadence{Interval{10}}, UTC, 5'000, 65'000},
        {"interval that overflows", Cadence{Interval{UINT64_MAX}}, UTC, 0, std::nullopt},
        {"interval sum that overflows", Cadence{Interval{60}}, UTC, INT64_MAX - 1000, std::nullopt},
        // Bounds.
        {"daily past year 9999", daily(0, 0), UTC, cadence::MAX_AFTER_MS + 1, std::nullopt},
        {"cron past year 9999", cron("* * * * *"), UTC, cadence::MAX_AFTER_MS + 1, std::nullopt},
        {"cron before the lower bound", cron("* * * * *"), UTC, -cadence::MAX_AFTER_MS - 1, std::nullopt},
        {"daily at the bound", daily(0, 0), UTC, cadence::MAX_AFTER_MS, utc(10000, 1, 1)},
        {"once past year 9999", Cadence{Once{INT64_MAX}}, UTC, cadence::MAX_AFTER_MS + 1, INT64_MAX},
        {"interval past year 9999", Cadence{Interval{60}}, UTC, cadence::MAX_AFTER_MS + 1,
         cadence::MAX_AFTER_MS + 1 + MIN},
        {"invalid daily time", daily(24, 0), UTC, 0, std::nullopt},
        {"unparsable cron", cron("60 * * * *"), UTC, 0, std::nullopt},
        {"impossible cron", cron("0 0 31 2 *"), UTC, 0, std::nullopt},
        {"31 february on mondays", cron("0 0 31 2 1"), UTC, utc(2025, 1, 1), utc(2025, 2, 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.cadence.next_run_ms(c.after, *c.tz), c.want) << c.what;
}

TEST(Cadence, SparseSearchesJumpByMonthAndDay) {
    // The minute scan crosses seven years by month and day jumps, well within its bound.
    auto schedule = cadence::parse_cron("*/7 3 29 2 *");
    // Must be fatal: the next line reads through the result, which holds no schedule if parsing
    // failed.
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->next_after(utc(2097, 3, 1), *UTC), utc(2104, 2, 29, 3));
    // Neither day field starts with "*": February, on the 29th or a Monday.
    EXPECT_EQ(cadence::parse_cron("0 0 29 2 1")->next_after(utc(2100, 1, 1), *UTC), utc(2100, 2, 1));
}

// The message quotes the whole field, not just the piece between commas that failed, and leaves
// quotes, backslashes and non-ASCII bytes as they were typed. A wrong number of fields is reported
// by its count.
TEST(Cadence, ParseErrorsNameTheFieldAsWritten) {
    struct Case {
        const char* expr;
        const char* want;
    };
    // 4294967296 is 2^32: cut to 32 bits it would be 0, a valid minute, so it has to be refused
    // before any narrowing. The literal with the figure space is split in two because a hex escape
    // takes in the hex digits after it: "\x87" and "0" joined would read as one escape.
    const Case cases[] = {
        {"60 * * * *", R"(cron : champ minute invalide ("60"))"},
        {"*/0 * * * *", R"(cron : champ minute invalide ("*/0"))"},
        {"1-x * * * *", R"(cron : champ minute invalide ("1-x"))"},
        {"5-1 * * * *", R"(cron : champ minute invalide ("5-1"))"},
        {"+5 * * * *", R"(cron : champ minute invalide ("+5"))"},
        {"5x * * * *", R"(cron : champ minute invalide ("5x"))"},
        {"1,,2 * * * *", R"(cron : champ minute invalide ("1,,2"))"},
        {"1, * * * *", R"(cron : champ minute invalide ("1,"))"},
        {"/5 * * * *", R"(cron : champ minute invalide ("/5"))"},
        {"*/-1 * * * *", R"(cron : champ minute invalide ("*/-1"))"},
        {"*/99999999999999999999 * * * *", R"(cron : champ minute invalide ("*/99999999999999999999"))"},
        {"4294967296 * * * *", R"(cron : champ minute invalide ("4294967296"))"},
        {"\"1\\ * * * *", R"(cron : champ minute invalide ("\"1\\"))"},
        {"\xD9\xA3 * * * *", "cron : champ minute invalide (\"\xD9\xA3\")"}, // an Arabic-Indic three
        {"0 24 * * *", R"(cron : champ heure invalide ("24"))"},
        {"0 0 0 * *", R"(cron : champ jour du mois invalide ("0"))"},
        {"0 0 32 * *", R"(cron : champ jour du mois invalide ("32"))"},
        {"0 0 * 13 *", R"(cron : champ mois invalide ("13"))"},
        {"0 0 * jan *", R"(cron : champ mois invalide ("jan"))"},
        {"0 0 * * 8", R"(cron : champ jour de la semaine invalide ("8"))"},
        {"0 0 * * 5-2", R"(cron : champ jour de la semaine invalide ("5-2"))"},
        {"0 0 ? * *", R"(cron : champ jour du mois invalide ("?"))"},
        {"* * * *", "cron : 5 champs attendus (minute heure jour mois jour-de-semaine), reçu 4"},
        {"* * * * * *", "cron : 5 champs attendus (minute heure jour mois jour-de-semaine), reçu 6"},
        {"", "cron : 5 champs attendus (minute heure jour mois jour-de-semaine), reçu 0"},
        // U+2007 (figure space) is not a separator for a naive split but is Unicode white space.
        {"0\xE2\x80\x87" "0 * * * *", "cron : 5 champs attendus (minute heure jour mois jour-de-semaine), reçu 6"},
    };
    for (const Case& c : cases) {
        auto r = cadence::parse_cron(c.expr);
        ASSERT_FALSE(r) << c.expr;
        EXPECT_EQ(r.error().text, c.want) << c.expr;
    }
}

TEST(Cadence, FieldsSplitOnUnicodeWhiteSpace) {
    // No-break space, a tab and an ideographic space separate; blanks around are ignored.
    auto schedule = cadence::parse_cron("\xC2\xA0 5\xC2\xA0" "4\t*\xE3\x80\x80* 1 \n");
    ASSERT_TRUE(schedule) << schedule.error();
    // Bit n stands for value n: minute 5 gives 32, hour 4 gives 16 and weekday 1, Monday, gives 2.
    EXPECT_EQ(schedule->minutes, 1ULL << 5);
    EXPECT_EQ(schedule->hours, 1U << 4);
    EXPECT_EQ(schedule->days_of_week, 1U << 1);
    // The star flags decide how the two day fields combine. Here the day of month is a star, so
    // both must hold, which leaves plain Mondays.
    EXPECT_TRUE(schedule->dom_star);
    EXPECT_FALSE(schedule->dow_star);
}

TEST(Cadence, FieldSets) {
    struct Case {
        const char* text;
        // Inclusive bounds, which also close an open range: "5/15" within 0-59 gives 5, 20, 35 and
        // 50, and "*" within 1-31 leaves bit 0 clear.
        std::uint32_t lo, hi;
        std::uint64_t bits;
        bool star;
    };
    const Case cases[] = {
        {"5/15", 0, 59, (1ULL << 5) | (1ULL << 20) | (1ULL << 35) | (1ULL << 50), false},
        {"*/20", 0, 59, (1ULL << 0) | (1ULL << 20) | (1ULL << 40), true},
        {"*,5", 1, 31, 0xFFFFFFFEULL, true},
        {"10-12,1", 1, 12, (1ULL << 1) | (1ULL << 10) | (1ULL << 11) | (1ULL << 12), false},
        {"1-31/100", 1, 31, 1ULL << 1, false},
        {"0007", 0, 7, 1ULL << 7, false},
    };
    for (const Case& c : cases) {
        auto r = cadence::parse_field(c.text, c.lo, c.hi, "x");
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->bits, c.bits) << c.text;
        EXPECT_EQ(r->star, c.star) << c.text;
    }
    // 7 folds into Sunday once the set is built.
    EXPECT_EQ(cadence::parse_cron("0 0 * * 6-7")->days_of_week, (1U << 6) | 1U);
}

// Limits are tested on both sides: 59 and 60 s, then 31,622,400 s, which is 366 days of 86,400 s,
// and one second more.
TEST(Cadence, Validation) {
    struct Case {
        Cadence cadence;
        std::optional<std::string> want;
    };
    // A day of the month that doesn't exist is an error only when nothing else can match: "31 2 *"
    // is refused, but "31 2 1" passes because Mondays in February match too. 29 February passes
    // since leap years have it.
    const Case cases[] = {
        {Cadence{Once{0}}, "once : at_ms invalide"},
        {Cadence{Once{1}}, std::nullopt},
        {Cadence{Interval{59}}, "interval : 60 secondes au moins"},
        {Cadence{Interval{60}}, std::nullopt},
        {Cadence{Interval{31'622'400}}, std::nullopt},
        {Cadence{Interval{31'622'401}}, "interval : un an au plus"},
        {daily(23, 59), std::nullopt},
        {daily(24, 0), "daily_at : heure 0-23, minute 0-59"},
        {daily(0, 60), "daily_at : heure 0-23, minute 0-59"},
        {cron("0 0 31 2 *"), "cron : aucun jour possible (ex. 31 février)"},
        {cron("0 0 30 2 *"), "cron : aucun jour possible (ex. 31 février)"},
        {cron("0 0 31 4,6,9,11 *"), "cron : aucun jour possible (ex. 31 février)"},
        {cron("0 0 31 2 1"), std::nullopt},
        {cron("0 0 29 2 *"), std::nullopt},
        {cron("* * * *"), "cron : 5 champs attendus (minute heure jour mois jour-de-semaine), reçu 4"},
    };
    for (const Case& c : cases) {
        auto r = c.cadence.validate();
        if (c.want) {
            ASSERT_FALSE(r) << *c.want;
            EXPECT_EQ(r.error().text, *c.want);
        } else {
            // The streamed error() is evaluated only when the check fails, that is when there is
            // an error to read.
            EXPECT_TRUE(r) << r.error();
        }
    }
}

// An interval is shown in the largest of hours, minutes and seconds that divides it exactly: 5400
// s isn't a whole number of hours, so it gives 90 min, and 90 s stays in seconds. A day still
// reads as 24 h.
TEST(Cadence, Labels) {
    EXPECT_EQ(Cadence{Interval{3600}}.label(*UTC), "toutes les 1 h");
    EXPECT_EQ(Cadence{Interval{86'400}}.label(*UTC), "toutes les 24 h");
    EXPECT_EQ(Cadence{Interval{5400}}.label(*UTC), "toutes les 90 min");
    EXPECT_EQ(Cadence{Interval{120}}.label(*UTC), "toutes les 2 min");
    EXPECT_EQ(Cadence{Interval{90}}.label(*UTC), "toutes les 90 s");
    EXPECT_EQ(daily(8, 5).label(*UTC), "chaque jour à 08:05");
    EXPECT_EQ(cron("0 9 * * 1-5").label(*UTC), "cron `0 9 * * 1-5`");
    // 5 March 08:07 UTC is 09:07 in Paris.
    EXPECT_EQ(Cadence{Once{utc(2025, 3, 5, 8, 7)}}.label(*PARIS), "une fois le 05/03 à 09:07");
}

// dump() is compared as text, so the order of the members is fixed along with their values: kind
// comes first.
TEST(Cadence, JsonForms) {
    using common::json::Json;
    EXPECT_EQ(daily(8, 30).to_json().dump(), R"({"kind":"daily_at","hour":8,"minute":30})");
    // Writing applies no limits: validate already refuses 0, yet -5 is written as it stands.
    EXPECT_EQ(Cadence{Once{-5}}.to_json().dump(), R"({"kind":"once","at_ms":-5})");
    // The largest unsigned value must come out in full; through a signed 64-bit integer it would
    // read -1.
    EXPECT_EQ(Cadence{Interval{UINT64_MAX}}.to_json().dump(), R"({"kind":"interval","every_seconds":18446744073709551615})");
    EXPECT_EQ(cron("* * * * *").to_json().dump(), R"({"kind":"cron","expr":"* * * * *"})");

    // Any member order, unknown members ignored, bounds left to validation.
    auto read = Cadence::from_json(Json::parse(R"({"minute":61,"x":[],"hour":8,"kind":"daily_at"})"));
    ASSERT_TRUE(read) << read.error();
    // Minute 61 survives reading, so a caller that needs a usable cadence has to run validate as
    // well.
    EXPECT_EQ(*read, daily(8, 61));

    // Values built in memory are signed integers, parsed ones unsigned: both read.
    EXPECT_EQ(Cadence::from_json(Json{{"kind", "interval"}, {"every_seconds", 3600}}), Cadence{Interval{3600}});
    // Converted to unsigned, -1 would become a huge interval, so it has to be refused before the
    // conversion.
    EXPECT_FALSE(Cadence::from_json(Json{{"kind", "interval"}, {"every_seconds", -1}}));

    struct Bad {
        const char* text;
        const char* want;
    };
    // Two refusals are kept apart: an integer that doesn't fit is out of range (-1 for a count, or
    // 4294967296 for hour, one past 32 bits), while 60.5 has the wrong type. 9223372036854775808
    // is 2^63, one more than a signed 64-bit at_ms can hold.
    const Bad bad[] = {
        {R"({"hour":8,"minute":30})", "missing field `kind`"},
        {R"({"kind":"daily_at","hour":8})", "missing field `minute`"},
        {R"({"kind":"weekly"})", "unknown variant `weekly` for field `kind`, expected one of `once`, `interval`, "
                                 "`daily_at`, `cron`"},
        {R"({"kind":"interval","every_seconds":-1})", "field `every_seconds` out of range"},
        {R"({"kind":"interval","every_seconds":60.5})", "invalid type for field `every_seconds`: expected an unsigned integer"},
        {R"({"kind":"daily_at","hour":4294967296,"minute":0})", "field `hour` out of range"},
        {R"({"kind":"once","at_ms":9223372036854775808})", "field `at_ms` out of range"},
        {R"({"kind":"cron","expr":5})", "invalid type for field `expr`: expected a string"},
        {R"([])", "invalid type: expected an object"},
    };
    for (const Bad& b : bad) {
        auto r = Cadence::from_json(Json::parse(b.text));
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().text, b.want) << b.text;
    }
}

} // namespace
