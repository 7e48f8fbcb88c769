// The MCP server's client of the daemon's API against a loopback stand-in: what it sends, how each
// outcome reads for the agent and in the log, and what it never does (a proxy, a logged secret, a
// request for a hostile path).
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api_stub.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "mcp/api_client.hpp"
#include "service/service.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
using test_support::ApiStub;

// An outcome as a failure message shows it.
std::string shown(const std::expected<Json, std::string>& outcome) {
    return outcome ? "value " + outcome->dump() : "error " + outcome.error();
}

const std::string NOT_RUNNING = "dudove ne tourne pas (dudove.json absent ou illisible)";

// Sets an environment variable for the life of one object.
class EnvSet {
public:
    EnvSet(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvSet() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvSet(const EnvSet&) = delete;
    EnvSet& operator=(const EnvSet&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class McpApi : public store_test::HomeFixture {
protected:
    void point_at(std::uint16_t port, const std::string& token = "tok-1") {
        ASSERT_TRUE(service::write_info(home_, {port, token, "2.8.117", 4242}));
    }
    std::expected<Json, std::string> call(std::string_view method = "POST", std::string_view path = "/skills/demo",
                                          const Json& body = nullptr) {
        return mcp::api_call_with(home_, "ana", method, path, body, 5s);
    }

    ApiStub stub_;
};

TEST_F(McpApi, WithoutAReadableDudoveJsonNothingIsAttemptedNorLogged) {
    test_support::LogCapture logs;
    const std::optional<std::string> files[] = {std::nullopt, "", "{", R"({"port":1,"version":"x","pid":1})",
                                                R"({"port":70000,"token":"t","version":"x","pid":1})"};
    for (const auto& file : files) {
        if (file) test_support::spit(home_.root / "dudove.json", *file);
        EXPECT_EQ(shown(call()), "error " + NOT_RUNNING) << file.value_or("(absent)");
    }
    EXPECT_EQ(stub_.connections(), 0);
    EXPECT_EQ(logs.text(), "");
}

TEST_F(McpApi, TheRequestCarriesTokenContentTypeAndABodyWithEveryMethod) {
    point_at(stub_.port(), "tok-abc");
    struct Case {
        std::string_view method, path;
        Json body;
        std::string sent;
    } cases[] = {
        {"GET", "/chief/tasks?agent=ana", nullptr, "null"},
        {"DELETE", "/agents/ana/tasks/t1", nullptr, "null"},
        {"PUT", "/skills/demo", Json{{"content", "é\n"}, {"author", "ana"}}, "{\"author\":\"ana\",\"content\":\"é\\n\"}"},
        {"PATCH", "/skills/demo", Json::object(), "{}"},
    };
    for (const Case& c : cases) ASSERT_TRUE(call(c.method, c.path, c.body)) << c.method;
    auto seen = stub_.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].method);
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].target, cases[i].path);
        EXPECT_EQ(seen[i].body, cases[i].sent);
        EXPECT_EQ(seen[i].headers["authorization"], "Bearer tok-abc");
        EXPECT_EQ(seen[i].headers["content-type"], "application/json");
        EXPECT_EQ(seen[i].headers["host"], "127.0.0.1:" + std::to_string(stub_.port()));
    }
    // One fresh connection per call.
    EXPECT_EQ(stub_.connections(), 4);
}

