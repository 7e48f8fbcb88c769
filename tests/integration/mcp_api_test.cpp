// The agent's MCP server calling the real daemon's API: a route the daemon does not know, a daemon
// gone from its port, a daemon that never ran.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_stub.hpp"
#include "service/service.hpp"
#include "store/store.hpp"

#include "daemon_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using daemon_test::Daemon;

class McpApiDaemon : public Daemon {
protected:
    void SetUp() override {
        Daemon::SetUp();
        if (HasFatalFailure()) return;
        daemon_home_.root = home_;
        ASSERT_TRUE(daemon_home_.ensure_layout());
        auto agent = dudove::store::create(daemon_home_, {"Alpha", "testeur", std::nullopt, std::nullopt});
        ASSERT_TRUE(agent) << agent.error();
        agent_ = agent->id;
    }

    // The tool result of one skill_write call made through a fresh `mcp` process.
    std::pair<std::string, bool> skill_write() {
        const std::string line =
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"skill_write","arguments":{"name":"demo","content":"x"}}})";
        auto p = start({"mcp", "--agent", agent_}, line + "\n");
        EXPECT_EQ(p->wait_for(20s), std::optional<int>(0)) << p->stderr_text();
        auto reply = nlohmann::json::parse(p->stdout_text(), nullptr, false);
        if (reply.is_discarded() || !reply.contains("result")) {
            ADD_FAILURE() << p->stdout_text();
            return {};
        }
        const auto& result = reply["result"];
        return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
    }

    dudove::home::Home daemon_home_;
    std::string agent_;
};

TEST_F(McpApiDaemon, SkillWriteReachesTheDaemonAndReadsEachFailure) {
    auto daemon = start({"serve"});
    ASSERT_FALSE(wait_ready(*daemon).empty());
    EXPECT_EQ(skill_write(), std::pair(std::string("refusé (404) : route inconnue: /skills/demo"), true));
    EXPECT_TRUE(wait_log("mcp: refusé par dudove agent=\"" + agent_ + "\" code=404 path=\"/skills/demo\""));
    ::kill(daemon->pid, SIGTERM);
    ASSERT_EQ(daemon->wait_for(10s), std::optional<int>(0));

    test_support::ClosedPort closed;
    ASSERT_TRUE(dudove::service::write_info(daemon_home_, {closed.port(), "tok", "2.8.117", 1}));
    EXPECT_EQ(skill_write(), std::pair(std::string("dudove injoignable : Connection Failed"), true));
    EXPECT_TRUE(wait_log("mcp: dudove injoignable agent=\"" + agent_ + "\" kind=\"Connection Failed\""));

    std::filesystem::remove(info_path());
    EXPECT_EQ(skill_write(), std::pair(std::string("dudove ne tourne pas (dudove.json absent ou illisible)"), true));
}

} // namespace
