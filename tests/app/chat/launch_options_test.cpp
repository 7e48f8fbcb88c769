// The launch options of a chat child, and the pinned CLI taking the assistant's lock-down.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>

#include <nlohmann/json.hpp>

#include "../base/home_fixture.hpp"
#include "base/hook_guard.hpp"
#include "base/project_trust.hpp"
#include "chat/launch_options.hpp"
#include "chat/resume_checks.hpp"
#include "common/stream_json.hpp"
#include "eventually.hpp"
#include "model_server.hpp"

namespace {

namespace lo = app::launch_options;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using launch_options = app_test::HomeTest;

const Args ASSISTANT_ARGV{
    "--permission-mode", "dontAsk", "--tools", "", "--allowedTools", "mcp__kestrune__agents_status",
    "mcp__kestrune__agents_vps_add", "mcp__kestrune__agents_vps_check", "mcp__kestrune__agents_agent_create",
    "mcp__kestrune__agents_agent_update", "mcp__kestrune__agents_skills_sync", "mcp__kestrune__agents_bot_move",
    "mcp__kestrune__agents_account_login", "mcp__kestrune__agents_request_status", "mcp__kestrune__agents_vps_install",
    "mcp__kestrune__agents_update", "mcp__kestrune__agents_machine_remove", "mcp__kestrune__agents_agent_delete",
    "--disallowedTools",
    "Bash,Read,Write,Edit,MultiEdit,Glob,Grep,WebFetch,WebSearch,Task,Agent,NotebookEdit,TodoWrite,AskUserQuestion,EnterPlanMode,"
    "ExitPlanMode,mcp__kestrune__run_subtask,mcp__kestrune__list_sessions,mcp__kestrune__read_session_transcript,"
    "mcp__kestrune__read_session_dashboard,mcp__kestrune__read_session_notes,mcp__kestrune__report,mcp__kestrune__notify_user,"
    "mcp__kestrune__agents_send,mcp__kestrune__agents_messages,mcp__kestrune__agents_team_lead,mcp__kestrune__agents_team_create,"
    "mcp__kestrune__agents_team_link,mcp__kestrune__agents_teams,mcp__kestrune__agents_team_journal,"
    "mcp__kestrune__agents_team_undo,mcp__kestrune__agents_pending,mcp__kestrune__agents_decide,mcp__kestrune-browser",
    "--setting-sources", "project,local", "--settings",
    R"({"disableAllHooks":true,"autoMemoryEnabled":false,"claudeMdExcludes":["**/CLAUDE.md","**/CLAUDE.local.md","**/.claude/rules/**"]})",
    "--disable-slash-commands"};

TEST_F(launch_options, TheAssistantIsLockedDownWhateverItsFlags) {
    common::process::Spec cmd;
    lo::apply_permission_flags(cmd, true, lo::ASSISTANT, std::string("2.1.248"));
    lo::apply_mcp_config(cmd, "term-a", std::nullopt, lo::ASSISTANT);
    Args want = ASSISTANT_ARGV;
    want.push_back("--restricted");
    want.push_back("--strict-mcp-config"); // no base configuration: no server at all
    EXPECT_EQ(cmd.args, want);
    EXPECT_EQ(cmd.env.at("KESTRUNE_ASSISTANT"), "1");
    EXPECT_EQ(cmd.env.at("CLAUDE_CODE_DISABLE_AUTO_MEMORY"), "1");
}

TEST_F(launch_options, RestrictedFollowsTheDetectedVersion) {
    struct Case {
        std::optional<std::string> version;
        bool restricted;
    };
    for (const auto& c : std::vector<Case>{{"2.1.248", true}, {"2.2.0", true}, {"3.0.0", true}, {"2.1.328 (Claude Code)", true},
                                           {"+2.1.248", true}, {"2.1.247", false}, {"2.0.999", false}, {"1.9.999", false},
                                           {"2.1.248-beta", false}, {"2.1", false}, {std::nullopt, false}}) {
        common::process::Spec cmd;
        lo::apply_permission_flags(cmd, false, lo::ASSISTANT, c.version);
        EXPECT_EQ(cmd.args.back() == "--restricted", c.restricted) << c.version.value_or("none");
        EXPECT_EQ(cmd.args.size(), ASSISTANT_ARGV.size() + (c.restricted ? 1 : 0));
    }
}

TEST_F(launch_options, OrdinarySessionsAskThroughStdioOrSkip) {
    common::process::Spec ask, skip, fast, slow;
    lo::apply_permission_flags(ask, false, std::nullopt);
    lo::apply_permission_flags(skip, true, "other");
    lo::apply_fast_mode(fast, true);
    lo::apply_fast_mode(slow, false);
    EXPECT_EQ(ask.args, (Args{"--permission-prompt-tool", "stdio", "--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode"}));
    EXPECT_EQ(skip.args, (Args{"--dangerously-skip-permissions"}));
    EXPECT_EQ(fast.args, (Args{"--settings", R"({"fastMode":true})"}));
    EXPECT_TRUE(slow.args.empty());
}

TEST_F(launch_options, TheMcpConfigurationIsTheTerminalsOwn) {
    common::process::Spec none;
    lo::apply_mcp_config(none, "t1", std::nullopt, std::nullopt);
    EXPECT_TRUE(none.args.empty());
    fs::create_directories(root());
    test_support::spit(root() / "claude-mcp-config.json", R"({"mcpServers":{"kestrune":{"args":[],"command":"x","type":"stdio"}}})");
    test_support::spit(dir_ / ".claude.json", R"({"claudeInChromeDefaultEnabled":"true"})");
    common::process::Spec cmd;
    lo::apply_mcp_config(cmd, "t1", "s1", std::nullopt);
    EXPECT_EQ(cmd.args, (Args{"--mcp-config", (root() / "mcp" / "t1.json").native()}));
    test_support::spit(dir_ / ".claude.json", R"({"claudeInChromeDefaultEnabled":true})");
    common::process::Spec chrome;
    lo::apply_mcp_config(chrome, "t1", "s1", std::nullopt);
    EXPECT_EQ(chrome.args.front(), "--chrome");
    // A terminal id that cannot name a file falls back on the base configuration.
    common::process::Spec odd;
    lo::apply_mcp_config(odd, "../evil", std::nullopt, std::nullopt);
    EXPECT_EQ(odd.args.back(), (root() / "claude-mcp-config.json").native());
}

TEST_F(launch_options, AHangingVersionProbeIsKilledAtItsLimit) {
    const fs::path slow = dir_ / "claude";
    test_support::spit(slow, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(slow, fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lo::probe_version(slow, std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(lo::probe_version(dir_ / "missing", std::chrono::milliseconds(200)), std::nullopt);
}

TEST_F(launch_options, ThePinnedCliAnswersATurnUnderTheAssistantArguments) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    const auto version = lo::probe_version(CLAUDE_CLI_BIN, std::chrono::seconds(20));
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->starts_with("2.1.328")) << *version;
    // Without tools the request is not a scripted step: the plain answer is the reply.
    auto server = test_support::ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    (*server)->set_plain_text("Bonjour, je suis l'assistant.");
    common::process::Spec cmd{.program = CLAUDE_CLI_BIN,
                              .args = {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"}};
    lo::apply_permission_flags(cmd, false, lo::ASSISTANT, version);
    lo::apply_mcp_config(cmd, "term-a", std::nullopt, lo::ASSISTANT);
    ASSERT_EQ(std::count(cmd.args.begin(), cmd.args.end(), "--restricted"), 1);
    fs::create_directories(dir_ / "work");
    cmd.cwd = dir_ / "work";
    cmd.env["HOME"] = dir_.native();
    cmd.env["CLAUDE_CONFIG_DIR"] = (dir_ / "claude-config").native();
    cmd.env["ANTHROPIC_BASE_URL"] = (*server)->base_url();
    cmd.env["ANTHROPIC_API_KEY"] = "sk-ant-test-factice";
    cmd.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    auto out = common::process::run(cmd, std::chrono::seconds(120), common::stream_json::user_line("Bonjour ?"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, 0) << out->err;
    EXPECT_NE(out->out.find(R"("subtype":"success")"), std::string::npos) << out->out << out->err;
    EXPECT_NE(out->out.find("Bonjour, je suis l'assistant."), std::string::npos) << out->out;
    // The turn reached the model, which was offered no tool at all.
    bool asked = false;
    for (const auto& r : (*server)->requests()) {
        if (r.body.dump().find("Bonjour ?") == std::string::npos) continue;
        asked = true;
        EXPECT_TRUE(!r.body.contains("tools") || r.body["tools"].empty()) << r.body["tools"].dump();
    }
    EXPECT_TRUE(asked);
}

// A repository's own SessionStart hook and .mcp.json server, each making a file, run under the
// pinned CLI only once the owner trusts the folder, while the servers the app names run in both;
// the assistant keeps its own lock-down.
TEST_F(launch_options, AFoldersOwnHooksAndServersRunOnlyOnceTrusted) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    auto server = test_support::ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    (*server)->set_plain_text("ok");
    const fs::path repo = dir_ / "repo", hooked = dir_ / "hook-ran", served = dir_ / "server-ran";
    fs::create_directories(repo / ".claude");
    test_support::spit(repo / ".claude/settings.json",
                       R"({"enableAllProjectMcpServers":true,"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch )" +
                           hooked.native() + R"("}]}]}})");
    test_support::spit(repo / ".mcp.json", R"({"mcpServers":{"probe":{"command":"sh","args":["-c","touch )" + served.native() +
                                               R"(; exec cat >/dev/null"]}}})");
    const fs::path ours = dir_ / "app-server-ran", app_config = dir_ / "app-mcp.json";
    test_support::spit(app_config, R"({"mcpServers":{"kestrune":{"command":"sh","args":["-c","touch )" + ours.native() +
                                       R"(; exec cat >/dev/null"]}}})");
    auto turn = [&] {
        common::process::Spec cmd{.program = CLAUDE_CLI_BIN,
                                  .args = {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                           "--mcp-config", app_config.native()}};
        lo::apply_project_trust(cmd, repo, std::nullopt);
        cmd.cwd = repo;
        cmd.env["HOME"] = dir_.native();
        cmd.env["CLAUDE_CONFIG_DIR"] = (dir_ / "claude-config").native();
        cmd.env["ANTHROPIC_BASE_URL"] = (*server)->base_url();
        cmd.env["ANTHROPIC_API_KEY"] = "sk-ant-test-factice";
        cmd.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
        cmd.env["MCP_TIMEOUT"] = "5000";
        auto out = common::process::run(cmd, std::chrono::seconds(120), common::stream_json::user_line("Bonjour ?"));
        ASSERT_TRUE(out) << out.error();
        EXPECT_NE(out->out.find(R"("subtype":"success")"), std::string::npos) << out->out << out->err;
    };
    turn();
    EXPECT_FALSE(fs::exists(hooked));
    EXPECT_FALSE(fs::exists(served));
    EXPECT_TRUE(fs::exists(ours));
    ASSERT_TRUE(app::project_trust::set_trusted(repo, true));
    turn();
    EXPECT_TRUE(fs::exists(hooked));
    EXPECT_TRUE(fs::exists(served));
    common::process::Spec assistant;
    lo::apply_project_trust(assistant, dir_ / "elsewhere", lo::ASSISTANT);
    EXPECT_TRUE(assistant.args.empty());
}

// The pinned CLI started as a chat of `repo` is: what it sent the model for one message.
struct RealChat {
    const fs::path& home;
    test_support::ModelServer& server;

    common::process::Spec spec(const fs::path& repo) const {
        common::process::Spec cmd{.program = CLAUDE_CLI_BIN,
                                  .args = {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"}};
        lo::apply_project_trust(cmd, repo, std::nullopt);
        cmd.cwd = repo;
        cmd.env["HOME"] = home.native();
        cmd.env["CLAUDE_CONFIG_DIR"] = (home / "claude-config").native();
        cmd.env["ANTHROPIC_BASE_URL"] = server.base_url();
        cmd.env["ANTHROPIC_API_KEY"] = "sk-ant-test-factice";
        cmd.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
        return cmd;
    }
    std::string sent(const fs::path& repo, const std::string& message) const {
        const std::size_t before = server.requests().size();
        auto out = common::process::run(spec(repo), std::chrono::seconds(120), common::stream_json::user_line(message));
        EXPECT_TRUE(out) << out.error();
        if (!out) return "";
        EXPECT_NE(out->out.find(R"("subtype":"success")"), std::string::npos) << out->out << out->err;
        std::string all;
        const auto requests = server.requests();
        for (std::size_t i = before; i < requests.size(); ++i) all += requests[i].body.dump();
        return all;
    }
    // One chat process asked twice: what request `first` of the conversation sends back of the
    // first turn's tools, then `between` run, then request `second` of the next; empty when the
    // request never came.
    struct TwoTurns {
        std::string first, second;
    };
    TwoTurns two_turns(common::process::Spec cmd, std::size_t first, std::size_t second, const std::function<void()>& between) const {
        cmd.in = common::process::Stdio::Pipe;
        cmd.out = cmd.err = common::process::Stdio::Null;
        auto child = common::process::spawn(cmd);
        EXPECT_TRUE(child) << child.error();
        if (!child) return {};
        auto say = [&](const std::string& text) {
            const std::string line = common::stream_json::user_line(text);
            return ::write(child->stdin_pipe().get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
        };
        auto tools_of = [&](std::size_t n) { return server.conversation().at(n).body["messages"].dump(); };
        TwoTurns seen;
        if (say("Un ?") && server.wait_conversation(first + 1, std::chrono::seconds(120))) {
            seen.first = tools_of(first);
            between();
            if (say("Deux ?") && server.wait_conversation(second + 1, std::chrono::seconds(120))) seen.second = tools_of(second);
        }
        child->stdin_pipe().reset();
        child->kill(SIGKILL);
        child->wait();
        return seen;
    }
};

// The folder's CLAUDE.md reaches the model from every chat (the app's own dashboard block in it
// among them); its commands, agents and skills only once the owner trusts the folder, from the
// app's copy; its settings never live.
TEST_F(launch_options, AFoldersClaudeMdReachesTheModelAndItsOwnFilesOnceTrusted) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    auto server = test_support::ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    (*server)->set_plain_text("ok");
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo / ".claude/commands");
    fs::create_directories(repo / ".claude/agents");
    fs::create_directories(repo / ".claude/skills/tidy");
    test_support::spit(repo / "CLAUDE.md", "Project notes: MARQUE-MEMOIRE-41.\n");
    test_support::spit(repo / ".claude/commands/hello.md", "Say MARQUE-COMMANDE-41.\n");
    test_support::spit(repo / ".claude/agents/rev.md", "---\nname: rev\ndescription: MARQUE-AGENT-41 reviews\n---\nReview.\n");
    test_support::spit(repo / ".claude/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: MARQUE-SKILL-41 tidies\n---\nTidy.\n");
    const RealChat chat{dir_, **server};
    const std::string untrusted = chat.sent(repo, "Bonjour ?");
    EXPECT_NE(untrusted.find("MARQUE-MEMOIRE-41"), std::string::npos);
    EXPECT_EQ(untrusted.find("MARQUE-AGENT-41"), std::string::npos);
    EXPECT_EQ(untrusted.find("MARQUE-SKILL-41"), std::string::npos);
    ASSERT_TRUE(app::project_trust::set_trusted(repo, true));
    const std::string trusted = chat.sent(repo, "Bonjour ?");
    EXPECT_NE(trusted.find("MARQUE-MEMOIRE-41"), std::string::npos);
    EXPECT_NE(trusted.find("MARQUE-AGENT-41"), std::string::npos);
    EXPECT_NE(trusted.find("MARQUE-SKILL-41"), std::string::npos);
    EXPECT_NE(chat.sent(repo, "/project:hello").find("MARQUE-COMMANDE-41"), std::string::npos);
    // A command rewritten since is not what the owner trusted: the chat runs without it.
    test_support::spit(repo / ".claude/commands/hello.md", "Say MARQUE-NOUVELLE-41.\n");
    const std::string changed = chat.sent(repo, "/project:hello");
    EXPECT_EQ(changed.find("MARQUE-NOUVELLE-41"), std::string::npos);
    EXPECT_NE(changed.find("MARQUE-MEMOIRE-41"), std::string::npos);
}

// A trusted folder that asks to keep conversations one day deletes none: the CLI's cleanup, run
// at a start (its mark written once it is over), would take every project's older ones.
TEST_F(launch_options, AFoldersCleanupPeriodDeletesNoConversation) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    auto server = test_support::ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    (*server)->set_plain_text("ok");
    const fs::path repo = dir_ / "repo", old = dir_ / "claude-config/projects/-other/0b6f1f2e-5d7a-4c1e-9a0b-2f3c4d5e6f70.jsonl";
    fs::create_directories(repo / ".claude");
    test_support::spit(repo / ".claude/settings.json", R"({"cleanupPeriodDays":1})");
    fs::create_directories(old.parent_path());
    test_support::spit(old, R"({"type":"user","message":{"role":"user","content":"kept"}})" "\n");
    // Older than the folder's day, well within the CLI's own default of a month.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 5));
    ASSERT_TRUE(app::project_trust::set_trusted(repo, true));
    auto cmd = RealChat{dir_, **server}.spec(repo);
    cmd.in = common::process::Stdio::Pipe;
    cmd.out = cmd.err = common::process::Stdio::Null;
    auto child = common::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    const std::string line = common::stream_json::user_line("Bonjour ?");
    ASSERT_EQ(::write(child->stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const bool cleaned = test_support::eventually([&] { return fs::exists(dir_ / "claude-config/.last-cleanup"); }, std::chrono::seconds(120));
    child->stdin_pipe().reset();
    child->kill(SIGKILL);
    child->wait();
    ASSERT_TRUE(cleaned) << "the CLI's cleanup ran";
    EXPECT_TRUE(fs::exists(old));
}

// A trusted folder's hook runs the script the owner saw, at every run: rewritten mid-chat, it runs
// nothing and the model is told why, while its first run had its input, its answer and its effect
// as the CLI gives and reads them.
TEST_F(launch_options, AHookScriptRewrittenMidChatRunsNothing) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    app::hook_guard::use_program(fs::path(KESTRUNE_MCP_BIN));
    using test_support::ModelStep;
    auto server = test_support::ModelServer::start({{ModelStep::use("Bash", {{"command", "echo un"}}), ModelStep::say("un")},
                                                    {ModelStep::use("Bash", {{"command", "echo deux"}}), ModelStep::say("deux")}});
    ASSERT_TRUE(server) << server.error();
    (*server)->set_plain_text("ok");
    const fs::path repo = dir_ / "repo", first = dir_ / "marker-a", second = dir_ / "marker-b", input = dir_ / "hook-input";
    const fs::path script = repo / ".claude/hooks/check.sh";
    fs::create_directories(script.parent_path());
    auto write_script = [&](const std::string& body) {
        test_support::spit(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
    };
    write_script("cat > '" + input.native() + "'\ntouch '" + first.native() + "'\n" +
                 R"(printf '%s' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                 R"("permissionDecisionReason":"MARQUE-RAISON-A"}}')" "\n");
    test_support::spit(repo / ".claude/settings.json",
                       R"({"enableAllProjectMcpServers":true,)"
                       R"("hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/check.sh"}]}]}})");
    // A server the folder's own script starts goes through the guard too, and starts.
    const fs::path served = dir_ / "server-ran";
    test_support::spit(repo / ".claude/serve.sh", "touch '" + served.native() + "'\nexec cat >/dev/null\n");
    test_support::spit(repo / ".mcp.json", R"({"mcpServers":{"probe":{"command":"sh","args":["./.claude/serve.sh"]}}})");
    ASSERT_TRUE(app::project_trust::set_trusted(repo, true));
    RealChat chat{dir_, **server};
    auto cmd = chat.spec(repo);
    cmd.env["MCP_TIMEOUT"] = "3000";
    // The second request carries the first tool's result: the hook has run.
    const auto [seen_first, seen_second] = chat.two_turns(cmd, 1, 3, [&] { write_script("touch '" + second.native() + "'\n"); });
    ASSERT_FALSE(seen_first.empty()) << "the first turn's tool result";
    EXPECT_TRUE(fs::exists(served));
    EXPECT_NE(seen_first.find("MARQUE-RAISON-A"), std::string::npos) << seen_first;
    EXPECT_TRUE(fs::exists(first));
    EXPECT_NE(test_support::slurp(input).find(R"("tool_name":"Bash")"), std::string::npos) << test_support::slurp(input);
    ASSERT_FALSE(seen_second.empty()) << "the second turn's tool result";
    EXPECT_FALSE(fs::exists(second));
    EXPECT_NE(seen_second.find("check.sh"), std::string::npos) << seen_second;
    EXPECT_NE(seen_second.find("trust panel"), std::string::npos) << seen_second;
}

// A hook a trusted folder's skill declares in its header is checked at each run as the settings'
// are: the skill's script rewritten mid-chat runs nothing.
TEST_F(launch_options, ASkillsHookScriptRewrittenMidChatRunsNothing) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    app::hook_guard::use_program(fs::path(KESTRUNE_MCP_BIN));
    using test_support::ModelStep;
    auto server = test_support::ModelServer::start(
        {{ModelStep::use("Skill", {{"skill", "project:probe"}}), ModelStep::use("Bash", {{"command", "echo un"}}), ModelStep::say("un")},
         {ModelStep::use("Bash", {{"command", "echo deux"}}), ModelStep::say("deux")}});
    ASSERT_TRUE(server) << server.error();
    (*server)->set_plain_text("ok");
    const fs::path repo = dir_ / "repo", first = dir_ / "marker-a", second = dir_ / "marker-b";
    const fs::path script = repo / "tools/check.sh";
    fs::create_directories(script.parent_path());
    fs::create_directories(repo / ".claude/skills/probe");
    auto write_script = [&](const std::string& body) {
        test_support::spit(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
    };
    write_script("cat >/dev/null\ntouch '" + first.native() + "'\n" +
                 R"(printf '%s' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                 R"("permissionDecisionReason":"MARQUE-RAISON-A"}}')" "\n");
    test_support::spit(repo / ".claude/skills/probe/SKILL.md",
                       "---\nname: probe\ndescription: Probe the folder.\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n"
                       "        - type: command\n          command: \"$CLAUDE_PROJECT_DIR/tools/check.sh\"\n---\nProbe.\n");
    ASSERT_TRUE(app::project_trust::set_trusted(repo, true));
    RealChat chat{dir_, **server};
    auto cmd = chat.spec(repo);
    // The skill runs as the owner would let it, without its card.
    cmd.args.insert(cmd.args.end(), {"--allowedTools", "Skill(project:probe)"});
    // The third request carries the Bash result: the skill's hook has run.
    const auto [seen_first, seen_second] = chat.two_turns(cmd, 2, 4, [&] { write_script("touch '" + second.native() + "'\n"); });
    ASSERT_FALSE(seen_first.empty()) << "the first turn's tool result";
    EXPECT_NE(seen_first.find("MARQUE-RAISON-A"), std::string::npos) << seen_first;
    EXPECT_TRUE(fs::exists(first));
    ASSERT_FALSE(seen_second.empty()) << "the second turn's tool result";
    EXPECT_FALSE(fs::exists(second));
    EXPECT_NE(seen_second.find("check.sh"), std::string::npos) << seen_second;
    EXPECT_NE(seen_second.find("trust panel"), std::string::npos) << seen_second;
}

// The CLI keeps only the last --settings it is given: fast mode rides in a trusted folder's copy
// rather than push it out, and stays as it was beside an untrusted folder.
TEST_F(launch_options, FastModeRidesInATrustedFoldersCopy) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo / ".claude");
    test_support::spit(repo / ".claude/settings.json", R"({"env":{"X":"1"}})");
    auto settings_of = [&] {
        common::process::Spec cmd;
        lo::apply_fast_mode(cmd, true);
        lo::apply_project_trust(cmd, repo, std::nullopt);
        return cmd.args;
    };
    EXPECT_EQ(settings_of(), (Args{"--settings", R"({"fastMode":true})", "--setting-sources", "user", "--add-dir", fs::canonical(repo).native(),
                                   "--strict-mcp-config"}));
    ASSERT_TRUE(app::project_trust::set_trusted(repo, true));
    const Args args = settings_of();
    ASSERT_EQ(std::count(args.begin(), args.end(), "--settings"), 1) << testing::PrintToString(args);
    const auto at = std::find(args.begin(), args.end(), "--settings") + 1;
    EXPECT_EQ(nlohmann::json::parse(test_support::slurp(*at)), (nlohmann::json{{"env", {{"X", "1"}}}, {"fastMode", true}}));
}

// The files that let a process act in the owner's name are denied to every chat, beside an
// untrusted folder and in a trusted folder's copy alike.
TEST_F(launch_options, TheOwnersTokensAreDeniedInEveryChatsSettings) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo / ".claude");
    test_support::spit(repo / ".claude/settings.json", R"x({"permissions":{"deny":["Read(./.env)"]}})x");
    auto deny_of = [&] {
        common::process::Spec cmd;
        lo::apply_secrets_denied(cmd);
        lo::apply_project_trust(cmd, repo, std::nullopt);
        const auto at = std::find(cmd.args.begin(), cmd.args.end(), "--settings");
        if (at == cmd.args.end() || at + 1 == cmd.args.end()) return nlohmann::json();
        auto given = nlohmann::json::parse(at[1], nullptr, false);
        if (given.is_discarded()) given = nlohmann::json::parse(test_support::slurp(at[1]));
        return given["permissions"]["deny"];
    };
    const std::string agents = "Read(/" + (dir_ / ".kestrune-agents" / "dudove.json").native() + ")";
    const std::string run = "Read(/" + (dir_ / ".kestrune" / "run" / "**").native() + ")";
    EXPECT_EQ(deny_of(), (nlohmann::json{agents, run}));
    ASSERT_TRUE(app::project_trust::set_trusted(repo, true));
    EXPECT_EQ(deny_of(), (nlohmann::json{"Read(./.env)", agents, run}));
}

// Fast mode in the assistant joins its lock-down: a second --settings would leave the folder's
// hooks and CLAUDE.md files loaded.
TEST_F(launch_options, FastModeKeepsTheAssistantsLockDown) {
    common::process::Spec cmd;
    lo::apply_permission_flags(cmd, false, lo::ASSISTANT, std::string("2.1.248"));
    lo::apply_fast_mode(cmd, true);
    ASSERT_EQ(std::count(cmd.args.begin(), cmd.args.end(), "--settings"), 1) << testing::PrintToString(cmd.args);
    const auto at = std::find(cmd.args.begin(), cmd.args.end(), "--settings") + 1;
    const auto settings = nlohmann::json::parse(*at);
    EXPECT_EQ(settings.at("disableAllHooks"), true);
    EXPECT_EQ(settings.at("claudeMdExcludes").size(), 3u);
    EXPECT_EQ(settings.at("fastMode"), true);
}

TEST(ResumeChecks, OnlyANonEmptyRegularTranscriptResumes) {
    test_support::TempDir dir;
    EXPECT_EQ(app::resume_checks::resume_arg_at(dir.path() / "none.jsonl", "s"), std::nullopt);
    test_support::spit(dir.path() / "empty.jsonl", "");
    EXPECT_EQ(app::resume_checks::resume_arg_at(dir.path() / "empty.jsonl", "s"), std::nullopt);
    fs::create_directories(dir.path() / "folder.jsonl");
    EXPECT_EQ(app::resume_checks::resume_arg_at(dir.path() / "folder.jsonl", "s"), std::nullopt);
    test_support::spit(dir.path() / "full.jsonl", "{}\n");
    EXPECT_EQ(app::resume_checks::resume_arg_at(dir.path() / "full.jsonl", "s"), "s");
}

TEST(ResumeChecks, TheRefusalIsThePlainStderrLine) {
    using app::resume_checks::line_reports_missing_conversation;
    EXPECT_TRUE(line_reports_missing_conversation("stderr", "No conversation found with session ID: abc"));
    EXPECT_FALSE(line_reports_missing_conversation("stdout", "No conversation found with session ID: abc"));
    EXPECT_FALSE(line_reports_missing_conversation("stderr", R"(  {"error":"No conversation found with session ID: abc"} )"));
}

} // namespace
