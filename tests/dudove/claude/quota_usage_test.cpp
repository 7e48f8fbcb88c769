#include "claude/usage.hpp"

#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "store_fixture.hpp"
#include "usage_server.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using test_support::UsageServer;
namespace fs = std::filesystem;

std::string creds(std::string_view token, std::optional<std::int64_t> expires) {
    Json oauth = {{"accessToken", token}};
    if (expires) oauth["expiresAt"] = *expires;
    return Json{{"claudeAiOauth", oauth}}.dump();
}

// Stand-in keychain: answers by (service, account).
class FakeKeychain : public quota::Keychain {
public:
    std::map<std::pair<std::string, std::string>, std::string> entries; // account "" = none
    mutable std::vector<std::pair<std::string, std::string>> asked;
    std::optional<std::string> query(std::string_view service, const std::optional<std::string>& account) const override {
        asked.emplace_back(std::string(service), account.value_or("<none>"));
        auto it = entries.find({std::string(service), account.value_or("")});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
};

TEST(UsageEndpoint, OverrideVettingTable) {
    struct Case {
        std::string base;
        bool ok;
    } cases[] = {
        {"http://localhost:8080/", true},    {"http://127.0.0.1", true},       {"https://usage.example.com", true},
        {"http://example.com", false},       {"http://localhost.evil.com", false}, {"http://localhostx:80", false},
        {"HTTP://localhost", false},         {"http://u@localhost", false},    {"https://u:p@example.com", false},
        {"ftp://localhost", false},          {"localhost:80", false},          {"https://", false},
        {"http://127.0.0.1.nip.io", false},  {"http://[::1]:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(quota::usage_api_allowed(c.base), c.ok) << c.base;
}

TEST(UsageEndpoint, ChoiceLogsAndFallsBack) {
    test_support::LogCapture logs;
    EXPECT_EQ(quota::choose_usage_base(std::string(" http://localhost:8080/ ")), "http://localhost:8080");
    EXPECT_EQ(logs.count("warning quota : endpoint d'usage surchargé par KESTRUNE_USAGE_API"), 1u);
    EXPECT_EQ(quota::choose_usage_base(std::string("http://example.com")), "https://api.anthropic.com");
    EXPECT_EQ(logs.count("error quota : KESTRUNE_USAGE_API refusé (https, ou http vers 127.0.0.1/localhost seulement) — "
                         "endpoint par défaut"),
              1u);
    EXPECT_EQ(quota::choose_usage_base(std::string(" \t ")), "https://api.anthropic.com");
    EXPECT_EQ(quota::choose_usage_base(std::nullopt), "https://api.anthropic.com");
    EXPECT_EQ(logs.count("KESTRUNE_USAGE_API"), 2u);
}

TEST(UsageEndpoint, PlainHttpOverrideElsewhereSendsNothing) {
    UsageServer server;
    // The same port, named by another host: refused before any request.
    std::string base = quota::choose_usage_base("http://localhost.example:" + std::to_string(server.port()));
    EXPECT_EQ(base, "https://api.anthropic.com");
    // Through the environment, with names that would reach this very server over plain http.
    for (std::string host : {"127.0.0.1.", "127.1", "0x7f000001"}) {
        std::string value = "http://" + host + ":" + std::to_string(server.port());
        ::setenv("KESTRUNE_USAGE_API", value.c_str(), 1);
        EXPECT_EQ(quota::usage_source_from_env().base, "https://api.anthropic.com") << value;
    }
    ::unsetenv("KESTRUNE_USAGE_API");
    EXPECT_EQ(server.requests(), 0);
}

TEST(UsageParse, BucketTable) {
    struct Case {
        std::string answer;
        std::optional<quota::Bucket> five;
    } cases[] = {
        {R"({"five_hour":{"utilization":42.5,"resets_at":"2026-01-01T00:00:00Z"}})", quota::Bucket{42.5, 1767225600000}},
        {R"({"rate_limits":{"five_hour":{"used_percentage":7}}})", quota::Bucket{7, std::nullopt}},
        {R"({"five_hour":{"utilization":"x","usage_pct":250,"resets_at":1700000000}})", quota::Bucket{100, 1700000000000}},
        {R"({"five_hour":{"utilization":-5,"resets_at":"2026-01-01T00:00:00"}})", quota::Bucket{0, std::nullopt}},
        {R"({"five_hour":{"utilization":5,"resets_at":1.5}})", quota::Bucket{5, std::nullopt}},
        {R"({"five_hour":{"resets_at":1}})", std::nullopt},
        {R"({"five_hour":3})", std::nullopt},
        {R"({"seven_day":{"utilization":3}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(quota::parse_usage(Json::parse(c.answer), "five_hour"), c.five) << c.answer;

    auto only_five = quota::usage_of(Json::parse(R"({"five_hour":{"utilization":10}})"), 5);
    ASSERT_TRUE(only_five);
    EXPECT_EQ(*only_five, (quota::Usage{10, 0, std::nullopt, std::nullopt, 5}));
    EXPECT_EQ(quota::usage_of(Json::parse("{}"), 5).error(), "réponse d'usage sans seau five_hour / seven_day");
    EXPECT_EQ(common::json::compact(quota::to_json(*only_five)),
              R"({"five_hour_pct":10.0,"week_pct":0.0,"five_hour_resets_ms":null,"week_resets_ms":null,"fetched_ms":5})");
}

TEST(UsageFetch, SendsTheRequestAndReadsTheAnswer) {
    UsageServer server;
    server.set({200, R"({"five_hour":{"utilization":96},"seven_day":{"utilization":12.5,"resets_at":1800000000}})"});
    test_support::LogCapture logs;
    auto got = quota::fetch(server.base() + "/", "secret-token-value", 77);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (quota::Usage{96, 12.5, std::nullopt, 1800000000000, 77}));
    std::string head = server.last_head();
    EXPECT_TRUE(head.starts_with("GET /api/oauth/usage HTTP/1.1\r\n")) << head;
    for (const char* h : {"User-Agent: claude-code/2.1.210 (external, cli)\r\n", "Authorization: Bearer secret-token-value\r\n",
                          "anthropic-beta: oauth-2025-04-20\r\n", "Content-Type: application/json\r\n"})
        EXPECT_NE(head.find(h), std::string::npos) << h;
    EXPECT_EQ(logs.count("secret-token-value"), 0u);
}

TEST(UsageFetch, FailureTable) {
    UsageServer server;
    // Exactly 1 MiB is accepted as far as size goes.
    server.set({200, std::string(1 << 20, ' ')});
    EXPECT_EQ(quota::fetch(server.base(), "t", 0).error(), "réponse d'usage illisible : JSON invalide");

    struct Case {
        UsageServer::Reply reply;
        std::string error;
    } cases[] = {
        {{401, "{}"}, "endpoint d'usage : HTTP 401"},
        {{429, std::string(2 << 20, 'x')}, "endpoint d'usage : HTTP 429"},
        {{200, std::string(2 << 20, ' ')}, "réponse d'usage trop volumineuse (> 1 Mio)"},
        {{200, "not json"}, "réponse d'usage illisible : JSON invalide"},
        {{302, "", {}, "Location: http://127.0.0.1:1/api/oauth/usage\r\n"}, "réponse d'usage illisible : JSON invalide"},
        {{200, "{}", std::chrono::milliseconds(3000)}, "endpoint d'usage injoignable : délai dépassé"},
    };
    int before = server.requests();
    for (const auto& c : cases) {
        server.set(c.reply);
        // Only the stalled reply is about time; the others get room for a loaded machine.
        const bool stalled = c.reply.delay.count() > 0;
        auto got = quota::fetch(server.base(), "t", 0, std::chrono::milliseconds(stalled ? 400 : 10'000));
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error(), c.error);
        EXPECT_EQ(server.requests(), before + 1) << "one request, no redirect followed";
        before = server.requests();
    }

    int port = server.port();
    { UsageServer gone; port = gone.port(); }
    auto refused = quota::fetch("http://127.0.0.1:" + std::to_string(port), "t", 0, std::chrono::milliseconds(400));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("endpoint d'usage injoignable : ")) << refused.error();
}

TEST(UsageTokens, TokenOfAndFreshest) {
    EXPECT_EQ(quota::token_of(creds("a", 5)), (quota::OAuthToken{"a", 5}));
    EXPECT_EQ(quota::token_of(creds("a", std::nullopt)), (quota::OAuthToken{"a", 0}));
    EXPECT_EQ(quota::token_of(R"({"claudeAiOauth":{"accessToken":"a","expiresAt":1e20}})"), (quota::OAuthToken{"a", 0}));
    EXPECT_FALSE(quota::token_of(R"({"claudeAiOauth":{"accessToken":3}})"));
    EXPECT_FALSE(quota::token_of("garbage"));
    EXPECT_EQ(quota::freshest({creds("old", 10), "garbage", creds("new", 20), creds("same", 20)})->token, "same");
    EXPECT_FALSE(quota::freshest({"x"}));
}

class UsageCreds : public store_test::HomeFixture {};

TEST_F(UsageCreds, ExpiryBoundariesTable) {
    FakeKeychain none;
    const std::int64_t now = 1'000'000;
    struct Case {
        std::optional<std::int64_t> expires;
        bool ok;
    } cases[] = {{now + 59'999, false}, {now + 60'000, false}, {now + 60'001, true}, {std::nullopt, true}};
    fs::path file = dir_ / "c.json";
    for (const auto& c : cases) {
        spit(file, creds("tok", c.expires));
        auto got = quota::read_token(quota::CredSource::file(file), now, none);
        if (c.ok) {
            EXPECT_EQ(got.value(), "tok");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "jeton OAuth expiré — usage inconnu jusqu'au prochain rafraîchissement par claude");
        }
    }
    auto missing = quota::read_token(quota::CredSource::file(dir_ / "nope.json"), now, none);
    EXPECT_EQ(missing.error(), "identifiants " + (dir_ / "nope.json").string() + " illisibles : No such file or directory");
}

TEST_F(UsageCreds, KeychainFirstThenCredentialsFile) {
    fs::path config = dir_ / "cfg";
    fs::create_directories(config);
    std::string service = quota::keychain_service(config);
    EXPECT_EQ(quota::keychain_service(std::nullopt), "Claude Code-credentials");
    EXPECT_EQ(quota::keychain_service(fs::path("/Users/x/.claude")), "Claude Code-credentials-c72cc1ce");

    ::setenv("USER", "owner", 1);
    FakeKeychain two;
    two.entries[{service, "owner"}] = creds("early", 2'000'000);
    two.entries[{service, ""}] = creds("late", 3'000'000);
    EXPECT_EQ(quota::read_token(quota::CredSource::config(config), 0, two).value(), "late");
    ASSERT_EQ(two.asked.size(), 2u); // a configuration folder is never asked under "Claude Code"
    EXPECT_EQ(two.asked[0].second, "owner");
    EXPECT_EQ(two.asked[1].second, "<none>");

    spit(config / ".credentials.json", creds("file", std::nullopt));
    FakeKeychain unreadable;
    unreadable.entries[{service, ""}] = "not credentials";
    EXPECT_EQ(quota::read_token(quota::CredSource::config(config), 0, unreadable).error(), "aucun jeton OAuth lisible");
    EXPECT_FALSE(quota::has_credentials(quota::CredSource::config(config), unreadable));

    FakeKeychain empty;
    EXPECT_EQ(quota::read_token(quota::CredSource::config(config), 0, empty).value(), "file");
    EXPECT_TRUE(quota::has_credentials(quota::CredSource::config(config), empty));

    FakeKeychain machine;
    quota::keychain_blobs(std::nullopt, machine);
    ASSERT_EQ(machine.asked.size(), 3u);
    EXPECT_EQ(machine.asked[2], (std::pair<std::string, std::string>{"Claude Code-credentials", "Claude Code"}));
}

TEST_F(UsageCreds, CredSourceChecksTheId) {
    auto sub = quota::cred_source(home_, std::string("perso"));
    EXPECT_EQ(sub.value(), quota::CredSource::config(home_.root / "accounts" / "perso"));
    EXPECT_EQ(quota::cred_source(home_, std::string("../../x")).error(), "abonnement invalide : \"../../x\"");
    ::setenv("CLAUDE_CONFIG_DIR", "/somewhere", 1);
    EXPECT_EQ(quota::cred_source(home_, std::nullopt).value(), quota::CredSource::config(fs::path("/somewhere")));
    ::setenv("CLAUDE_CONFIG_DIR", "", 1);
    EXPECT_EQ(quota::cred_source(home_, std::nullopt).value(), quota::CredSource::config(std::nullopt));
    ::unsetenv("CLAUDE_CONFIG_DIR");
}

TEST_F(UsageCreds, SecurityToolStandIn) {
    fs::path tool = dir_ / "security";
    spit(tool, "#!/bin/sh\nif [ \"$5\" = slow ]; then sleep 5; fi\necho \"  $*  \"\n[ \"$3\" = fail ] && exit 44\nexit 0\n");
    fs::permissions(tool, fs::perms::owner_all);
    EXPECT_EQ(quota::security_query_with(tool, "svc", std::string("me"), std::chrono::seconds(5)),
              "find-generic-password -s svc -a me -w");
    EXPECT_EQ(quota::security_query_with(tool, "svc", std::nullopt, std::chrono::seconds(5)),
              "find-generic-password -s svc -w");
    EXPECT_FALSE(quota::security_query_with(tool, "fail", std::nullopt, std::chrono::seconds(5)));
    test_support::LogCapture logs;
    EXPECT_FALSE(quota::security_query_with(tool, "svc", std::string("slow"), std::chrono::milliseconds(200)));
    EXPECT_EQ(logs.count("quota : `security` sans réponse en 5 s, tué"), 1u);
    EXPECT_FALSE(quota::security_query_with(dir_ / "missing", "svc", std::nullopt, std::chrono::seconds(1)));
}

} // namespace
