// The Chief's wake limits: pending senders, the spacing, the hourly and daily caps, the history.
#include "chief/wake.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace wake = dudove::chief::wake;
using Kind = wake::Outcome::Kind;

// Times are in milliseconds. T0 lies ten days after zero, so going back a whole day from it stays
// positive.
constexpr std::int64_t MINUTE = 60'000, HOUR = 3'600'000, DAY = 86'400'000, T0 = 10 * DAY;

TEST(ChiefWake, PendingLabelsAreCleanUniqueAndAtMostSix) {
    wake::Wake w;
    w.ask("veilleur");
    // Trimming makes this the same label as the one before, so it is not added. Seven distinct
    // labels are asked for in all, and the last, "f", is dropped at the limit of six.
    w.ask(" veilleur\n");
    for (const char* s : {"a", "b", "c", "d", "e", "f"}) w.ask(s);
    EXPECT_EQ(w.pending, (std::vector<std::string>{"veilleur", "a", "b", "c", "d", "e"}));
    auto woken = w.take(T0, true, true, {});
    ASSERT_EQ(woken.kind, Kind::Woken);
    EXPECT_EQ(woken.senders, "veilleur, a, b, c, d, e");
    EXPECT_EQ(woken.text,
              "[dudove] du courrier t'attend dans ta boîte (de veilleur, a, b, c, d, e) — lis-la avec chief_inbox");
    EXPECT_TRUE(w.pending.empty());
    EXPECT_EQ(w.last, T0);
}

TEST(ChiefWake, DecisionsInOrder) {
    wake::Wake w;
    EXPECT_EQ(w.take(T0, true, true, {}).kind, Kind::Nothing);
    w.ask("x");
    // A false second argument throws the pending labels away, whereas a false third argument,
    // below, keeps them for a later take.
    EXPECT_EQ(w.take(T0, false, true, {}).kind, Kind::Dropped);
    EXPECT_TRUE(w.pending.empty());

    w.ask("x");
    auto busy = w.take(T0, true, false, {});
    EXPECT_EQ(busy.kind, Kind::Wait);
    EXPECT_EQ(busy.why, "chef occupé ou en pause");
    EXPECT_EQ(w.pending.size(), 1u);
    // No new ask is needed here: the label kept by the wait is enough to wake.
    ASSERT_EQ(w.take(T0, true, true, {}).kind, Kind::Woken);

    w.ask("y");
    // One millisecond short of two minutes still waits; exactly two minutes wakes.
    auto soon = w.take(T0 + 2 * MINUTE - 1, true, true, {T0});
    EXPECT_EQ(soon.kind, Kind::Wait);
    EXPECT_EQ(soon.why, "moins de 2 min depuis le dernier réveil");
    EXPECT_EQ(w.take(T0 + 2 * MINUTE, true, true, {T0}).kind, Kind::Woken);
}

TEST(ChiefWake, CapsAreReportedOnceUntilTheNextWakeUp) {
    std::vector<std::int64_t> hour;
    // Six wake-ups from 50 to 25 minutes before T0: all within the hour, and the last one old
    // enough for the two-minute spacing not to interfere.
    for (int i = 0; i < 6; ++i) hour.push_back(T0 - 50 * MINUTE + i * 5 * MINUTE);
    wake::Wake w;
    w.ask("x");
    auto first = w.take(T0, true, true, hour);
    EXPECT_EQ(first.kind, Kind::Capped);
    EXPECT_EQ(first.why, "6 réveils dans l'heure");
    // The same cap met again gives Wait instead of Capped, so a caller that reports on Capped does
    // so only once.
    auto again = w.take(T0, true, true, hour);
    EXPECT_EQ(again.kind, Kind::Wait);
    EXPECT_EQ(again.why, "6 réveils dans l'heure");
    // An hour later the oldest ones are out of the window.
    ASSERT_EQ(w.take(T0 + HOUR, true, true, hour).kind, Kind::Woken);
    // The wake-up resets the flag, so the next cap will be reported again.
    EXPECT_FALSE(w.told);

    std::vector<std::int64_t> day;
    for (int i = 0; i < 20; ++i) day.push_back(T0 - 23 * HOUR + i * HOUR); // none in the last hour
    wake::Wake daily_wake;
    daily_wake.ask("y");
    auto daily = daily_wake.take(T0, true, true, day);
    EXPECT_EQ(daily.kind, Kind::Capped);
    EXPECT_EQ(daily.why, "20 réveils dans la journée");
    // Nineteen remain within the day, one under the cap.
    day.front() = T0 - DAY; // exactly 24 hours before T0: no longer counted
    wake::Wake fresh;
    fresh.ask("y");
    EXPECT_EQ(fresh.take(T0, true, true, day).kind, Kind::Woken);
}

class ChiefWakeHistory : public test_support::BareHomeFixture {
protected:
    fs::path file() const { return home_.root / "chief-wakes.json"; }
};

TEST_F(ChiefWakeHistory, LoadsTheLastDayAndFailsClosed) {
    EXPECT_TRUE(wake::load_history(home_, T0).empty());
    // The entry exactly one day old is dropped, the one a millisecond younger is kept, and so is
    // one in the future.
    std::ofstream(file()) << "[" << T0 - DAY << "," << T0 - DAY + 1 << "," << T0 + 5 << "]";
    EXPECT_EQ(wake::load_history(home_, T0), (std::vector<std::int64_t>{T0 - DAY + 1, T0 + 5}));
    // One wrong element spoils the whole list: a string, a decimal number, or
    // 18446744073709551615, which does not fit a signed 64-bit integer. An empty file is refused
    // too, unlike a missing one.
    for (const char* bad : {"x", "{}", "[1, \"2\"]", "[1.0]", "[18446744073709551615]", ""}) {
        std::ofstream(file(), std::ios::trunc) << bad;
        // Twenty wake-ups dated now fill the daily cap, so a history that cannot be read holds
        // wake-ups back instead of lifting the limits.
        EXPECT_EQ(wake::load_history(home_, T0), std::vector<std::int64_t>(20, T0)) << bad;
        EXPECT_EQ(slurp(file()), bad);
    }
    // The file is still the empty one left by the loop; the made-up entries follow the time passed
    // in.
    EXPECT_EQ(wake::load_history(home_, 0), std::vector<std::int64_t>(20, 0));
}

TEST_F(ChiefWakeHistory, SavedCompactAndPrivate) {
    wake::save_history(home_, {T0 - 5, T0});
    EXPECT_EQ(slurp(file()), "[" + std::to_string(T0 - 5) + "," + std::to_string(T0) + "]");
    EXPECT_EQ(mode_of(file()), 0600u);
}

} // namespace
