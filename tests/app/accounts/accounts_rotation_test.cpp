// Account rotation: which account a launch gets, the marks of exhausted accounts, the settings.
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include <nlohmann/json.hpp>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "accounts/accounts_rotation.hpp"
#include "common/clock.hpp"
#include "link/agents_home.hpp"

namespace {

namespace rot = app::accounts_rotation;
using Json = nlohmann::json;

// Gives the tests files under HomeTest's folders: the daemon's accounts and secrets, and the app's
// rotation state. KESTRUNE_AGENTS_HOME is unset before and after, so neither the developer's
// environment nor a test that sets it can redirect another test.
class RotationTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        ::unsetenv("KESTRUNE_AGENTS_HOME");
    }
    void TearDown() override {
        ::unsetenv("KESTRUNE_AGENTS_HOME");
        HomeTest::TearDown();
    }
    // The daemon's accounts a and b (and more), with their tokens.
    void daemon(const std::filesystem::path& home, std::string accounts, std::string tokens) {
        std::filesystem::create_directories(home);
        test_support::spit(home / "accounts.json", accounts);
        test_support::spit(home / "secrets.json", R"({"accounts":)" + tokens + "}");
    }
    void daemon_ab() {
        daemon(dir_ / ".kestrune-agents", R"([{"id":"a","label":"A","kind":"token"},{"id":"b","label":"","kind":"login"}])",
               R"({"a":"tok-a","b":"tok-b"})");
    }
    // Takes raw text, so that a test can also store a broken file; a second call replaces the
    // first state.
    void state(std::string json) {
        std::filesystem::create_directories(root());
        test_support::spit(root() / "accounts-rotation.json", json);
    }
    // Runs the settings command with JSON arguments and returns its reply, or its error as a JSON
    // string, so a test can compare either.
    Json set(std::string args) {
        app_test::FakeShell shell;
        app::shell::States states;
        app::shell::Ctx ctx{shell, states, "accounts_rotation_set", "main"};
        const auto payload = nlohmann::ordered_json::parse(args);
        app::shell::Args a;
        a.put("args", &payload);
        auto r = rot::accounts_rotation_set(ctx, a);
        return r ? Json::parse(r->dump()) : Json(r.error());
    }
    std::vector<std::string> order() {
        std::vector<std::string> ids;
        for (const auto& row : rot::view().accounts) ids.push_back(row.id);
        return ids;
    }
    // Now is 1,000,000 ms, so the marks of 2,000,000 and more in the tests lie in the future.
    common::ManualClock clock_{1'000'000};
};

TEST_F(RotationTest, WithoutAnyFileOnlyTheKeychainLoginIsListed) {
    const auto v = rot::view();
    ASSERT_EQ(v.accounts.size(), 1u);
    // The whole text is compared, so field order counts too. The x delimiter is needed because the
    // label ends with a parenthesis followed by a quote, which would close a plain raw string.
    const std::string want =
        R"x({"enabled":false,"order":["machine"],"accounts":[{"id":"machine","label":"Connexion de l'app (trousseau)",)x"
        R"("kind":"machine","has_token":true,"exhausted_until_ms":null,"seen":null}],"chosen":null})";
    EXPECT_EQ(rot::to_json(v).dump(), want);
    const auto p = rot::pick("a");
    EXPECT_EQ(p.id, "machine");
    EXPECT_EQ(p.token, std::nullopt);
}

TEST_F(RotationTest, TheDaemonHomeIsTheOneTheLinkReads) {
    daemon_ab();
    EXPECT_EQ(order(), (std::vector<std::string>{"machine", "a", "b"}));
    EXPECT_EQ(rot::view().accounts[2].label, "b"); // an empty label shows the id
    const auto other = dir_ / "elsewhere";
    daemon(other, R"([{"id":"z","label":"Zed"}])", R"({"z":"tok-z"})");
    ::setenv("KESTRUNE_AGENTS_HOME", other.c_str(), 1);
    // The variable is read again at each call, so a change takes effect in a running process; set
    // to an empty string it counts as unset.
    EXPECT_EQ(app::link::agents_home(), other);
    EXPECT_EQ(order(), (std::vector<std::string>{"machine", "z"}));
    ::setenv("KESTRUNE_AGENTS_HOME", "", 1);
    EXPECT_EQ(app::link::agents_home(), dir_ / ".kestrune-agents");
}

TEST_F(RotationTest, RotationPicksThePreferredThenTheFirstUsable) {
    daemon_ab();
    // Only machine is marked: b wins because it is asked for, and without a request machine is
    // skipped and a, next in order, is taken.
    state(R"({"enabled":true,"order":["machine","a","b"],"exhausted":{"machine":99000000}})");
    auto p = rot::pick("b", clock_);
    EXPECT_EQ(p.id, "b");
    EXPECT_EQ(p.token, "tok-b");
    EXPECT_EQ(rot::pick(std::nullopt, clock_).id, "a");
}

