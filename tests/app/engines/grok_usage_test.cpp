// Grok availability on the stand-in grok, and plan usage against a loopback billing service.
#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "api_stub.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "engines/grok_usage.hpp"
#include "log_capture.hpp"

namespace {

using namespace app::engines::grok;
namespace fs = std::filesystem;

std::string jwt(std::int64_t exp) {
    std::string payload = common::crypto::base64(R"({"exp":)" + std::to_string(exp) + R"(,"sub":"tester"})");
    std::replace(payload.begin(), payload.end(), '+', '-');
    std::replace(payload.begin(), payload.end(), '/', '_');
    while (payload.ends_with('=')) payload.pop_back();
    return "eyJhbGciOiJub25lIn0." + payload + ".c2lnbmF0dXJlLXNlY3JldA";
}

class GrokUsage : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(dir_ / ".grok");
        ::setenv("KESTRUNE_GROK_API", ("http://127.0.0.1:" + std::to_string(stub.port())).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KESTRUNE_GROK_API");
        HomeTest::TearDown();
    }
    void login(const std::string& token) {
        spit(dir_ / ".grok" / "auth.json", R"({"a":{"key":""},"b":{"key":")" + token + R"("}})");
    }
    std::string answer(const common::Clock& clock) { return to_json(grok_usage(clock)).dump(); }

    common::ManualClock clock{1'800'000'000'000};
    test_support::ApiStub stub;
};

TEST_F(GrokUsage, ExpiredTokenSendsNoRequest) {
    login(jwt(1'800'000'000 - 1));
    EXPECT_EQ(answer(clock), R"({"ok":false,"reason":"expired","plan":null,"usedPercent":null,"resetsAt":null,"products":[]})");
    EXPECT_EQ(stub.connections(), 0);
}

TEST_F(GrokUsage, BillingAndPlanAreReadWithTheSecondEntrysTokenWhichNoLogShows) {
    test_support::LogCapture logs;
    const std::string token = jwt(1'900'000'000);
    login(token);
    stub.answer_in_turn({{200, R"({"creditUsagePercent":7,"config":{"creditUsagePercent":42,"billingPeriodEnd":"x",
        "currentPeriod":{"end":"2026-02-01T00:00:00Z"},"productUsage":[{"product":"chat","usagePercent":10.5},{"product":"api"}]}})"},
                         {200, R"({"subscriptionTier":"SuperGrok"})"}});
    EXPECT_EQ(answer(clock), R"({"ok":true,"reason":null,"plan":"SuperGrok","usedPercent":42.0,"resetsAt":"2026-02-01T00:00:00Z",)"
                             R"("products":[{"product":"chat","usedPercent":10.5}]})");
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/billing?format=credits");
    EXPECT_EQ(requests[1].target, "/v1/user?include=subscription");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token);
    EXPECT_EQ(requests[0].headers["accept"], "application/json");
    EXPECT_EQ(logs.count("grok usage read"), 1u);
    EXPECT_EQ(logs.count(token), 0u);
    EXPECT_EQ(logs.count(token.substr(token.rfind('.') + 1)), 0u);
}

TEST_F(GrokUsage, FailuresBecomeReasons) {
    login(jwt(1'900'000'000));
    stub.answer(500, "{}");
    EXPECT_EQ(to_json(grok_usage(clock))["reason"], "http");
    stub.answer_in_turn({{200, R"({"config":{"other":1},"creditUsagePercent":5})"}, {404, ""}});
    EXPECT_EQ(to_json(grok_usage(clock))["reason"], "parse");
    // A number at /currentPeriod/end is no date, whatever billingPeriodEnd holds; the plan stays unknown.
    stub.answer_in_turn({{200, R"({"creditUsagePercent":1,"currentPeriod":{"end":5},"billingPeriodEnd":"later"})"}, {500, ""}});
    EXPECT_EQ(answer(clock), R"({"ok":true,"reason":null,"plan":null,"usedPercent":1.0,"resetsAt":null,"products":[]})");
    fs::remove(dir_ / ".grok" / "auth.json");
    EXPECT_EQ(to_json(grok_usage(clock))["reason"], "missing");
    spit(dir_ / ".grok" / "auth.json", R"({"a":{"key":""}})");
    EXPECT_EQ(to_json(grok_usage(clock))["reason"], "missing");
}

TEST_F(GrokUsage, PlainHttpToAnotherHostIsRefused) {
    login(jwt(1'900'000'000));
    ::setenv("KESTRUNE_GROK_API", ("http://example.com:" + std::to_string(stub.port())).c_str(), 1);
    EXPECT_EQ(to_json(grok_usage(clock))["reason"], "http");
    EXPECT_EQ(stub.connections(), 0);
    ::setenv("KESTRUNE_GROK_API", "https://proxy.example/", 1);
    EXPECT_EQ(usage_base_url(), "https://proxy.example");
}

class GrokAvailable : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        saved_ = std::getenv("PATH");
    }
    void TearDown() override {
        ::setenv("PATH", saved_.c_str(), 1);
        ::unsetenv("FAKE_GROK_LOGGED_OUT");
        HomeTest::TearDown();
    }
    std::string saved_;
};

TEST_F(GrokAvailable, ModelsOutputTellsTheLogin) {
    ::setenv("PATH", (fs::path(FAKE_GROK_BIN).parent_path().native() + ":/usr/bin:/bin").c_str(), 1);
    EXPECT_EQ(to_json(grok_available()).dump(), R"({"installed":true,"logged_in":true})");
    ::setenv("FAKE_GROK_LOGGED_OUT", "1", 1);
    EXPECT_EQ(to_json(grok_available()).dump(), R"({"installed":true,"logged_in":false})");
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_EQ(to_json(grok_available()).dump(), R"({"installed":false,"logged_in":false})");
}

} // namespace
