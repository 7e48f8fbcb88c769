// Subscription limits met during a turn, on the scripted stand-in: the turn goes back to the queue,
// then the agent moves to a free connected subscription or waits for the reset.
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/civil_time.hpp"
#include "claude/quota.hpp"
#include "log_capture.hpp"
#include "runner/limits.hpp"
#include "runner/queue.hpp"
#include "runner_fixture.hpp"
#include "store/accounts.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Times here are milliseconds since the epoch, as clock_.now_ms() gives them, so resets are
// written as now plus a multiple of this.
constexpr std::int64_t HOUR_MS = 3'600'000;
// The end of a 429 without a reset time: a quarter of an hour.
constexpr std::int64_t DEFAULT_HOLD_MS = 900'000;

// Runs a real Runner against the scripted `claude`. A test lists the limited subscriptions with
// limit(), subscribes to the bus before start() so that no early event is missed, sends a message,
// then checks the notices, the agent's record and the queue file. The clock stands still unless a
// test moves it, so each expected end of a wait can be computed exactly.
class RunnerLimits : public RunnerFixture {
protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // lines below would go on with a home that may be half made.
        if (HasFatalFailure()) return;
        for (auto name : {"FAKE_CLAUDE_VERSION", "FAKE_CLAUDE_HANG", "FAKE_CLAUDE_SILENT", "FAKE_CLAUDE_STDIN",
                          "FAKE_CLAUDE_CONTEXT_USE", "FAKE_CLAUDE_SESSION", "FAKE_CLAUDE_TURN_MS", "FAKE_CLAUDE_TRACE",
                          "FAKE_CLAUDE_RESETS_AT"})
            ::unsetenv(name);
        ctx_ = runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/true");
        ctx_->clock = &clock_;
        // The guard is given the same clock as the context, so holds end for both when a test
        // moves clock_.
        ctx_->quota = quota::QuotaGuard::with_source(std::nullopt, clock_);
        // Together the two delays make half a second, well inside the five seconds TearDown gives
        // the runner to stop.
        ctx_->runner_timing.kill_after = 300ms;
        ctx_->runner_timing.kill_wait = 200ms;
        const fs::path base = home_.root.parent_path();
        fs::create_directories(base / "claude-config");
        ::setenv("CLAUDE_CONFIG_DIR", (base / "claude-config").c_str(), 1);
        ::setenv("FAKE_CLAUDE_RECORD", (base / "record.json").c_str(), 1);
        // Only the path is set here. The file appears at the first limit() call, and tests that
        // never call it run with no limited subscription.
        limited_file_ = base / "limited";
        ::setenv("FAKE_CLAUDE_LIMITED", limited_file_.c_str(), 1);
        std::ofstream(base / "scenario") << "serve\n";
        ::setenv("FAKE_CLAUDE_SCENARIO", (base / "scenario").c_str(), 1);
    }
    // The runner goes first, while the home and the variables its `claude` depends on are still
    // there. runner_ is null in a test that never called start().
    void TearDown() override {
        if (runner_) runner_->shutdown_and_wait(5s);
        RunnerFixture::TearDown();
        for (auto name : {"CLAUDE_CONFIG_DIR", "FAKE_CLAUDE_RECORD", "FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_LIMITED",
                          "FAKE_CLAUDE_RESETS_AT", "FAKE_CLAUDE_TURN_MS"})
            ::unsetenv(name);
    }

    // The subscriptions whose turns hit their limit.
    void limit(std::initializer_list<std::string> keys) {
        // Each call replaces the whole list, so limit({}) lifts every limit. A key is "machine" or
        // the id that account() returned.
        std::ofstream out(limited_file_, std::ios::trunc);
        for (const auto& k : keys) out << k << "\n";
    }
    // A login subscription, connected or not (its credentials file).
    std::string account(std::string_view label, bool connected) {
        // EXPECT and an early return, because the ASSERT macros cannot be used in a function that
        // returns a value. A failure gives an empty id.
        auto made = accounts::create(home_, label, accounts::Kind::Login);
        EXPECT_TRUE(made);
        if (!made) return {};
        // The presence of the file is what makes the subscription count as connected; its content
        // is an empty object. The temporary stream closes at the end of the statement, so the file
        // is complete before the id is returned.
        if (connected) std::ofstream(accounts::accounts_dir(home_) / made->id / ".credentials.json") << "{}";
        return made->id;
    }
    // Empty means the agent runs on the machine's own account. The agent must exist, since the
    // result of get() is used unchecked.
    std::optional<std::string> record_account() const { return store::get(home_, agent_)->account; }
    // The state read from disk is written out again as JSON so that tests can name its fields.
    // With nothing on disk the result is a null Json.
    Json queue_file() const {
        auto held = held_on_disk();
        return held ? Json::parse(runner::serialize(*held)) : Json();
    }
    Json recorded() const {
        std::ifstream in(home_.root.parent_path() / "record.json");
        return Json::parse(in);
    }
    // The owner's messages the agent's log shows.
    std::size_t user_messages() const {
        // An entry without a role reads as "" and is not counted. Replays must not raise this
        // number: a message tried four times still has one user line.
        std::size_t n = 0;
        for (const auto& m : events::read_all(home_.agent_dir(agent_))) n += m.value("role", "") == "user";
        return n;
    }
    // The text has only hours and minutes, so two ends within the same minute look alike. Tests
    // that need the exact end compare hold_until as well.
    static std::string wait_text(std::int64_t until) {
        return "⏳ limite d'abonnement atteinte — je reprends à " + clock::hhmm(until, clock::Local{}) + ".";
    }
    // Lets the wait's end come and has the worker look again.
    void pass_reset(runner::Runner& r, std::int64_t until) {
        // One millisecond past the end, so that the result does not hang on how the end itself is
        // compared.
        clock_.set_ms(until + 1);
        r.quota_changed();
    }

    fs::path limited_file_;
};

