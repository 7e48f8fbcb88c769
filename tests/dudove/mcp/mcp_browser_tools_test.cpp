// The tool server's browser tools against a loopback stand-in of the daemon: what they send, which
// answers they relay, and what they refuse without calling.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_stub.hpp"
#include "common/json.hpp"
#include "mcp/browser_tools.hpp"
#include "mcp/tools.hpp"
#include "service/service.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace mcp_browser_test {

using namespace dudove;
using common::json::Json;
using test_support::ApiStub;

class McpBrowser : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        for (const char* name : {"Ana", "Bob"}) ASSERT_TRUE(store::create(home_, {name, "aide", std::nullopt, std::nullopt}));
        ASSERT_TRUE(store::update(home_, "ana", [](store::AgentConfig& c) { c.browser_enabled = true; }));
        ASSERT_TRUE(service::write_info(home_, {stub_.port(), "tok-1", "2.8.117", 4242}));
    }
    Json call(std::string_view agent, std::string_view tool, const Json& args) {
        return mcp::call_tool(home_, agent, mcp::Profile::Full, Json{{"arguments", args}, {"name", tool}});
    }
    ApiStub stub_;
};

TEST_F(McpBrowser, AnActionIsForwardedUntouchedAndItsOneItemRelayed) {
    stub_.answer(200, R"({"content":[{"text":"fait","type":"text"}],"isError":true})");
    Json done = call("ana", "browser_click", Json{{"tab", "t1"}, {"x", 10.5}, {"y", 3}, {"extra", true}});
    EXPECT_EQ(done, Json::parse(R"({"content":[{"text":"fait","type":"text"}],"isError":false})"));
    Json empty = call("ana", "browser_read", nullptr);
    auto sent = stub_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/agents/ana/browser/act");
    EXPECT_EQ(Json::parse(sent[0].body),
              Json::parse(R"({"input":{"extra":true,"tab":"t1","x":10.5,"y":3},"tool":"browser_click"})"));
    EXPECT_EQ(Json::parse(sent[1].body), Json::parse(R"({"input":{},"tool":"browser_read"})"));

    stub_.answer(200, R"({"content":[{"data":"iVBO","mimeType":"image/png","type":"image"}]})");
    EXPECT_EQ(call("ana", "browser_screenshot", Json{{"tab", "t1"}}),
              Json::parse(R"({"content":[{"data":"iVBO","mimeType":"image/png","type":"image"}],"isError":false})"));
    for (const char* odd : {R"({"content":[]})", R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}]})",
                            R"({"content":[{"data":"x","mimeType":"image/gif","type":"image"}]})", R"({"ok":1})",
                            R"({"content":[{"text":1,"type":"text"}]})"}) {
        stub_.answer(200, odd);
        Json r = call("ana", "browser_tabs", Json::object());
        EXPECT_EQ(r["content"][0]["text"], "réponse d'dudove illisible") << odd;
        EXPECT_EQ(r["isError"], true);
    }
    stub_.answer(403, R"({"error":"aucune validation humaine pour cette action — refusée"})");
    Json refused = call("ana", "browser_key", Json{{"tab", "t1"}, {"key", "Enter"}});
    EXPECT_EQ(refused["content"][0]["text"], "refusé (403) : aucune validation humaine pour cette action — refusée");
    EXPECT_EQ(refused["isError"], true);
}

TEST_F(McpBrowser, TheSwitchAndTheSiteRequest) {
    EXPECT_EQ(call("bob", "browser_tabs", Json::object())["content"][0]["text"],
              "navigateur non accordé à cet agent — demande au propriétaire");
    EXPECT_EQ(call("bob", "browser_request_site", Json{{"site", "a.test"}})["content"][0]["text"],
              "navigateur désactivé pour toi par le propriétaire");
    EXPECT_EQ(call("ana", "browser_request_site", Json{{"raison", "x"}})["content"][0]["text"], "argument manquant: site");
    EXPECT_TRUE(stub_.requests().empty());

    stub_.answer(200, R"({"already":false,"copied":true,"note":"copie en cours","site":"a.test"})");
    EXPECT_EQ(*mcp::browser_request_via_api(home_, "ana", Json{{"site", "a.test"}, {"raison", "r1"}, {"reason", "r2"}}),
              "site a.test : copie en cours");
    stub_.answer(200, R"({})");
    EXPECT_EQ(*mcp::browser_request_via_api(home_, "ana", Json{{"site", " A.test"}, {"raison", 3}, {"reason", "r2"}}),
              "site ? : accordé");
    auto sent = stub_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/agents/ana/browser/request-site");
    EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"reason":"r1","site":"a.test"})"));
    EXPECT_EQ(Json::parse(sent[1].body), Json::parse(R"({"reason":"r2","site":" A.test"})"));
}

} // namespace mcp_browser_test
