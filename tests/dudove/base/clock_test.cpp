/*
 * Pins the calendar arithmetic and the French time wording of the base clock with worked values.
 * Day numbers count from 1970-01-01 and are checked both ways, then millisecond instants are
 * turned into civil fields, a clock face and a phrase. Those last three take a zone object, so
 * most tests pass a constant offset and get the same answer on any machine. The final test changes
 * the process's TZ variable instead.
 */
#include "base/civil_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dudove::clock {
namespace {

// Ignores the instant it is given, so there is no summer or winter change; positive offsets lie
// east of UTC, 7200 being +02:00.
struct Fixed final : Tz {
    std::int64_t off;
    explicit Fixed(std::int64_t o) : off(o) {}
    std::int64_t offset_s(std::int64_t) const override { return off; }
};

const Fixed UTC{0};

struct DateCase {
    std::int64_t year;
    std::uint32_t month, day;
    std::int64_t days;
};

TEST(ClockTest, DaysFromCivilKnownDates) {
    const DateCase cases[] = {
        {1970, 1, 1, 0},          {1969, 12, 31, -1},      {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
        {1900, 3, 1, -25508},     {2024, 2, 29, 19782},    {2100, 3, 1, 47541},   {1, 1, 1, -719162},
        {0, 3, 1, -719468},       {0, 1, 1, -719528},      {-1, 12, 31, -719529}, {-400, 3, 1, -865565},
    };
    // The year -400 row sits one full Gregorian cycle of 146097 days before the 1 March row of
    // year 0: -719468 - 146097 = -865565.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
        EXPECT_EQ(civil_from_days(c.days), (Date{c.year, c.month, c.day}));
    }
}

TEST(ClockTest, CivilDaysRoundTripAndStepByOneDay) {
    // Every day across eras on both sides of year 0 follows its predecessor.
    Date prev = civil_from_days(-1'000'000);
    for (std::int64_t d = -999'999; d <= 1'000'000; ++d) {
        const Date cur = civil_from_days(d);
        ASSERT_EQ(days_from_civil(cur.year, cur.month, cur.day), d);
        const bool next_day = cur.day == prev.day + 1 && cur.month == prev.month && cur.year == prev.year;
        const bool next_month = cur.day == 1 && prev.day == days_in_month(prev.year, prev.month) &&
                                ((cur.month == prev.month + 1 && cur.year == prev.year) ||
                                 (cur.month == 1 && prev.month == 12 && cur.year == prev.year + 1));
        // The round trip would still pass if both functions shared a mistake, so the date must
        // also advance by one day or roll over to a first of the month.
        ASSERT_TRUE(next_day || next_month) << d;
        prev = cur;
    }
}

TEST(ClockTest, LeapYears) {
    EXPECT_TRUE(is_leap_year(2000));
    EXPECT_TRUE(is_leap_year(2024));
    EXPECT_TRUE(is_leap_year(0));
    EXPECT_TRUE(is_leap_year(-4));
    EXPECT_FALSE(is_leap_year(1900));
    EXPECT_FALSE(is_leap_year(2023));
    EXPECT_FALSE(is_leap_year(-100));
}

TEST(ClockTest, ToCivilFloorsBeforeTheEpoch) {
    // The last field is the weekday with Sunday as 0, so this Wednesday is 3. Division towards
    // zero would put -1 ms on 1 January.
    EXPECT_EQ(to_civil(-1, UTC), (Civil{1969, 12, 31, 23, 59, 3}));
    EXPECT_EQ(to_civil(0, UTC), (Civil{1970, 1, 1, 0, 0, 4}));
    // 2024-03-05 14:30 UTC is a Tuesday; +02:00 moves it to 16:30 the same day.
    EXPECT_EQ(to_civil(1'709'649'000'000, UTC), (Civil{2024, 3, 5, 14, 30, 2}));
    EXPECT_EQ(to_civil(1'709'649'000'000, Fixed(7200)), (Civil{2024, 3, 5, 16, 30, 2}));
    // A negative offset crosses back over midnight and the weekday follows.
    EXPECT_EQ(to_civil(0, Fixed(-3600)), (Civil{1969, 12, 31, 23, 0, 3}));
}

TEST(ClockTest, HhmmDoesNotRound) {
    const std::int64_t t = (9 * 3600 + 5 * 60 + 59) * 1000LL + 999;
    // The 59 s and 999 ms are dropped; rounding would give 09:06.
    EXPECT_EQ(hhmm(t, UTC), "09:05");
    EXPECT_EQ(hhmm(t, Fixed(3600)), "10:05");
}

TEST(ClockTest, WhenPhrases) {
    const std::int64_t now = 1'709'649'000'000; // 2024-03-05 14:30 UTC
    const std::int64_t day = 86'400'000;
    struct Case {
        std::int64_t at;
        const char* want;
    } cases[] = {
        {now, "14:30"},
        {now - 3 * day, "14:30"},
        {now + day, "14:30"},
        {now + day + 1, "le 06/03 à 14:30 (dans 1 j)"},
        {now + 3 * day - 1, "le 08/03 à 14:29 (dans 2 j)"},
        {now + 2 * day + 60'000, "le 07/03 à 14:31 (dans 2 j)"},
        {now + 6 * 3600'000, "20:30"},
    };
    // Past instants, and those up to exactly 24 hours ahead, give the time alone. One millisecond
    // more adds the date and the count of whole days, so 3 days less 1 ms says 2.
    for (const auto& c : cases) EXPECT_EQ(when(c.at, now, UTC), c.want) << c.at - now;
    EXPECT_EQ(when(now + 2 * day, now, Fixed(3600)), "le 07/03 à 15:30 (dans 2 j)");
}

TEST(ClockTest, LocalFollowsTheMachineZone) {
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    const Local local;
    EXPECT_EQ(local.offset_s(1'704'067'200'000), 3600);  // 2024-01-01, winter
    EXPECT_EQ(local.offset_s(1'719'792'000'000), 7200);  // 2024-07-01, summer
    EXPECT_EQ(hhmm(1'719'792'000'000, *Local::shared()), "02:00");
    setenv("TZ", "UTC", 1);
    tzset();
    // The same object answers for the new zone, so the offset is looked up per call and not kept
    // from construction.
    EXPECT_EQ(local.offset_s(1'719'792'000'000), 0);
}

} // namespace
} // namespace dudove::clock
