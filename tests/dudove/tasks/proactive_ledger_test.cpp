// The proactive ledger with an injected time and the owner's zone: quiet hours, the daily cap,
// the urgent allowance, the digest, the day roll-over and the file that is never rewritten when
// it does not read.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/civil_time.hpp"
#include "log_capture.hpp"
#include "store/owner_tz.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "tasks/ledger.hpp"

namespace {

using namespace dudove;
using namespace dudove::proactive::ledger;
using test_support::slurp;

std::shared_ptr<const clock::Tz> rule(std::string_view text) {
    auto z = std::make_shared<proactive::owner_tz::Zone>();
    z->rule = proactive::owner_tz::parse_posix(text);
    return z;
}

// The owner lives at UTC+10 while the test names owner times: at(day, h, m) is that local time.
const auto OWNER = rule("<+10>-10");
// Owner hours become UTC by taking off ten, and the date may go back with them: at(16, 9) is 23:00
// UTC on 15 December. Code that worked in UTC days or hours would miss the expected results.
std::int64_t at(std::uint32_t day, std::int64_t h, std::int64_t m = 0) {
    return (clock::days_from_civil(2026, 12, day) * 86'400 + (h - 10) * 3600 + m * 60) * 1000;
}

class Ledgers : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        alpha = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt})->id;
    }
    // Goes through with, so each call starts from the ledger file the last one left. now is passed
    // twice: to with, beside the zone, for the current day, and to admit_update to judge the hour
    // and stamp the point.
    Verdict admit(std::string text, std::int64_t now, bool urgent = false) {
        auto v = with(home_, alpha, now, *OWNER,
                      [&](Ledger& l) { return l.admit_update("Alpha", text, urgent, now, *OWNER); });
        EXPECT_TRUE(v) << v.error().text;
        return v ? *v : Verdict{};
    }
    // Gives the grouped text of the held points, or nothing when they have to wait or there are
    // none. value() throws if the ledger could not be used, which fails the test.
    std::optional<std::string> flush(std::int64_t now) {
        return with(home_, alpha, now, *OWNER, [&](Ledger& l) { return l.take_flush("Alpha", now, *OWNER); }).value();
    }
    Ledger stored() { return load(home_, alpha).value(); }

    std::string alpha;
};

const Verdict QUIET{Verdict::Kind::Hold, {}, HoldReason::quiet};
const Verdict CAP{Verdict::Kind::Hold, {}, HoldReason::cap};

TEST_F(Ledgers, QuietHoursRunFrom22To8InTheOwnersZone) {
    EXPECT_EQ(admit("a", at(16, 21, 59)), (Verdict{Verdict::Kind::Send, "📌 **Point de Alpha**\n\na"}));
    EXPECT_EQ(admit("b", at(16, 22, 0)), QUIET);
    EXPECT_EQ(admit("c", at(17, 7, 59)), QUIET);
    // 08:00 the next owner day: the held points come with the new one.
    EXPECT_EQ(admit("d", at(17, 8, 0)),
              (Verdict{Verdict::Kind::Send, "📌 **Points regroupés de Alpha** (2)\n\n— 22:00 : b\n\n— 07:59 : c"
                                            "\n\n— 08:00 (maintenant) : d"}));
    // The grouped message used one of the new day's sends for three points, and the count
    // restarted although the held points crossed midnight.
    const Ledger l = stored();
    EXPECT_EQ(l.day, "2026-12-17");
    EXPECT_EQ(l.updates, 1u);
    EXPECT_TRUE(l.digest.empty());
}

TEST_F(Ledgers, SixADayThenTheCapAndTheNextDaysFlush) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(admit("p" + std::to_string(i), at(16, 9, i)).kind, Verdict::Kind::Send);
    EXPECT_EQ(admit("seventh", at(16, 10)), CAP);
    EXPECT_EQ(flush(at(16, 12)), std::nullopt); // the cap holds flushes too
    const std::string before = slurp(path(home_, alpha));
    EXPECT_EQ(flush(at(16, 12, 30)), std::nullopt);
    EXPECT_EQ(slurp(path(home_, alpha)), before); // nothing changed, nothing written

    EXPECT_EQ(flush(at(17, 7, 59)), std::nullopt); // a new day, still quiet
    EXPECT_EQ(flush(at(17, 8)), "📌 **Points regroupés de Alpha** (1)\n\n— 10:00 : seventh");
    // A flush counts as one of the day's updates, so it gives no way round the cap.
    EXPECT_EQ(stored().updates, 1u);
    EXPECT_EQ(flush(at(17, 9)), std::nullopt);
}

