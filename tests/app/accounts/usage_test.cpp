// This machine's Claude login and usage: the freshest credentials variant, the token refresh and its
// back-off, the usage fetch with its 401 retry, the bucket rules and the subscription cache. The
// real `curl` talks to loopback stand-ins; a scripted `security` plays the keychain; a wrapper
// records every `curl` command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../base/home_fixture.hpp"
#include "accounts/usage.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"
#include "recording_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace usage = app::usage;
using Json = nlohmann::json;
using test_support::RecordingServer;
using test_support::slurp;
using test_support::spit;

constexpr std::int64_t NOW = 1'800'000'000'000;

std::string blob(std::string access, std::optional<std::string> refresh, std::optional<std::int64_t> expires) {
    Json oauth{{"accessToken", access}, {"subscriptionType", "max"}, {"rateLimitTier", "default_claude_max_20x"}};
    if (refresh) oauth["refreshToken"] = *refresh;
    if (expires) oauth["expiresAt"] = *expires;
    return Json{{"claudeAiOauth", oauth}}.dump();
}

class UsageTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", (bin_.native() + ":/usr/bin:/bin").c_str(), 1);
        if (const char* u = std::getenv("USER")) saved_user_ = u;
        ::setenv("USER", "alice", 1);
        // Every curl command line, one argument a line, before the real curl runs.
        script("curl", "printf '%s\\n' \"$@\" >> " + (dir_ / "curl-argv").native() + "\nexec /usr/bin/curl \"$@\"\n");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        if (saved_user_) ::setenv("USER", saved_user_->c_str(), 1);
        else ::unsetenv("USER");
        HomeTest::TearDown();
    }
    void script(const std::string& name, const std::string& body) {
        spit(bin_ / name, "#!/bin/sh\n" + body);
        fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    // A `security` answering each account variant with its own text (missing: exit 44, as the tool).
    void keychain(std::optional<std::string> user, std::optional<std::string> none, std::optional<std::string> claude_code) {
        auto put = [&](const char* name, const std::optional<std::string>& text) {
            if (text) spit(dir_ / name, *text);
            else fs::remove(dir_ / name);
        };
        put("kc-user", user);
        put("kc-none", none);
        put("kc-cc", claude_code);
        script("security", "echo \"$*\" >> " + (dir_ / "security-calls").native() + "\n"
                           "case \"$*\" in\n"
                           "  *'-a alice -w') f=kc-user ;;\n"
                           "  *'-a Claude Code -w') f=kc-cc ;;\n"
                           "  *) f=kc-none ;;\n"
                           "esac\n"
                           "[ -f " + dir_.native() + "/$f ] || exit 44\n"
                           "cat " + dir_.native() + "/$f\n");
    }
    usage::ClaudeAuth auth(const RecordingServer& token, const RecordingServer& api) {
        return usage::ClaudeAuth(std::make_shared<usage::SecurityKeychain>(),
                                 usage::Endpoints{token.base(), api.base(), "client-uuid"}, clock_);
    }
    fs::path bin_;
    std::string saved_path_;
    std::optional<std::string> saved_user_;
    common::ManualClock clock_{NOW};
};