// The unconnected subscription is created before the connected one, so reaching "Pro" proves that
// "Veille" was looked at and passed over. The log line checked below gives the reason for that.
TEST_F(RunnerLimits, ALimitOnTheMachineMovesTheAgentToTheFirstFreeConnectedSubscription) {
    const std::string idle = account("Veille", false);
    const std::string pro = account("Pro", true);
    limit({"machine"});
    ::setenv("FAKE_CLAUDE_RESETS_AT", std::to_string(clock_.now_ms() + HOUR_MS).c_str(), 1);
    // Subscribed before start(), so that nothing the runner posts can be missed.
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    auto& r = start();
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end","agent":"alpha","is_error":false,"stopped":false)"));
    ASSERT_TRUE(wait_message(sub, "🔁 limite atteinte sur « compte de la machine » — je passe sur « Pro » et je reprends."));
    // Replayed on the new subscription, shown once.
    ASSERT_TRUE(wait_message(sub, "reçu : bonjour"));
    EXPECT_EQ(record_account(), pro);
    // The move shows in the child itself: `claude` is launched with the chosen subscription's
    // folder as its configuration directory, not the one SetUp exported.
    EXPECT_EQ(recorded()["env"]["CLAUDE_CONFIG_DIR"], (accounts::accounts_dir(home_) / pro).string());
    EXPECT_TRUE(r.uses_account(pro));
    EXPECT_FALSE(r.uses_account(idle));
    EXPECT_EQ(user_messages(), 1u);
    // The other runners see the machine as limited until the reset.
    EXPECT_EQ(ctx_->quota->held_until("machine"), clock_.now_ms() + HOUR_MS);
    // The full line with the id is matched, so an entry about another subscription would not
    // satisfy it.
    EXPECT_EQ(logs.count("rotation : abonnement écarté (pas connecté) agent=\"alpha\" account=\"" + idle + "\""), 1u) << logs.text();
    EXPECT_EQ(logs.count("rejeu du message après la limite d'abonnement"), 1u);
    settle();
    // After a move there is nothing to wait for: neither a hold nor the replayed message may
    // remain in the file.
    EXPECT_EQ(queue_file()["hold_until"], nullptr);
    EXPECT_EQ(queue_file()["items"], Json::array());
}