TEST_F(Ledgers, OneUrgentPointADayAtAnyHour) {
    // 03:00 is a quiet hour, yet the urgent point goes out. It is counted under urgent and leaves
    // the ordinary updates untouched.
    EXPECT_EQ(admit("feu", at(16, 3), true), (Verdict{Verdict::Kind::Send, "🚨 **Urgent — Alpha**\n\nfeu"}));
    EXPECT_EQ(stored().updates, 0u);
    EXPECT_EQ(stored().urgent, 1u);
    // With the allowance spent, the second urgent point is treated as an ordinary one, and 03:05
    // is within quiet hours.
    EXPECT_EQ(admit("encore", at(16, 3, 5), true), QUIET);
    // The wake a member takes shares the same allowance.
    auto wake = with(home_, alpha, at(16, 4), *OWNER, [](Ledger& l) { return l.take_daily_wake(); });
    EXPECT_EQ(wake, false);
    wake = with(home_, alpha, at(17, 4), *OWNER, [](Ledger& l) { return l.take_daily_wake(); });
    EXPECT_EQ(wake, true);
}

TEST_F(Ledgers, DigestKeepsTwentyAndCountsTheDropped) {
    for (int i = 0; i < 25; ++i) EXPECT_EQ(admit("n" + std::to_string(i), at(16, 23, i)), QUIET);
    const Ledger held = stored();
    // 25 points against a limit of 20 push out the five oldest, n0 to n4; they are only counted,
    // and the grouped text reports that count.
    ASSERT_EQ(held.digest.size(), 20u);
    EXPECT_EQ(held.digest.front().text, "n5");
    EXPECT_EQ(held.digest_dropped, 5u);

    const Verdict v = admit("jour", at(17, 9, 15));
    ASSERT_EQ(v.kind, Verdict::Kind::Send);
    std::string want = "📌 **Points regroupés de Alpha** (20)";
    for (int i = 5; i < 25; ++i) want += "\n\n— 23:" + fmt::format("{:02}", i) + " : n" + std::to_string(i);
    want += "\n\n(+5 points plus anciens non repris)\n\n— 09:15 (maintenant) : jour";
    EXPECT_EQ(v.text, want);
    // Once reported, the dropped count must go back to zero, or the next digest would announce the
    // same five again.
    EXPECT_EQ(stored().digest_dropped, 0u);
}

TEST_F(Ledgers, FileFormatAndTheFirstPoint) {
    // Has to exist before admit, or the line logged by that write would be missed.
    test_support::LogCapture logs;
    admit("a", at(16, 9));
    const std::string text = slurp(path(home_, alpha));
    // Compares the whole text, so key order, two-space indent and the lack of a final newline are
    // all fixed. peer is absent while its map is empty and shows up further down, once a send is
    // counted.
    EXPECT_EQ(text, "{\n  \"day\": \"2026-12-16\",\n  \"fires\": 0,\n  \"updates\": 1,\n  \"urgent\": 0,\n  \"asks\": 0,\n"
                    "  \"digest\": [],\n  \"digest_dropped\": 0,\n  \"refusals\": [],\n  \"secrets_pending\": []\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path(home_, alpha).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(home_.agent_dir(alpha) / "proactive.json.tmp"));
    EXPECT_EQ(logs.count("registre proactif écrit agent=\"alpha\" day=\"2026-12-16\" fires=0 updates=1 urgent=0 "
                         "asks=0 waiting=0 refusals=0"),
              1u)
        << logs.text();

    // Peers: 20 a day to each agent, counted apart; a refusal writes nothing.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(with(home_, alpha, at(16, 10), *OWNER, [](Ledger& l) { return l.count_peer_send("beta"); }), true);
    const std::string full = slurp(path(home_, alpha));
    EXPECT_NE(full.find("\"peer\": {\n    \"beta\": 20\n  }"), std::string::npos) << full;
    EXPECT_EQ(with(home_, alpha, at(16, 10), *OWNER, [](Ledger& l) { return l.count_peer_send("beta"); }), false);
    EXPECT_EQ(slurp(path(home_, alpha)), full);
    EXPECT_EQ(with(home_, alpha, at(16, 10), *OWNER, [](Ledger& l) { return l.count_peer_send("gamma"); }), true);
    // A new day empties the map.
    EXPECT_EQ(read(home_, alpha, at(17, 10), *OWNER)->peer.size(), 0u);
}

TEST_F(Ledgers, ReadingKeepsUnknownKeysOutAndRefusesBadFiles) {
    // The read happens at about 1.8e12 ms, so a refusal until 5 has lapsed and one until
    // 99999999999999 has not. Keys left out, such as updates, read as zero.
    std::ofstream(path(home_, alpha)) << R"({"day":"2026-12-16","other":{"x":1},"refusals":[{"target":"a","until_ms":5},
        {"until_ms":99999999999999,"target":"b"}],"secrets_pending":["s"]})";
    auto l = read(home_, alpha, at(16, 9), *OWNER);
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_EQ(l->day, "2026-12-16");
    EXPECT_EQ(l->updates, 0u);
    ASSERT_EQ(l->refusals.size(), 1u); // the lapsed one goes
    EXPECT_EQ(l->refusals[0].target, "b");
    EXPECT_EQ(l->secrets_pending, std::vector<std::string>{"s"});

    // Each text breaks a different rule: a repeated key, a digest entry with text alone, a
    // negative count, a count given as a string, a null day, a fractional peer count, text after
    // the object, an empty file.
    const char* bad[] = {
        R"({"updates":1,"updates":2})",
        R"({"digest":[{"text":"x"}]})",
        R"({"updates":-1})",
        R"({"updates":"1"})",
        R"({"day":null})",
        R"({"peer":{"b":1.5}})",
        R"({} x)",
        "",
    };
    for (const char* text : bad) {
        std::ofstream(path(home_, alpha), std::ios::trunc) << text;
        test_support::LogCapture logs;
        auto r = with(home_, alpha, at(16, 9), *OWNER,
                      [](Ledger& l) { return l.admit_update("Alpha", "x", false, at(16, 9), *OWNER); });
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind, common::ErrorKind::unreadable);
        EXPECT_TRUE(r.error().text.starts_with("proactive.json de alpha illisible : ")) << r.error().text;
        EXPECT_EQ(logs.count("proactive.json illisible — jamais réécrit agent=\"alpha\""), 1u) << text;
        // The file must keep its exact bytes: saving a fresh ledger over it would lose counters
        // and held points it may still contain.
        EXPECT_EQ(slurp(path(home_, alpha)), text);
    }
}