TEST_F(UsageTest, TheFreshestVariantWinsAndTheLaterOneOnATie) {
    usage::SecurityKeychain kc;
    const std::optional<fs::path> claude_dir = dir_ / ".claude";
    struct Case {
        const char* what;
        std::optional<std::int64_t> user, none, cc, file;
        std::string winner;
    } cases[] = {
        {"the user's fresh item at once", NOW + 10, NOW + 99, NOW + 99, NOW + 99, "user"},
        {"the greatest expiry", NOW - 5, NOW - 1, NOW - 9, std::nullopt, "none"},
        {"a tie goes to the later", NOW - 5, NOW - 5, NOW - 5, std::nullopt, "cc"},
        {"the credentials file as one more variant", std::nullopt, NOW - 5, std::nullopt, NOW + 50, "file"},
        {"the file wins a tie with the keychain", std::nullopt, std::nullopt, NOW + 7, NOW + 7, "file"},
    };
    for (const auto& c : cases) {
        auto text = [](std::optional<std::int64_t> at, const char* who) -> std::optional<std::string> {
            if (!at) return std::nullopt;
            return blob(who, std::nullopt, *at);
        };
        keychain(text(c.user, "user"), text(c.none, "none"), text(c.cc, "cc"));
        fs::remove_all(dir_ / ".claude");
        if (c.file) {
            fs::create_directories(dir_ / ".claude");
            spit(dir_ / ".claude" / ".credentials.json", *text(c.file, "file"));
        }
        auto got = usage::read_claude_credentials_blob(kc, std::string("alice"), claude_dir, NOW);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(Json::parse(*got)["claudeAiOauth"]["accessToken"], c.winner) << c.what;
    }
    keychain(std::nullopt, std::nullopt, std::nullopt);
    fs::remove_all(dir_ / ".claude");
    EXPECT_FALSE(usage::read_claude_credentials_blob(kc, std::string("alice"), claude_dir, NOW));
    // Without USER only the two other items are asked for.
    fs::remove(dir_ / "security-calls");
    keychain(blob("user", std::nullopt, NOW + 9), std::nullopt, blob("cc", std::nullopt, NOW - 1));
    auto got = usage::read_claude_credentials_blob(kc, std::nullopt, std::nullopt, NOW);
    ASSERT_TRUE(got);
    EXPECT_EQ(Json::parse(*got)["claudeAiOauth"]["accessToken"], "cc");
    EXPECT_EQ(slurp(dir_ / "security-calls"),
              "find-generic-password -s Claude Code-credentials -w\nfind-generic-password -s Claude Code-credentials -a Claude Code -w\n");
}

TEST_F(UsageTest, TheCurlStatusIsTheTextAfterTheLastNewline) {
    struct Case {
        std::string out, body, text;
        std::uint16_t status;
    } cases[] = {
        {"{\"a\":1}\n200", "{\"a\":1}", "200", 200},
        {"line one\nline two\n404", "line one\nline two", "404", 404},
        {"no newline at all", "no newline at all", "000", 0},
        {"x\n+201", "x", "+201", 201},
        {"x\n2a0", "x", "2a0", 0},
        {"x\n65536", "x", "65536", 0},
        {"x\n", "x", "", 0},
        {"x\n 503 \n", "x\n 503 ", "", 0},
    };
    for (const auto& c : cases) {
        auto r = usage::split_status(c.out);
        EXPECT_EQ(r.body, c.body) << c.out;
        EXPECT_EQ(r.status_text, c.text) << c.out;
        EXPECT_EQ(r.status, c.status) << c.out;
    }
}

TEST_F(UsageTest, BucketFiguresAreFractionsInTheUnitRangeAndPercentagesElsewhere) {
    struct Case {
        Json value;
        double utilization;
        std::string resets;
    } cases[] = {
        {{{"utilization", 42}}, 0.42, ""},
        {{{"utilization", 0.42}}, 0.42, ""},
        {{{"utilization", 1}}, 1.0, ""},
        {{{"utilization", 100}}, 1.0, ""},
        {{{"utilization", 250}}, 1.0, ""},
        {{{"utilization", -3}}, 0.0, ""},
        {{{"utilization", "55"}, {"used_percentage", 55}}, 0.55, ""},
        {{{"resets_at", 0}}, 0.0, "1970-01-01T00:00:00+00:00"},
        {{{"resets_at", "2026-01-02T03:04:05Z"}}, 0.0, "2026-01-02T03:04:05Z"},
        {{{"resets_at", nullptr}}, 0.0, ""},
        {Json::object(), 0.0, ""},
    };
    for (const auto& c : cases) {
        auto b = usage::bucket_from_value(c.value);
        ASSERT_TRUE(b) << c.value.dump();
        EXPECT_DOUBLE_EQ(b->utilization, c.utilization) << c.value.dump();
        EXPECT_EQ(b->resets_at, c.resets) << c.value.dump();
    }
    EXPECT_FALSE(usage::bucket_from_value(Json(3)));
    std::map<std::string, usage::UsageBucket> all;
    usage::harvest(Json::parse(R"({"a":{"utilization":10},"list":[{"name":"a","utilization":90},{"name":7}],"z":{"inner":{}}})"), all);
    EXPECT_EQ(all.size(), 3u); // a (the list element named a replacing it), inner, z
    EXPECT_DOUBLE_EQ(all["a"].utilization, 0.9);
    EXPECT_TRUE(all.contains("inner"));
}

