// The agent's own claude (the real CLI, offline against the loopback model) calls the agent's tool
// server, which the daemon started from its MCP configuration; the call goes through the owner's
// permission round trip and the daemon's route.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_claude_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using daemon_test::DaemonClaude;
using daemon_test::ModelStep;
using Json = nlohmann::json;
using test_support::slurp;
namespace fs = std::filesystem;

TEST_F(DaemonClaude, APlannedTaskIsTheAgentsOwnWhateverAuthorItWrites) {
    const Json task = {{"author", "beta"},
                       {"cadence", {{"kind", "interval"}, {"every_seconds", 3600}}},
                       {"prompt", "Fais le point."},
                       {"title", "Point"}};
    server_->add_turn({ModelStep::use("mcp__kestrune-agent__task_create", task), ModelStep::say("Planifié.")});
    serve();
    ASSERT_EQ(api("POST", "/agents", R"({"name":"Beta"})").first, 201);
    say("planifie un point chaque heure");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha")", 90s).empty()) << daemon_->stderr_text();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 2u);
    const std::string result = tool_result_of(requests[1]);
    const Json stored = Json::parse(slurp(home_ / "agents" / "alpha" / "tasks.json"), nullptr, false);
    ASSERT_TRUE(stored.is_array() && stored.size() == 1) << result << "\n" << logs();
    EXPECT_EQ(stored[0]["created_by"], "alpha");
    EXPECT_EQ(stored[0]["title"], "Point");
    EXPECT_EQ(result, "tâche créée : " + stored[0]["id"].get<std::string>() + " (prochain passage : " +
                          stored[0]["next_run_ms"].dump() + ")");
    EXPECT_FALSE(fs::exists(home_ / "agents" / "beta" / "tasks.json"));
    EXPECT_TRUE(wait_log("mcp tools/call agent=\"alpha\" tool=\"task_create\""));
    stop_daemon();
}

// Tools that need no grant answer inside the turn: the memory is written, the tasks are read.
TEST_F(DaemonClaude, MemoryAndTaskToolsAnswerWithinTheTurn) {
    server_->add_turn({ModelStep::use("mcp__kestrune-agent__memory_add", {{"target", "memory"}, {"text", "note"}}),
                       ModelStep::use("mcp__kestrune-agent__task_list", Json::object()), ModelStep::say("Noté.")});
    serve();
    say("note ceci et montre tes tâches");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha")", 90s).empty()) << daemon_->stderr_text();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 3u) << logs();
    EXPECT_EQ(tool_result_of(requests[1]), "ok — 4/2200 caractères, 1 entrées");
    EXPECT_EQ(tool_result_of(requests[2]), "aucune tâche planifiée");
    EXPECT_NE(slurp(home_ / "agents" / "alpha" / "MEMORY.md").find("note"), std::string::npos);
    stop_daemon();
}

} // namespace
