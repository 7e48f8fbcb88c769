// kestrune-mcp in front of another stdio MCP server started only when first needed: the client
// reads the same bytes as from the server itself, and the server starts only for what the kept
// answers of its opening cannot answer. The server behind is kestrune-mcp itself, through a script
// that counts its starts.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view OPENING =
    R"({"jsonrpc":"2.0","id":"probe","method":"server/discover","params":{}})" "\n"
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
    R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
constexpr std::string_view USE = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"report","arguments":{}}})" "\n"
                                 R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";

class LazyServer : public test_support::TempDirFixture {
protected:
    fs::path script() const { return dir_ / "server.sh"; }
    fs::path answers() const { return dir_ / "answers" / "server.json"; }
    void write_script(std::string_view extra = "") {
        spit(script(), "#!/bin/sh\necho started >> '" + (dir_ / "starts").native() + "'\n" + std::string(extra) + "exec '" +
                           KESTRUNE_MCP_BIN + "'\n");
        fs::permissions(script(), fs::perms::owner_all);
    }
    int starts() const {
        if (!fs::exists(dir_ / "starts")) return 0;
        const std::string text = slurp(dir_ / "starts");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    common::process::Output run(const std::vector<std::string>& args, std::string_view input) {
        common::process::Spec launch{.program = KESTRUNE_MCP_BIN, .args = args,
                                     .env = {{"HOME", dir_.native()}, {"KESTRUNE_TERM_ID", std::nullopt}, {"KESTRUNE_SESSION_ID", std::nullopt}}};
        auto ran = common::process::run(launch, std::chrono::seconds(60), input);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return ran ? *ran : common::process::Output{};
    }
    common::process::Output lazy(std::string_view input) { return run({"lazy", answers().native(), script().native()}, input); }
    std::string direct(std::string_view input) { return run({}, input).out; }
};

TEST_F(LazyServer, TheOpeningIsAnsweredAsTheServerDidAndTheServerStartsOnlyForItsFirstUse) {
    write_script();
    const std::string opening(OPENING), session = std::string(OPENING) + std::string(USE);
    // The first session: the server starts at once and is relayed; its opening's answers are kept.
    auto first = lazy(opening);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, direct(opening));
    EXPECT_EQ(starts(), 1);
    ASSERT_TRUE(fs::exists(answers()));
    // The next: the same bytes, and no server, not even for a liveness check.
    EXPECT_EQ(lazy(opening).out, first.out);
    const std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n";
    EXPECT_EQ(lazy(opening + ping).out, direct(opening + ping));
    EXPECT_EQ(starts(), 1);
    // A session that calls a tool: the server starts for the call, takes the client's initialize
    // again (its answer not relayed), and answers the call and what followed it.
    auto used = lazy(session);
    EXPECT_EQ(used.status, 0) << used.err;
    EXPECT_EQ(used.out, direct(session));
    EXPECT_NE(used.out.find(R"("id":2,"result")"), std::string::npos) << used.out;
    EXPECT_EQ(starts(), 2);
}

TEST_F(LazyServer, AnotherServerOrAnotherClientIsRelayedAndAskedAgain) {
    write_script();
    const std::string opening(OPENING);
    ASSERT_EQ(lazy(opening).out, direct(opening));
    // The program's file changed (a reinstall): its kept answers are not used.
    write_script("# another version\n");
    EXPECT_EQ(lazy(opening).out, direct(opening));
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(lazy(opening).out, direct(opening));
    EXPECT_EQ(starts(), 2);
    // A client that opens otherwise (another version of it) gets the server itself.
    std::string other = opening;
    other.replace(other.find(R"("version":"1")"), 13, R"("version":"2")");
    EXPECT_EQ(lazy(other).out, direct(other));
    EXPECT_EQ(starts(), 3);
}

TEST_F(LazyServer, AServerThatCannotStartAnswersEachRequestWithWhy) {
    auto ran = run({"lazy", answers().native(), (dir_ / "missing").native()}, std::string(OPENING) + std::string(USE));
    const auto lines = common::text::split(ran.out, '\n');
    int refused = 0;
    for (auto line : lines) {
        if (line.empty()) continue;
        auto reply = common::json::parse(line);
        ASSERT_TRUE(reply) << line;
        EXPECT_EQ((*reply)["error"]["code"], -32603) << line;
        EXPECT_NE((*reply)["error"]["message"].get<std::string>().find("ne démarre pas"), std::string::npos) << line;
        ++refused;
    }
    EXPECT_EQ(refused, 5) << ran.out; // every request, no notification
    EXPECT_FALSE(fs::exists(answers()));
    EXPECT_EQ(run({"lazy", answers().native()}, "").status, 2);
}

// The real CLI through it, as a chat's claude loads the DevTools server: a session that does not
// use the server never starts it, one that does gets its tool's answer.
TEST_F(LazyServer, TheRealClaudeSeesTheToolsAtOnceAndUsesThemThroughIt) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    write_script();
    using test_support::ModelStep;
    auto server = test_support::ModelServer::start(
        {{ModelStep::say("Bonjour.")},
         {ModelStep::say("Bonjour.")},
         {ModelStep::use("mcp__later__report", {{"headline", "h"}, {"status", "working"}}), ModelStep::say("Fait.")}});
    ASSERT_TRUE(server) << server.error();
    const common::json::Json config = {
        {"mcpServers", {{"later", {{"type", "stdio"}, {"command", KESTRUNE_MCP_BIN}, {"args", {"lazy", answers().native(), script().native()}}}}}}};
    spit(dir_ / "mcp.json", config.dump());
    auto ask = [&](const char* prompt) {
        common::process::Spec launch{.program = CLAUDE_CLI_BIN,
                                     .args = {"--print", "--strict-mcp-config", "--mcp-config", (dir_ / "mcp.json").native(), "--allowedTools",
                                              "mcp__later__report"},
                                     .cwd = dir_,
                                     .env = {{"HOME", dir_.native()},
                                             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                             {"ANTHROPIC_BASE_URL", (*server)->base_url()},
                                             {"ANTHROPIC_API_KEY", "sk-ant-test-factice"},
                                             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                             {"CLAUDE_CONFIG_DIR", (dir_ / "claude-config").native()},
                                             {"KESTRUNE_TERM_ID", std::nullopt}}};
        auto ran = common::process::run(launch, std::chrono::seconds(120), prompt);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return ran ? *ran : common::process::Output{};
    };
    EXPECT_EQ(ask("Salut").status, 0);
    EXPECT_EQ(starts(), 1); // the first session: no answers kept yet
    EXPECT_EQ(ask("Salut").status, 0);
    EXPECT_EQ(starts(), 1);
    auto used = ask("Poste ta carte.");
    EXPECT_EQ(used.status, 0) << used.err;
    EXPECT_NE(used.out.find("Fait."), std::string::npos) << used.out << used.err;
    EXPECT_EQ(starts(), 2);
    const auto turns = (*server)->conversation();
    ASSERT_GE(turns.size(), 4u);
    // Each session's first request already offered the server's tools (one not named on the command line).
    for (std::size_t i : {0u, 1u, 2u}) EXPECT_NE(turns[i].body.dump().find("mcp__later__list_sessions"), std::string::npos) << i;
    // The call reached the server started for it: its answer (no terminal id) went back to the model.
    EXPECT_NE(turns.back().body["messages"].dump().find("KESTRUNE_TERM_ID absent"), std::string::npos) << turns.back().body["messages"].dump();
}

} // namespace