TEST_F(RotationTest, WhenEveryAccountIsExhaustedTheEarliestMarkWins) {
    daemon_ab();
    state(R"({"enabled":true,"exhausted":{"machine":5000000,"a":3000000,"b":2000000}})");
    EXPECT_EQ(rot::pick(std::nullopt, clock_).id, "b");
    // a and b share the earliest mark, and the order settles it: a comes before b.
    state(R"({"enabled":true,"exhausted":{"machine":5000000,"a":2000000,"b":2000000}})");
    EXPECT_EQ(rot::pick(std::nullopt, clock_).id, "a");
}

TEST_F(RotationTest, AnExhaustedChoiceFallsBackToTheKeychainWithRotationOff) {
    daemon_ab();
    // With rotation off, b is not tried although it has no mark, and machine is taken despite its
    // own mark: it is the last resort.
    state(R"({"enabled":false,"chosen":"a","exhausted":{"a":9000000,"machine":9000000}})");
    EXPECT_EQ(rot::pick(std::nullopt, clock_).id, "machine");
    state(R"({"enabled":false,"chosen":"a"})");
    EXPECT_EQ(rot::pick(std::nullopt, clock_).token, "tok-a");
}

TEST_F(RotationTest, AWhiteSpaceTokenIsNoToken) {
    // The escape in the JSON decodes to a real newline, so the token is two spaces and a line
    // break. Account a is chosen and unmarked, yet machine is picked, although exhausted, for want
    // of a usable token.
    daemon(dir_ / ".kestrune-agents", R"([{"id":"a"}])", R"({"a":"  \n"})");
    state(R"({"enabled":true,"chosen":"a","exhausted":{"machine":9000000}})");
    EXPECT_FALSE(rot::view(clock_).accounts[1].has_token);
    EXPECT_EQ(rot::pick(std::nullopt, clock_).id, "machine");
}

TEST_F(RotationTest, ALimitMarksTheTerminalsAccountUntilItsReset) {
    app_test::FakeShell shell;
    rot::remember(shell, "t1", {"machine", std::string(rot::MACHINE_LABEL), std::nullopt});
    rot::on_rejected(shell, "t1", 5'000'000, clock_);
    EXPECT_EQ(rot::load_state().exhausted.at("machine"), 5'000'000);
    // A terminal never remembered counts as running on machine. The new mark, 1,000,000 plus half
    // an hour or 2,800,000, replaces the later 5,000,000.
    rot::on_rejected(shell, "never-seen", 10, clock_); // in the past: half an hour from now
    EXPECT_EQ(rot::load_state().exhausted.at("machine"), 1'000'000 + rot::EXHAUSTED_FOR_MS);
    std::lock_guard lock(shell.mu);
    ASSERT_GE(shell.emitted.size(), 2u);
    EXPECT_EQ(shell.emitted[0].event, "session_account");
    const std::string want =
        R"x({"term_id":"t1","account":"machine","label":"Connexion de l'app (trousseau)","until_ms":5000000,"switched":false})x";
    EXPECT_EQ(shell.emitted[1].payload, want);
}

// What a chat runs on is told with its account: an API key the child gets, set by the launch or
// inherited from the app, and never the key itself.
TEST_F(RotationTest, AnApiKeyThatReachesTheChildIsToldWithTheAccount) {
    const char* saved = std::getenv("ANTHROPIC_API_KEY");
    const std::optional<std::string> was = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> inherited;
        // Outer empty: the launch says nothing of the key. Inner empty: it removes the variable.
        // Otherwise it sets that value.
        std::optional<std::optional<std::string>> set;
        bool clear_env, reaches;
    };
    // An empty value is no key, whether inherited or set, and one set by the launch hides the
    // app's. Clearing the environment drops an inherited key but not one set for the child.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {"sk-app", std::nullopt, false, true},
        {"", std::nullopt, false, false},
        {"sk-app", std::optional<std::string>(std::nullopt), false, false},
        {"sk-app", std::nullopt, true, false},
        {std::nullopt, std::optional<std::string>("sk-set"), true, true},
        {"sk-app", std::optional<std::string>(""), false, false},
    };
    for (const auto& c : cases) {
        if (c.inherited) ::setenv("ANTHROPIC_API_KEY", c.inherited->c_str(), 1);
        else ::unsetenv("ANTHROPIC_API_KEY");
        common::process::Spec cmd{.program = "claude"};
        cmd.clear_env = c.clear_env;
        if (c.set) cmd.env["ANTHROPIC_API_KEY"] = *c.set;
        // EXPECT, not ASSERT, so a failing case does not skip restoring the variable after the
        // loop.
        EXPECT_EQ(rot::api_key_reaches(cmd), c.reaches) << c.inherited.value_or("(unset)") << " " << c.clear_env;
    }
    if (was) ::setenv("ANTHROPIC_API_KEY", was->c_str(), 1);
    else ::unsetenv("ANTHROPIC_API_KEY");

    app_test::FakeShell shell;
    rot::remember(shell, "k1", {"machine", std::string(rot::MACHINE_LABEL), std::nullopt}, true);
    ASSERT_TRUE(rot::told_account_of("k1"));
    EXPECT_TRUE(rot::told_account_of("k1")->api_key);
    // Without the last argument the flag is false, and the new record replaces the first.
    rot::remember(shell, "k1", {"machine", std::string(rot::MACHINE_LABEL), std::nullopt});
    EXPECT_FALSE(rot::told_account_of("k1")->api_key);
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.emitted.size(), 2u);
    EXPECT_EQ(shell.emitted[0].payload, R"x({"term_id":"k1","account":"machine","label":"Connexion de l'app (trousseau)","api_key":true})x");
}

