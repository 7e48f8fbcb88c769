// The real Claude Code CLI loads kestrune-mcp from its MCP configuration, as an app session does,
// and one scripted model turn posts a report card through it.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::json::Json;
using namespace std::chrono_literals;

class ClaudeReport : public test_support::TempDirFixture {};

TEST_F(ClaudeReport, AScriptedTurnPostsACard) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    using test_support::ModelStep;
    auto server = test_support::ModelServer::start(
        {{ModelStep::use("mcp__kestrune__report",
                         {{"headline", "Migration — étape 3/5"}, {"status", "working"}, {"progress", 60}}),
          ModelStep::say("Carte postée.")}});
    ASSERT_TRUE(server) << server.error();
    const Json config = {{"mcpServers",
                          {{"kestrune",
                            {{"type", "stdio"},
                             {"command", KESTRUNE_MCP_BIN},
                             {"args", Json::array()},
                             {"env", {{"KESTRUNE_TERM_ID", "t1"}, {"KESTRUNE_SESSION_ID", "s-1"}}}}}}}};
    spit(dir_ / "mcp.json", config.dump());
    common::process::Spec spec{
        .program = CLAUDE_CLI_BIN,
        .args = {"--print", "--strict-mcp-config", "--mcp-config", (dir_ / "mcp.json").string(), "--allowedTools",
                 "mcp__kestrune__report"},
        .cwd = dir_,
        .env = {{"HOME", dir_.string()},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"ANTHROPIC_BASE_URL", (*server)->base_url()},
                {"ANTHROPIC_API_KEY", "sk-ant-test-factice"},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"CLAUDE_CONFIG_DIR", (dir_ / "claude-config").string()},
                {"KESTRUNE_TERM_ID", std::nullopt},
                {"KESTRUNE_PROJECT_ID", std::nullopt}}};
    auto ran = common::process::run(spec, 120s, "Poste ta carte.");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, 0) << ran->err;
    EXPECT_NE(ran->out.find("Carte postée."), std::string::npos) << ran->out << ran->err;
    const Json card = Json::parse(slurp(dir_ / ".kestrune/reports/t1.json"));
    EXPECT_EQ(card["headline"], "Migration — étape 3/5");
    EXPECT_EQ(card["progress"], 60);
    EXPECT_EQ(card["session_id"], "s-1");
    // The tool's answer went back to the model as the result of its call.
    const auto turns = (*server)->conversation();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_NE(turns[1].body["messages"].dump().find(R"(\"term_id\": \"t1\")"), std::string::npos)
        << turns[1].body["messages"].dump();
}

} // namespace