// Three ways to have nowhere to go, each run from the stop at the limit to both replies. The cases
// share one home, so each clears what the former left, while the clock keeps running on from the
// last reset.
TEST_F(RunnerLimits, WithNoFreeConnectedSubscriptionTheConversationWaitsForTheReset) {
    struct Case {
        std::string name;
        bool reset_given; // a rejected rate-limit event with its reset, else a bare 429
        bool other_connected;
        bool other_limited;
    };
    for (const Case& c : {Case{"no other subscription", true, false, false},
                          Case{"the other one not connected", false, false, false},
                          Case{"the other one limited too", true, true, true}}) {
        SCOPED_TRACE(c.name);
        // The error_code overloads keep a missing folder or file from throwing, as on the first
        // pass.
        std::error_code ec;
        fs::remove_all(accounts::accounts_dir(home_), ec);
        fs::remove(accounts::accounts_file(home_), ec);
        fs::remove(home_.agent_dir(agent_) / "messages.jsonl", ec);
        // A new guard forgets the holds of the case before, which would otherwise mix with this
        // one's.
        ctx_->quota = quota::QuotaGuard::with_source(std::nullopt, clock_);
        const std::int64_t now = clock_.now_ms();
        if (c.name != "no other subscription") {
            const std::string other = account("Pro", c.other_connected);
            // This hold ends an hour after the machine's, yet the expected wait stays the
            // machine's reset: the agent waits for the subscription it is on.
            if (c.other_limited) ctx_->quota->hold(other, now + 2 * HOUR_MS);
        }
        limit({"machine"});
        // Whole seconds here, where other tests give milliseconds; both must lead to the right
        // end.
        if (c.reset_given) ::setenv("FAKE_CLAUDE_RESETS_AT", std::to_string((now + HOUR_MS) / 1000).c_str(), 1);
        else ::unsetenv("FAKE_CLAUDE_RESETS_AT");
        // Dividing then multiplying drops the milliseconds, as the seconds form does. With now at
        // 1,700,000,000,123 the reset is 1,700,003,600,123 and the wait ends at 1,700,003,600,000.
        // A bare 429 keeps them: now plus 900,000.
        const std::int64_t until = c.reset_given ? (now + HOUR_MS) / 1000 * 1000 : now + DEFAULT_HOLD_MS;

        auto sub = ctx_->bus->subscribe();
        auto& r = start();
        r.send_from_app_with("bonjour", std::nullopt, {}, {});
        ASSERT_TRUE(wait_message(sub, wait_text(until)));
        ASSERT_TRUE(wait_event(sub, R"("state":"waiting")"));
        EXPECT_EQ(r.state(), runner::State::waiting);
        EXPECT_EQ(record_account(), std::nullopt);
        // A message arriving meanwhile waits behind it and its sender is told when.
        r.send_from_app_with("et ceci", std::nullopt, {}, {});
        ASSERT_TRUE(wait_message(sub, "⏳ limite d'abonnement — reprise à " + clock::hhmm(until, clock::Local{})));
        // Read while the runner is still waiting: the hold and both messages must already be on
        // disk, since a start takes up the queue from that file.
        Json queue = queue_file();
        EXPECT_EQ(queue["hold_until"], until);
        ASSERT_EQ(queue["items"].size(), 2u);
        EXPECT_EQ(queue["items"][0]["text"], "bonjour");
        // "bonjour" has met the limit once and will be replayed; "et ceci" was never sent, so its
        // count is still zero.
        EXPECT_EQ(queue["items"][0]["replays"], 1);
        EXPECT_EQ(queue["items"][1]["replays"], 0);

        // Lifted before the clock moves, or the replay would meet the same limit again.
        limit({});
        pass_reset(r, until);
        ASSERT_TRUE(wait_message(sub, "reçu : bonjour"));
        ASSERT_TRUE(wait_message(sub, "reçu : et ceci"));
        // The reply comes before its turn ends: a runner stopped in between keeps the message queued.
        ASSERT_TRUE(wait_event(sub, R"("state":"idle")"));
        EXPECT_EQ(user_messages(), 2u);
        settle();
    }
}

