// The Claude usage limits through `appcore call`: a scripted `security` holding an expired login,
// loopback token and usage endpoints, and a wrapper recording every `curl` command line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/text.hpp"
#include "recording_server.hpp"
#include "temp_dir.hpp"

namespace usage_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::slurp;
using test_support::spit;

class UsageLimits : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        bin_ = dir_ / "bin";
        fs::create_directories(home_);
        fs::create_directories(bin_);
        script("curl", "printf '%s\\n' \"$@\" >> " + (dir_ / "curl-argv").native() + "\nexec /usr/bin/curl \"$@\"\n");
        spit(dir_ / "blob", R"({"claudeAiOauth":{"accessToken":"stale-access","refreshToken":"r1","expiresAt":1000,"subscriptionType":"pro"}})");
        script("security", "cat " + (dir_ / "blob").native() + "\n");
    }
    void script(const std::string& name, const std::string& body) {
        spit(bin_ / name, "#!/bin/sh\n" + body);
        fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    Json call(std::string_view cmd, const test_support::RecordingServer& token, const test_support::RecordingServer& api) {
        common::process::Spec s{.program = APPCORE_BIN, .args = {"call", std::string(cmd), "{}"}};
        s.clear_env = true;
        s.env["HOME"] = home_.native();
        s.env["USER"] = "alice";
        s.env["PATH"] = bin_.native() + ":/usr/bin:/bin";
        s.env["KESTRUNE_CLAUDE_TOKEN_API"] = token.base();
        s.env["KESTRUNE_USAGE_API"] = api.base();
        s.env["KESTRUNE_CLAUDE_CLIENT_ID"] = "test-client";
        s.env["KESTRUNE_LOG"] = "debug";
        auto out = common::process::run(std::move(s), 60s);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        const std::string text = out ? out->out : "";
        for (std::string_view l : common::text::split(text, '\n'))
            if (auto j = Json::parse(l, nullptr, false); j.is_object() && j.contains("id")) return j;
        return nullptr;
    }
    std::string logs() {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home_ / ".kestrune" / "logs", ec)) all += slurp(e.path());
        return all;
    }
    fs::path home_, bin_;
};

TEST_F(UsageLimits, AnExpiredLoginIsRefreshedAndItsTokensStayOffCommandLinesAndLogs) {
    test_support::RecordingServer token({{200, R"({"access_token":"new-access-7","expires_in":3600})"}});
    test_support::RecordingServer api({{200, R"({"five_hour":{"utilization":42},"seven_day":{"utilization":0.3}})"}});
    auto r = call("read_claude_usage_limits", token, api);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"].dump(), R"({"five_hour":{"utilization":0.42,"resets_at":""},"seven_day":{"utilization":0.3,"resets_at":""},)"
                              R"("seven_day_sonnet":{"utilization":0.0,"resets_at":""},"limits":[],"all_buckets":{"five_hour":)"
                              R"({"utilization":0.42,"resets_at":""},"seven_day":{"utilization":0.3,"resets_at":""}},"error":null})");
    ASSERT_EQ(token.requests().size(), 1u);
    EXPECT_EQ(token.requests()[0].body, R"({"client_id":"test-client","grant_type":"refresh_token","refresh_token":"r1"})");
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer new-access-7");
    // The test's own folder (a random name) is left out of what is searched.
    const std::string argv = common::text::replace_all(slurp(dir_ / "curl-argv"), dir_.native(), "");
    const std::string logged = common::text::replace_all(logs(), dir_.native(), "");
    EXPECT_FALSE(argv.empty());
    EXPECT_NE(logged.find("claude oauth refresh ok"), std::string::npos) << logged;
    for (const char* secret : {"r1", "new-access-7", "stale-access"}) {
        EXPECT_EQ(argv.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }

    auto sub = call("read_claude_subscription", token, api);
    EXPECT_EQ(sub["ok"].dump(), R"({"subscription_type":"pro","rate_limit_tier":"","authenticated":true,"api_key":false})");
}

} // namespace usage_it