TEST_F(McpApi, EachReplyReadsAsTheValueOrOneFrenchText) {
    point_at(stub_.port());
    ApiStub elsewhere;
    const std::string empty_fault = common::json::parse("").error();
    const std::string text_fault = common::json::parse("ok").error();
    struct Case {
        std::string_view name;
        std::string reply; // raw bytes
        std::expected<Json, std::string> want;
        std::string log; // the warning's message and fields, empty for none
    };
    auto http = [](int status, const std::string& body, const std::string& headers = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body;
    };
    const Case cases[] = {
        {"object", http(200, R"({"action":"created"})"), Json{{"action", "created"}}, ""},
        {"array unchanged", http(201, "[1,\"x\"]"), Json::array({1, "x"}), ""},
        {"number unchanged", http(202, "7"), Json(7), ""},
        {"a redirect is not followed", http(302, R"({"r":1})", "Location: http://127.0.0.1:" +
                                                                  std::to_string(elsewhere.port()) + "/x\r\n"),
         Json{{"r", 1}}, ""},
        {"refusal with its text", http(413, R"({"error":"trop gros"})"), std::unexpected("refusé (413) : trop gros"),
         "warning mcp: refusé par dudove agent=\"ana\" code=413 path=\"/skills/demo\""},
        {"refusal not JSON", http(404, "introuvable"), std::unexpected("refusé (404) : ?"),
         "warning mcp: refusé par dudove agent=\"ana\" code=404 path=\"/skills/demo\""},
        {"refusal whose error is no text", http(422, R"({"error":5})"), std::unexpected("refusé (422) : ?"),
         "warning mcp: refusé par dudove agent=\"ana\" code=422 path=\"/skills/demo\""},
        {"refusal without body", http(500, ""), std::unexpected("refusé (500) : ?"),
         "warning mcp: refusé par dudove agent=\"ana\" code=500 path=\"/skills/demo\""},
        {"success with an empty body", http(200, ""), std::unexpected("réponse d'dudove illisible : " + empty_fault),
         "warning mcp: réponse d'dudove illisible agent=\"ana\" path=\"/skills/demo\" error=\"" + empty_fault + "\""},
        {"success that is not JSON", http(200, "ok"), std::unexpected("réponse d'dudove illisible : " + text_fault),
         "warning mcp: réponse d'dudove illisible agent=\"ana\" path=\"/skills/demo\" error=\"" + text_fault + "\""},
        {"closed without a word", "", std::unexpected("dudove injoignable : Network Error"),
         "warning mcp: dudove injoignable agent=\"ana\" kind=\"Network Error\""},
        {"not HTTP at all", "bonjour\r\n\r\n", std::unexpected("dudove injoignable : Bad Status"),
         "warning mcp: dudove injoignable agent=\"ana\" kind=\"Bad Status\""},
        {"a header that is not one", "HTTP/1.1 200 OK\r\nsans deux-points\r\n\r\n{}",
         std::unexpected("dudove injoignable : Bad Header"),
         "warning mcp: dudove injoignable agent=\"ana\" kind=\"Bad Header\""},
        {"cut in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\":",
         std::unexpected("dudove injoignable : Network Error"),
         "warning mcp: dudove injoignable agent=\"ana\" kind=\"Network Error\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        stub_.answer_raw(c.reply);
        EXPECT_EQ(shown(call()), shown(c.want));
        auto lines = logs.matching("mcp");
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty()) << logs.text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << logs.text();
            EXPECT_EQ(lines[0], c.log);
        }
    }
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(McpApi, AStalePortIsUnreachableAndARestartIsSeenAtTheNextCall) {
    test_support::LogCapture logs;
    test_support::ClosedPort stale;
    point_at(stale.port());
    EXPECT_EQ(shown(call()), "error dudove injoignable : Connection Failed");
    EXPECT_EQ(logs.matching("mcp:"),
              std::vector<std::string>{"warning mcp: dudove injoignable agent=\"ana\" kind=\"Connection Failed\""});

    point_at(stub_.port(), "tok-1");
    ASSERT_TRUE(call());
    ApiStub restarted;
    point_at(restarted.port(), "tok-2");
    ASSERT_TRUE(call());
    EXPECT_EQ(stub_.connections(), 1);
    ASSERT_EQ(restarted.requests().size(), 1u);
    EXPECT_EQ(restarted.requests()[0].headers["authorization"], "Bearer tok-2");
}

TEST_F(McpApi, AWholeCallIsBoundedByItsTimeOut) {
    point_at(stub_.port());
    stub_.hold();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(mcp::api_call_with(home_, "ana", "GET", "/chief/inbox", nullptr, 200ms)),
              "error dudove injoignable : Network Error");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(stub_.connections(), 1);
}

TEST_F(McpApi, AProxyInTheEnvironmentIsNeverUsed) {
    ApiStub proxy;
    const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
    EnvSet lower("http_proxy", via), upper("HTTP_PROXY", via), all("ALL_PROXY", via), all_lower("all_proxy", via),
        none("no_proxy", ""), none_upper("NO_PROXY", "");
    point_at(stub_.port());
    ASSERT_TRUE(call("GET", "/chief/notices"));
    EXPECT_EQ(proxy.connections(), 0);
    ASSERT_EQ(stub_.requests().size(), 1u);
    EXPECT_EQ(stub_.requests()[0].target, "/chief/notices");
}

