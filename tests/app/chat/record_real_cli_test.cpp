// Records tests/data/app/real_cli_turn.jsonl: what the pinned CLI prints for one turn with a Bash
// tool use, partial messages included, against the loopback model server. (With an API key the
// CLI prints no rate_limit_event: those lines are written by hand in the tests.) Run once by hand:
//   KESTRUNE_RECORD=1 app_chat_tests --gtest_also_run_disabled_tests --gtest_filter='*RecordsTheReplayFixture'
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/process.hpp"
#include "common/stream_json.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RecordRealCli, DISABLED_RecordsTheReplayFixture) {
    if (!std::getenv("KESTRUNE_RECORD")) GTEST_SKIP() << "KESTRUNE_RECORD=1 to record";
    test_support::TempDir dir;
    auto server = test_support::ModelServer::start(
        {{test_support::ModelStep::use("Bash", {{"command", "echo bonjour"}, {"description", "Dire bonjour"}}),
          test_support::ModelStep::say("La commande a répondu bonjour.")}});
    ASSERT_TRUE(server) << server.error();
    fs::create_directories(dir.path() / "work");
    common::process::Spec cmd{.program = CLAUDE_CLI_BIN,
                              .args = {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                       "--include-partial-messages", "--allowedTools", "Bash", "--model", "claude-opus-4-5"}};
    cmd.cwd = dir.path() / "work";
    cmd.env["HOME"] = dir.path().native();
    cmd.env["CLAUDE_CONFIG_DIR"] = (dir.path() / "claude-config").native();
    cmd.env["ANTHROPIC_BASE_URL"] = (*server)->base_url();
    cmd.env["ANTHROPIC_API_KEY"] = "sk-ant-test-factice";
    cmd.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    auto out = common::process::run(cmd, std::chrono::seconds(120), common::stream_json::user_line("Dis bonjour avec Bash."));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->status, 0) << out->err;
    test_support::spit(fs::path(APP_DATA_DIR) / "real_cli_turn.jsonl", out->out);
}

} // namespace
