// The account chosen by hand reaches this machine's agents: the real daemon on a temporary home
// with the subscriptions "a" and "b" and two agents, the app through `appcore call`.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "http_client.hpp"
#include "recording_server.hpp"
#include "temp_dir.hpp"

namespace agents_link_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::slurp;
using test_support::spit;

class AgentsLink : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        agents_home_ = dir_ / "agents";
        fs::create_directories(agents_home_);
        spit(agents_home_ / "accounts.json", R"([{"id":"a","label":"A","kind":"token","created_ms":1,"verified_ms":null},)"
                                             R"({"id":"b","label":"B","kind":"token","created_ms":1,"verified_ms":null}])");
        spit(agents_home_ / "secrets.json", R"({"accounts":{"a":"tok-a","b":"tok-b"}})");
        fs::permissions(agents_home_ / "secrets.json", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(agents_home_ / "accounts" / "a");
        fs::create_directories(agents_home_ / "accounts" / "b");
    }
    void TearDown() override {
        if (daemon_.pid() > 0) daemon_.end_group(0ms);
        TempDirFixture::TearDown();
    }
    // The daemon, its usage endpoint at `usage`; its port and token once dudove.json names it.
    void start_daemon(const std::string& usage) {
        common::process::Spec s{.program = DUDOVE_BIN, .args = {"serve"}};
        s.env = {{"HOME", dir_.native()},
                 {"KESTRUNE_AGENTS_HOME", agents_home_.native()},
                 {"KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN},
                 {"KESTRUNE_USAGE_API", usage},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
        s.out = s.err = common::process::Stdio::Null;
        s.new_process_group = true;
        auto child = common::process::spawn(s);
        ASSERT_TRUE(child) << (child ? "" : child.error());
        daemon_ = std::move(*child);
        for (int i = 0; i < 1200 && port_ == 0; ++i) {
            auto doc = common::json::parse(slurp(agents_home_ / "dudove.json"));
            if (doc && doc->contains("port") && (*doc)["pid"] == daemon_.pid()) {
                port_ = (*doc)["port"];
                token_ = (*doc)["token"];
            } else {
                std::this_thread::sleep_for(25ms);
            }
        }
        ASSERT_NE(port_, 0);
    }
    test_support::Response api(const std::string& method, const std::string& path, const std::string& body = "") {
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return test_support::parse_response(test_support::roundtrip(port_, request));
    }
    std::string new_agent(const std::string& name) {
        auto r = api("POST", "/agents", Json{{"name", name}}.dump());
        EXPECT_EQ(r.status, 201) << r.body;
        auto j = Json::parse(r.body, nullptr, false);
        return j.is_object() && j.contains("id") ? j["id"].get<std::string>() : "";
    }
    Json account_of(const std::string& id) { return Json::parse(api("GET", "/agents/" + id).body, nullptr, false).value("account", Json()); }
    Json choose(const std::string& account) {
        common::process::Spec s{.program = APPCORE_BIN,
                                .args = {"call", "accounts_rotation_set", Json{{"args", {{"enabled", false}, {"chosen", account}}}}.dump()}};
        s.clear_env = true;
        s.env["HOME"] = dir_.native();
        s.env["PATH"] = "/usr/bin:/bin";
        s.env["KESTRUNE_AGENTS_HOME"] = agents_home_.native();
        s.env["KESTRUNE_LOG"] = "info";
        auto out = common::process::run(std::move(s), 90s);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        const std::string text = out ? out->out : "";
        for (std::string_view l : common::text::split(text, '\n'))
            if (auto j = Json::parse(l, nullptr, false); j.is_object() && j.contains("id")) return j;
        ADD_FAILURE() << "no reply: " << (out ? out->out + out->err : "");
        return nullptr;
    }
    std::string app_logs() {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / ".kestrune" / "logs", ec)) all += slurp(e.path());
        return all;
    }
    fs::path agents_home_;
    common::process::Child daemon_;
    std::uint16_t port_ = 0;
    std::string token_;
};

TEST_F(AgentsLink, TheChosenAccountReachesEveryAgentOfThisMachine) {
    test_support::RecordingServer usage({{200, R"({"five_hour":{"utilization":5},"seven_day":{"utilization":5}})"}});
    start_daemon(usage.base());
    const std::string one = new_agent("Un"), two = new_agent("Deux");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    ASSERT_EQ(account_of(one), nullptr);
    auto r = choose("a");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(account_of(one), "a");
    EXPECT_EQ(account_of(two), "a");
    const std::string logs = app_logs();
    EXPECT_NE(logs.find("agents du Mac : liaison au compte utilisé faite"), std::string::npos) << logs;
    EXPECT_NE(logs.find("moved=2"), std::string::npos) << logs;
    // Back to this machine's own login: the daemon's default, null.
    r = choose("machine");
    EXPECT_EQ(account_of(one), nullptr);
    EXPECT_EQ(account_of(two), nullptr);
    EXPECT_EQ(app_logs().find("tok-a"), std::string::npos);
}

TEST_F(AgentsLink, AnAccountTheDaemonsGuardHoldsIsNotImposed) {
    test_support::RecordingServer usage({{200, R"({"five_hour":{"utilization":100},"seven_day":{"utilization":100}})"}});
    start_daemon(usage.base());
    const std::string one = new_agent("Un"), two = new_agent("Deux");
    // The guard watches the accounts its agents run on.
    ASSERT_EQ(api("PATCH", "/agents/" + one, R"({"account":"a"})").status, 200);
    ASSERT_EQ(api("PATCH", "/agents/" + two, R"({"account":"b"})").status, 200);
    // The guard's first reading comes 10 s after the daemon's start.
    bool held = false;
    for (int i = 0; i < 400 && !held; ++i) {
        auto quota = Json::parse(api("GET", "/quota").body, nullptr, false);
        for (const auto& e : quota.is_array() ? quota : Json::array())
            held |= e.value("account", "") == "a" && e.value("active", false);
        if (!held) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(held) << api("GET", "/quota").body;
    auto r = choose("a");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(account_of(one), "a");
    EXPECT_EQ(account_of(two), "b");
    EXPECT_NE(app_logs().find("agents du Mac : compte choisi tenu par dudove (limite ou garde-fou) — non imposé"), std::string::npos)
        << app_logs();
    EXPECT_EQ(app_logs().find("agent du Mac lié au compte utilisé"), std::string::npos);
}

} // namespace agents_link_it