TEST_F(UsageTest, AnExpiredLoginIsRefreshedWithItsRefreshTokenWhichNeverReachesACommandLineOrALog) {
    RecordingServer token({{200, R"({"access_token":"fresh-access-9","expires_in":3600})"}});
    RecordingServer api({{200, R"({"five_hour":{"utilization":42,"resets_at":"2026-12-19T18:00:00Z"},"limits":[{"kind":"k","percent":7}]})"}});
    keychain(std::nullopt, blob("old-access-1", "r1", NOW - 120'000), std::nullopt);
    test_support::LogCapture logs;
    auto a = auth(token, api);
    auto limits = usage::read_usage_limits(a);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->error, std::nullopt);
    EXPECT_DOUBLE_EQ(limits->five_hour.utilization, 0.42);
    EXPECT_EQ(limits->five_hour.resets_at, "2026-12-19T18:00:00Z");
    ASSERT_EQ(limits->limits.size(), 1u);
    EXPECT_EQ(usage::to_json(*limits)["limits"][0].dump(),
              R"({"kind":"k","group":"","label":null,"model":null,"percent":7.0,"resets_at":"","is_active":false})");

    const auto refreshes = token.requests();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].method, "POST");
    EXPECT_EQ(refreshes[0].target, "/v1/oauth/token");
    EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
    EXPECT_EQ(refreshes[0].body, R"({"client_id":"client-uuid","grant_type":"refresh_token","refresh_token":"r1"})");
    const auto fetches = api.requests();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].method, "GET");
    EXPECT_EQ(fetches[0].target, "/api/oauth/usage");
    EXPECT_EQ(fetches[0].header("Authorization"), "Bearer fresh-access-9");
    EXPECT_EQ(fetches[0].header("anthropic-beta"), "oauth-2025-04-20");
    EXPECT_EQ(fetches[0].header("User-Agent"), "claude-code/2.1.210 (external, cli)");

    // The test's own folder (a random name) is left out of what is searched.
    const std::string argv = common::text::replace_all(slurp(dir_ / "curl-argv"), dir_.native(), "");
    const std::string logged = common::text::replace_all(logs.text(), dir_.native(), "");
    EXPECT_NE(argv.find("--max-time\n8\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("-K\n-\n"), std::string::npos) << argv;
    for (const char* secret : {"r1", "fresh-access-9", "old-access-1"}) {
        EXPECT_EQ(argv.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
    // The refreshed token is kept: no second refresh while it lives.
    ASSERT_TRUE(usage::read_usage_limits(a));
    EXPECT_EQ(token.requests().size(), 1u);
    EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer fresh-access-9");
}

TEST_F(UsageTest, A401IsRetriedOnceWithTheKeychainReadAgain) {
    RecordingServer token;
    RecordingServer api({{401, R"({"error":"expired"})"}, {200, R"({"current_session":{"utilization":0.5}})"}});
    keychain(std::nullopt, blob("live-access", "r1", NOW + 3'600'000), std::nullopt);
    auto a = auth(token, api);
    auto limits = usage::read_usage_limits(a);
    ASSERT_TRUE(limits);
    EXPECT_EQ(usage::to_json(*limits)["error"], nullptr);
    EXPECT_DOUBLE_EQ(limits->five_hour.utilization, 0.5);
    EXPECT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(token.requests().size(), 0u);

    // An error status is inside the result; a 2xx that is not JSON fails the command.
    api.script({{500, "oops"}});
    limits = usage::read_usage_limits(a);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->error, "HTTP 500 — oops");
    api.script({{200, "not json"}});
    limits = usage::read_usage_limits(a);
    ASSERT_FALSE(limits);
    EXPECT_TRUE(limits.error().starts_with("parse usage response: ")) << limits.error();
    EXPECT_TRUE(limits.error().ends_with("(body=not json)")) << limits.error();
}

TEST_F(UsageTest, After429NoRefreshIsTriedForFifteenMinutes) {
    RecordingServer token({{429, R"({"error":"slow down"})"}});
    RecordingServer api;
    keychain(std::nullopt, blob("old", "r1", NOW - 1), std::nullopt);
    auto a = auth(token, api);
    auto first = a.current_access_token();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), R"(refresh HTTP 429 — {"error":"slow down"})");
    clock_.advance_ms(1);
    auto second = a.current_access_token();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "refresh in cooldown (14 min remaining after recent 429)");
    EXPECT_EQ(token.requests().size(), 1u);
    clock_.advance_ms(900'000);
    token.script({{200, R"({"access_token":"after"})"}});
    auto third = a.current_access_token();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, "after");
    // Without expires_in the new token lives an hour.
    clock_.advance_ms(3'600'000 - 60'001);
    EXPECT_EQ(a.current_access_token().value_or(""), "after");
    EXPECT_EQ(token.requests().size(), 2u);

    auto limits = usage::read_usage_limits(a);
    ASSERT_TRUE(limits);
    // Nothing to refresh with.
    keychain(std::nullopt, blob("old", std::nullopt, NOW - 1), std::nullopt);
    a.forget_token();
    EXPECT_EQ(a.current_access_token().error(), "no refresh_token available");
    keychain(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(a.current_access_token().error(), "no claude credentials in keychain");
}

TEST_F(UsageTest, TheSubscriptionIsReadFromTheLoginAndCachedUntilItExpires) {
    RecordingServer token, api;
    auto a = auth(token, api);
    usage::SubscriptionCache cache;
    keychain(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(usage::to_json(cache.read(a)).dump(), R"({"subscription_type":"","rate_limit_tier":"","authenticated":false,"api_key":false})");
    keychain(std::nullopt, blob("x", std::nullopt, NOW + 60'000), std::nullopt);
    EXPECT_FALSE(cache.read(a).authenticated); // still the 10 s of the miss
    clock_.advance_ms(10'000);
    EXPECT_EQ(usage::to_json(cache.read(a)).dump(),
              R"({"subscription_type":"max","rate_limit_tier":"default_claude_max_20x","authenticated":true,"api_key":false})");
    keychain(std::nullopt, R"({"claudeAiOauth":{"expiresAt":1.5}})", std::nullopt);
    EXPECT_TRUE(cache.read(a).authenticated); // until the login expires
    clock_.advance_ms(60'000);
    EXPECT_FALSE(cache.read(a).authenticated); // a fractional expiry makes the text unreadable
    clock_.advance_ms(10'000);
    keychain(std::nullopt, R"({"other":1})", std::nullopt);
    EXPECT_EQ(usage::to_json(cache.read(a)).dump(), R"({"subscription_type":"","rate_limit_tier":"","authenticated":true,"api_key":false})");
}

TEST_F(UsageTest, EndpointsMustBeHttpsOrThisMachine) {
    EXPECT_EQ(usage::checked_base("X", "https://api.example.com/").value_or(""), "https://api.example.com");
    EXPECT_EQ(usage::checked_base("X", "http://127.0.0.1:9/").value_or(""), "http://127.0.0.1:9");
    EXPECT_TRUE(usage::checked_base("X", "http://localhost:9"));
    for (const char* bad : {"http://example.com", "ftp://127.0.0.1", "file:///etc/passwd", "https://u:p@example.com", "nonsense"})
        EXPECT_FALSE(usage::checked_base("X", bad)) << bad;
}

} // namespace
