// An agent's real claude asks for browser sites: each request waits for the owner; an allowed one
// is granted by the route its tool server calls, a refused one leaves a 7-day cool-down during
// which asking again is denied without a card.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_claude_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using daemon_test::DaemonClaude;
using daemon_test::ModelStep;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t WEEK_MS = 604'800'000;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(DaemonClaude, SiteRequestsWaitForTheOwnerAndARefusalHoldsAWeek) {
    const std::string tool = "mcp__kestrune-agent__browser_request_site";
    server_->add_turn({ModelStep::use(tool, {{"site", "site.test"}, {"raison", "lire la doc"}}),
                       ModelStep::use(tool, {{"site", "other.test"}, {"raison", "comparer"}}),
                       ModelStep::use(tool, {{"site", "other.test"}, {"raison", "encore"}}), ModelStep::say("Fini.")});
    serve();
    auto on = owner("PATCH", "/agents/alpha/browser", {{"enabled", true}});
    ASSERT_EQ(on.first, 200) << on.second;
    say("demande les sites");

    // The pending site request of alpha for `site`, its id once listed.
    const auto pending_for = [&](const std::string& site) -> Json {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto [status, list] = api("GET", "/approvals");
            if (status == 200 && list.is_array())
                for (const auto& p : list)
                    if (p["agent"] == "alpha" && p["tool"] == tool && p["summary"] == site) return p;
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    };

    const Json first = pending_for("site.test");
    ASSERT_FALSE(first.is_null()) << daemon_->stderr_text() << logs();
    EXPECT_EQ(first["detail"], "lire la doc");
    auto allowed = decide(first["id"].get<std::string>(), "allow");
    ASSERT_EQ(allowed.first, 200) << allowed.second;

    const Json second = pending_for("other.test");
    ASSERT_FALSE(second.is_null()) << daemon_->stderr_text() << logs();
    const std::int64_t refused_at = wall_ms();
    auto refused = decide(second["id"].get<std::string>(), "deny");
    ASSERT_EQ(refused.first, 200) << refused.second;

    ASSERT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha")", 90s).empty()) << daemon_->stderr_text();
    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 4u) << logs();
    const std::string granted = tool_result_of(requests[1]);
    EXPECT_NE(tool_result_of(requests[2]).find("Refusé par l'humain"), std::string::npos) << tool_result_of(requests[2]);
    // Asked again during the cool-down: denied at once, no card.
    EXPECT_NE(tool_result_of(requests[3]).find("Le propriétaire a refusé (ou laissé sans réponse) ta demande pour "
                                               "other.test : ne redemande pas avant le "),
              std::string::npos)
        << tool_result_of(requests[3]);
    EXPECT_TRUE(api("GET", "/approvals").second.empty());
    EXPECT_TRUE(wait_log("demande de site → validation humaine"));

    auto [status, browser] = api("GET", "/browser");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(browser["refused"].size(), 1u) << browser;
    EXPECT_EQ(browser["refused"][0]["agent"], "alpha");
    EXPECT_EQ(browser["refused"][0]["site"], "other.test");
    const std::int64_t until = browser["refused"][0]["until_ms"];
    EXPECT_NEAR(static_cast<double>(until), static_cast<double>(refused_at + WEEK_MS), 60'000.0);

    // The allowed request reaches the grant through the agent's tool server.
    EXPECT_NE(granted.find("site site.test : "), std::string::npos) << granted;
    ASSERT_EQ(browser["sites"].size(), 1u) << browser;
    EXPECT_EQ(browser["sites"][0]["site"], "site.test");
    EXPECT_EQ(browser["agents"][0]["sites"], Json{"site.test"});
    stop_daemon();
}

} // namespace