TEST_F(Ledgers, UnknownAgentHasNoLedger) {
    auto r = with(home_, "nobody", at(16, 9), *OWNER, [](Ledger& l) { return l.take_daily_wake(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, common::ErrorKind::not_found);
    EXPECT_FALSE(std::filesystem::exists(home_.agent_dir("nobody")));
}

TEST(LedgerDay, RollAndDayKeys) {
    EXPECT_EQ(day_key(0, *rule("<+01>-1")), "1970-01-01");
    // One millisecond before the epoch belongs to the previous day, so the division into days has
    // to round down, not toward zero.
    EXPECT_EQ(day_key(-1, *rule("UTC0")), "1969-12-31");

    // The owner moves from UTC+10 to UTC-10 just after local midnight: the new key sorts first and
    // the day's counters stay.
    Ledger l;
    const std::int64_t just_after = at(17, 0, 5);
    l.roll(just_after, *OWNER);
    l.updates = 4;
    l.peer["beta"] = 3;
    // One minute on is 14:06 UTC on the 16th, which is 04:06 on the 16th at UTC-10. That key is
    // lower than the stored 17th; if it counted as a change of day, the move would hand out a
    // second set of allowances.
    l.roll(just_after + 60'000, *rule("<-10>10"));
    EXPECT_EQ(l.day, "2026-12-17");
    EXPECT_EQ(l.updates, 4u);
    // 12:00 on the 19th at UTC+10 is 16:00 on the 18th at UTC-10, later than the stored 17th, so
    // now the counters are cleared.
    l.roll(at(19, 12), *rule("<-10>10"));
    EXPECT_EQ(l.updates, 0u);
    EXPECT_TRUE(l.peer.empty());
}

TEST(LedgerPriority, Words) {
    using proactive::Priority;
    // No word at all means normal, but an empty or blank one is an error, as the last loop shows.
    // Case and surrounding blanks don't matter.
    EXPECT_EQ(proactive::parse_priority(std::nullopt), Priority::Normal);
    EXPECT_EQ(proactive::parse_priority("  URGENTE \t"), Priority::Urgent);
    EXPECT_EQ(proactive::parse_priority("urgent"), Priority::Urgent);
    EXPECT_EQ(proactive::parse_priority("Normal"), Priority::Normal);
    EXPECT_EQ(proactive::parse_priority("normale"), Priority::Normal);
    for (const char* bad : {"haute", "", "  "})
        EXPECT_EQ(proactive::parse_priority(bad),
                  std::unexpected(common::Error::invalid("priorite : normale ou urgente")));
}

TEST(ProactiveLedgerTest, HoldReasonsReadAsTheApiAnswersThem) {
    // Both directions are checked with the exact lower-case words; "Quiet" finds nothing, unlike
    // the priorities above.
    const std::pair<HoldReason, std::string_view> table[] = {{HoldReason::quiet, "quiet"}, {HoldReason::cap, "cap"}};
    for (const auto& [reason, text] : table) {
        EXPECT_EQ(name(reason), text);
        EXPECT_EQ(hold_reason_named(text), reason) << text;
    }
    for (std::string_view other : {"", "Quiet", "caps", "digest"})
        EXPECT_EQ(hold_reason_named(other), std::nullopt) << other;
}

} // namespace