// The owner changes the subscription while a turn runs on the old one. When that turn meets its
// limit, the runner must follow the new choice instead of looking for a subscription itself.
TEST_F(RunnerLimits, AChangeOfSubscriptionDuringTheTurnIsFollowed) {
    struct Case {
        bool new_one_limited;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.new_one_limited);
        std::error_code ec;
        fs::remove_all(accounts::accounts_dir(home_), ec);
        fs::remove(accounts::accounts_file(home_), ec);
        // The former case leaves the agent on "Pro"; each one must begin on the machine.
        edit([](store::AgentConfig& a) { a.account.reset(); });
        ctx_->quota = quota::QuotaGuard::with_source(std::nullopt, clock_);
        const std::int64_t now = clock_.now_ms();
        const std::string pro = account("Pro", true);
        const std::int64_t pro_end = now + 3 * HOUR_MS;
        if (c.new_one_limited) ctx_->quota->hold(pro, pro_end);
        limit({"machine"});
        ::setenv("FAKE_CLAUDE_RESETS_AT", std::to_string(now + HOUR_MS).c_str(), 1);
        // Long enough for the owner's change to land while the turn runs.
        ::setenv("FAKE_CLAUDE_TURN_MS", "800", 1);

        auto sub = ctx_->bus->subscribe();
        auto& r = start();
        r.send_from_app_with("bonjour", std::nullopt, {}, {});
        // The change must come after the turn has begun. Made earlier, it would put the turn on
        // "Pro" from the start and the machine's limit would never be met.
        ASSERT_TRUE(wait_event(sub, R"("state":"working")"));
        edit([&](store::AgentConfig& a) { a.account = pro; });
        if (c.new_one_limited) {
            // The wait goes to the later of the two resets.
            ASSERT_TRUE(wait_message(sub, wait_text(pro_end)));
            settle();
            EXPECT_EQ(queue_file()["hold_until"], pro_end);
            EXPECT_EQ(record_account(), pro);
        } else {
            // The wording differs from a move the runner chooses: « je reprends sur » and not « je
            // passe sur ».
            ASSERT_TRUE(wait_message(sub, "🔁 limite atteinte sur « compte de la machine » — je reprends sur « Pro »."));
            ASSERT_TRUE(wait_message(sub, "reçu : bonjour"));
            EXPECT_TRUE(r.uses_account(pro));
            EXPECT_EQ(user_messages(), 1u);
            settle();
        }
        fs::remove(home_.agent_dir(agent_) / "messages.jsonl", ec);
    }
}

// Two subscriptions and the machine: one message moves at most three times, then waits.
TEST_F(RunnerLimits, AMessageGoesRoundTheSubscriptionsOnceThenWaits) {
    // The guard's holds are over by its own clock, so that only the round itself stops the moves.
    common::ManualClock later(clock_.now_ms() + 48 * HOUR_MS);
    // The guard's clock is two days ahead, so a hold of a quarter of an hour from clock_ is
    // already over for it and each limited subscription still looks free.
    ctx_->quota = quota::QuotaGuard::with_source(std::nullopt, later);
    const std::string a = account("Alpha", true);
    const std::string b = account("Beta", true);
    edit([&](store::AgentConfig& c) { c.account = a; });
    limit({"machine", a, b});
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    auto& r = start();
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    // Computed after the send without risk, because clock_ does not move during the four tries.
    const std::int64_t until = clock_.now_ms() + DEFAULT_HOLD_MS;
    // A longer delay than usual: four turns have to run before this notice.
    ASSERT_TRUE(wait_message(sub, wait_text(until), 20s));
    EXPECT_EQ(logs.count("rotation : abonnement à la limite — l'agent passe sur un abonnement libre"), 3u);
    EXPECT_EQ(logs.count("rotation : déjà un tour de tous les abonnements pour ce message — attente de la reprise "
                         "agent=\"alpha\" count=3"),
              1u)
        << logs.text();
    auto got = notices();
    // Three moves and the wait. The tries go Alpha, Beta, Alpha, Beta, and the limit met on the
    // fourth finds the round used up.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "🔁 limite atteinte sur « Alpha » — je passe sur « Beta » et je reprends.");
    EXPECT_EQ(got[1], "🔁 limite atteinte sur « Beta » — je passe sur « Alpha » et je reprends.");
    EXPECT_EQ(got[2], "🔁 limite atteinte sur « Alpha » — je passe sur « Beta » et je reprends.");
    settle();
    // The moves were no replays; the wait is one.
    EXPECT_EQ(queue_file()["items"][0]["replays"], 2);
    // The wait leaves the agent where the last move put it.
    EXPECT_EQ(record_account(), b);
    EXPECT_EQ(user_messages(), 1u);
}