TEST_F(RotationTest, UsageIsStoredInPercentOnlyWhenItChanges) {
    app_test::FakeShell shell;
    rot::remember(shell, "u1", {"a", "A", "tok"});
    // Fractions become percent and are held within 0 to 100: 1.5 gives 100, -0.2 gives 0.
    rot::note_usage("u1", 1.5, 7, -0.2, std::nullopt, 1);
    auto seen = rot::load_state().usage.at("a");
    EXPECT_EQ(seen.five_hour_pct, 100.0);
    EXPECT_EQ(seen.week_pct, 0.0);
    rot::note_usage("u1", 1.5, 7, -0.2, std::nullopt, 2);
    EXPECT_EQ(rot::load_state().usage.at("a").seen_ms, 1); // unchanged figures: not written again
    // Infinity is stored as no figure, not held down to 100.
    rot::note_usage("u1", std::numeric_limits<double>::infinity(), 7, -0.2, std::nullopt, 3);
    EXPECT_EQ(rot::load_state().usage.at("a").five_hour_pct, std::nullopt);
}

TEST_F(RotationTest, TheSettingsKeepKnownIdsOnce) {
    daemon_ab();
    auto v = set(R"({"enabled":true,"order":["b","zz","b","a"],"chosen":"zz"})");
    // The view adds machine, which the request left out, at the end; the stored file keeps just
    // the two known ids, b once.
    EXPECT_EQ(v["order"], Json::parse(R"(["b","a","machine"])"));
    EXPECT_EQ(v["chosen"], nullptr);
    const auto stored = Json::parse(test_support::slurp(root() / "accounts-rotation.json"));
    EXPECT_EQ(stored["order"], Json::parse(R"(["b","a"])"));
    EXPECT_EQ(stored["chosen"], nullptr);
    EXPECT_EQ(set(R"({"order":[]})"), "invalid args `args` for command `accounts_rotation_set`: missing field `enabled`");
}

TEST_F(RotationTest, AChoiceStartsTheLinkOfThisMacsAgents) {
    daemon_ab();
    // The hook may run on another thread, so the test waits, at most 10 seconds rather than for
    // ever.
    std::promise<std::string> reason;
    auto heard = reason.get_future();
    rot::set_link_hook([&](std::string_view r) { reason.set_value(std::string(r)); });
    set(R"({"enabled":false,"chosen":"a"})");
    ASSERT_EQ(heard.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(heard.get(), "compte choisi dans les réglages");
    // The hook refers to the local promise and must not outlive it.
    rot::set_link_hook(nullptr);
}

TEST_F(RotationTest, UnreadableStatesReadAsTheDefaults) {
    // A state is taken whole or not at all: text after the object or a repeated key discards an
    // `enabled` that could be read.
    for (std::string text : std::vector<std::string>{R"({"usage":{"a":{"five_hour_pct":1}}})", "", R"({"enabled":true} x)",
                                                     R"({"enabled":true,"enabled":false})"}) {
        state(text);
        const auto s = rot::load_state();
        EXPECT_FALSE(s.enabled) << text;
        EXPECT_TRUE(s.usage.empty()) << text;
    }
}

} // namespace

namespace {

TEST(RotationRecords, TheStateIsWrittenInItsFieldOrderWithItsMapsAsObjects) {
    rot::State s;
    s.enabled = true;
    s.order = {"b", "a"};
    // Given with b first, written with a first: the map sorts its keys, while the order list keeps
    // its sequence. Fields left unset are written as null.
    s.exhausted = {{"b", 7}, {"a", 9}};
    s.usage["a"] = rot::SeenUsage{.five_hour_pct = 12.5, .week_resets_ms = 40, .seen_ms = 3};
    EXPECT_EQ(rot::to_json(s).dump(),
              R"({"enabled":true,"order":["b","a"],"exhausted":{"a":9,"b":7},"chosen":null,)"
              R"("usage":{"a":{"five_hour_pct":12.5,"five_hour_resets_ms":null,"week_pct":null,"week_resets_ms":40,"seen_ms":3}}})");
}

} // namespace