TEST_F(McpApi, NeitherTheTokenNorTheBodyReachesTheLog) {
    const std::string token = "7f3a9c0d5e1b2a4c6d8e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e";
    const Json body{{"content", "texte-du-corps-secret"}};
    test_support::LogCapture logs;
    point_at(stub_.port(), token);
    for (const std::string& reply : {std::string("HTTP/1.1 403 X\r\nContent-Length: 2\r\n\r\n{}"),
                                     std::string("HTTP/1.1 200 X\r\nContent-Length: 1\r\n\r\n{"), std::string("nope")}) {
        stub_.answer_raw(reply);
        EXPECT_FALSE(call("PUT", "/skills/demo", body));
    }
    test_support::ClosedPort stale;
    point_at(stale.port(), token);
    EXPECT_FALSE(call("PUT", "/skills/demo", body));
    EXPECT_EQ(logs.count("warning mcp:"), 4u) << logs.text();
    EXPECT_EQ(logs.text().find(token), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find("texte-du-corps-secret"), std::string::npos) << logs.text();
    EXPECT_EQ(stub_.requests().size(), 3u);
}

TEST(McpApiPath, OnlyPlainSegmentsArePutIntoAPath) {
    for (std::string_view ok : {"a", "ana", "Team_2", "1781234567-0a1b2c3d", "A-Z_a-z_0-9"})
        EXPECT_TRUE(mcp::safe_segment(ok)) << ok;
    const std::string bad[] = {"", "../approvals/x", "a/b", "x?y", "..", ".", "a b", "a%2Fb", "a#b", "é",
                               std::string("a\0b", 3), "a\n", "a+b", "a:b"};
    for (const std::string& value : bad) EXPECT_FALSE(mcp::safe_segment(value)) << testing::PrintToString(value);
}

TEST(McpApiPath, EveryVariantInItsOrderWithItsTemplate) {
    using P = mcp::ApiPath;
    const std::pair<P, std::string_view> table[] = {
        {{P::Skill{"demo"}}, "/skills/demo"},
        {{P::AgentTask{"ana", "t1"}}, "/agents/ana/tasks/t1"},
        {{P::AgentTasks{"ana"}}, "/agents/ana/tasks"},
        {{P::TelegramSendFile{"ana"}}, "/agents/ana/telegram/send-file"},
        {{P::AvatarFromWorkspace{"ana"}}, "/agents/ana/avatar/from-workspace"},
        {{P::SkillsSyncRequest{}}, "/skills-sync/request"},
        {{P::BrowserRequestSite{"ana"}}, "/agents/ana/browser/request-site"},
        {{P::BrowserAct{"ana"}}, "/agents/ana/browser/act"},
        {{P::ChiefTasks{}}, "/chief/tasks"},
        {{P::ChiefTasksOf{"ana"}}, "/chief/tasks?agent=ana"},
        {{P::ChiefOutbox{}}, "/chief/outbox"},
        {{P::ChiefInbox{}}, "/chief/inbox"},
        {{P::ChiefNotices{}}, "/chief/notices"},
        {{P::ChiefAtelierHostRequests{}}, "/chief/atelier-host-requests"},
        {{P::ChiefRetryRequests{}}, "/chief/retry-requests"},
        {{P::Deploy{"ana"}}, "/agents/ana/deploy"},
        {{P::DeployStatus{"ana", "1781234567-0a1b2c3d"}}, "/agents/ana/deploy/1781234567-0a1b2c3d"},
        {{P::Repo{"ana", "site", "merge"}}, "/agents/ana/repos/site/merge"},
        {{P::TeamMembers{"lea"}}, "/teams/lea/members"},
        {{P::TeamSend{"lea"}}, "/teams/lea/send"},
        {{P::TeamRead{"lea"}}, "/teams/lea/read"},
        {{P::TeamActions{"lea"}}, "/teams/lea/actions"},
        {{P::TeamInboxTake{"lea"}}, "/teams/lea/inbox/take"},
        {{P::OwnerUpdate{"ana"}}, "/agents/ana/owner-update"},
        {{P::TeamEscalate{"lea"}}, "/teams/lea/escalate"},
        {{P::TeamPending{"lea"}}, "/teams/lea/pending"},
        {{P::TeamPendingDecide{"lea", "r9"}}, "/teams/lea/pending/r9"},
        {{P::PeerSend{"ana"}}, "/agents/ana/peer-send"},
        {{P::PeerRead{"ana"}}, "/agents/ana/peer-read"},
    };
    static_assert(std::variant_size_v<P::Route> == 29);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(table[i].first.route.index(), i) << table[i].second;
        EXPECT_EQ(table[i].first.path(), table[i].second);
    }
}

} // namespace