// The subscription never comes free here. The message goes through three waits, and the limit met
// on the third replay ends it with an error instead of a fourth wait.
TEST_F(RunnerLimits, AMessageIsGivenUpAtTheFourthLimitOfItsOwn) {
    limit({"machine"});
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    for (int wait = 0; wait < 3; ++wait) {
        SCOPED_TRACE(wait);
        // Taken anew each time, because pass_reset moved the clock by 900,001 ms in the round
        // before.
        const std::int64_t until = clock_.now_ms() + DEFAULT_HOLD_MS;
        ASSERT_TRUE(wait_message(sub, wait_text(until)));
        // The worker must have reached its wait before the clock is moved and it is told to look
        // again.
        ASSERT_TRUE(wait_event(sub, R"("state":"waiting")"));
        pass_reset(r, until);
    }
    ASSERT_TRUE(wait_message(sub, "⚠️ limite d'abonnement : message abandonné après 3 reprises — Claude AI usage "
                                  "limit reached"));
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end","agent":"alpha","is_error":true,"stopped":false)"));
    ASSERT_TRUE(wait_event(sub, R"("state":"idle")"));
    settle();
    // Four tries, one user line.
    EXPECT_EQ(user_messages(), 1u);
    EXPECT_EQ(queue_file()["items"], Json::array());
}

TEST_F(RunnerLimits, TheOwnersStopCancelsTheWaitAndDropsTheMessage) {
    limit({"machine"});
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    ASSERT_TRUE(wait_message(sub, wait_text(clock_.now_ms() + DEFAULT_HOLD_MS)));
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r.stop_detailed(), (runner::StopOutcome{true, true}));
    ASSERT_TRUE(wait_message(sub, "⏹ attente annulée — message non envoyé : bonjour"));
    EXPECT_EQ(r.state(), runner::State::idle);
    settle();
    // The hold must go with the message, or the next one would wait for a reset that was
    // cancelled.
    EXPECT_EQ(queue_file()["hold_until"], nullptr);
    EXPECT_EQ(queue_file()["items"], Json::array());
}

// "Pro perso" is found by its id though it is not connected. "nue" has a folder but was never
// created as an account, and "inconnu" has neither, so both are shown by their key.
TEST_F(RunnerLimits, ASubscriptionIsShownByItsLabelElseByItsKey) {
    const std::string pro = account("Pro perso", false);
    fs::create_directories(accounts::accounts_dir(home_) / "nue");
    struct Case {
        std::string key, label;
    };
    for (const Case& c : {Case{"machine", "compte de la machine"}, Case{pro, "Pro perso"}, Case{"nue", "nue"},
                          Case{"inconnu", "inconnu"}})
        EXPECT_EQ(runner::account_label(*ctx_, c.key), c.label) << c.key;
}

// A turn a stop cut off is replayed at the next start under the words of that replay, not of a
// subscription limit's; its user line is not posted a second time.
TEST_F(RunnerLimits, ATurnCutByAStopIsLoggedAsItsReplayNotALimits) {
    // Planted before start(): "items" is empty and "turn" holds the turn that was running. Nothing
    // is sent in this test, so the turn must come from this file alone, and its replays go from 0
    // to 1.
    test_support::spit(runner::queue_path(home_, agent_),
                       R"({"hold_until":null,"items":[],"turn":{"text":"bonjour","origin":{"kind":"app"},"replays":0,"tools":0}})");
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    start();
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end","agent":"alpha","is_error":false,"stopped":false)"));
    EXPECT_EQ(logs.count("tour coupé par un arrêt — repris une fois agent=\"alpha\" replays=1"), 1u) << logs.text();
    EXPECT_EQ(logs.count("rejeu du message après la limite d'abonnement"), 0u) << logs.text();
    // Zero and not one: the file was planted without a user line in the log, so any line found
    // would come from the replay.
    EXPECT_EQ(user_messages(), 0u);
}

} // namespace
} // namespace runner_test
