// Turns on a live `claude` (the scripted stand-in): launch, lines, stop, exits and the crash guard.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "chief/trust.hpp"
#include "claude/claude_cli.hpp"
#include "common/claude_paths.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "runner/drain.hpp"
#include "runner/sessions.hpp"
#include "runner_fixture.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunnerTurn : public LiveClaudeFixture {
protected:
    // Gives only the permission bits, without the file type. A path that cannot be read gives 0,
    // so a missing file fails a comparison with 0600.
    static std::uint32_t mode_of(const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
};

// A turn starts outside the confinement registry, whoever put the agent there before.
TEST_F(RunnerTurn, ATurnStartTakesTheAgentOutOfTheConfinementRegistry) {
    chief::trust::set_process_wide(home_, agent_, true);
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    // Starting the runner leaves the mark in place; it is the turn that clears it, and it must be
    // gone by the time turn_start is seen.
    EXPECT_TRUE(chief::trust::process_wide(home_, agent_));
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_start")"));
    EXPECT_FALSE(chief::trust::process_wide(home_, agent_));
}

TEST_F(RunnerTurn, AMessageRunsOneTurnOnTheLiveClaude) {
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_start")"));
    ASSERT_TRUE(wait_message(sub, "reçu : bonjour"));
    // The expected text spans several fields, so their order in the event counts as well as their
    // values.
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end","agent":"alpha","is_error":false,"stopped":false)"));
    ASSERT_TRUE(wait_event(sub, R"("state":"idle")"));
    EXPECT_EQ(r.session_id(), "s-fake");
    EXPECT_EQ(r.context_figures().tokens, 1000u);
    EXPECT_EQ(r.context_figures().window, 200000u);
    auto sessions = runner::read_sessions(home_, agent_);
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->current, "s-fake");
    // The first session of a new agent becomes the current one and enters the lineage once.
    EXPECT_EQ(sessions->lineage, std::vector<std::string>{"s-fake"});

    const fs::path run = home_.run_dir();
    std::vector<std::string> want = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                     "--verbose", "--permission-mode", "default", "--permission-prompt-tool", "stdio",
                                     "--setting-sources", "project,local", "--disallowedTools",
                                     "AskUserQuestion,EnterPlanMode,ExitPlanMode", "--strict-mcp-config", "--model",
                                     store::get(home_, agent_)->model, "--append-system-prompt-file",
                                     (run / "alpha-system.md").string(), "--mcp-config", (run / "alpha-mcp.json").string(),
                                     "--settings", (run / "alpha-settings.json").string(),
                                     // A resumed session must read today's system prompt.
                                     "--system-prompt-snapshot", "off"};
    // The recorded command line is compared as a whole, so an added, missing or moved argument
    // fails the test. The model is read from the store, which keeps the check independent of the
    // default.
    Json rec = recorded();
    EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(rec["cwd"], store::workspace(home_, agent_).string());
    EXPECT_FALSE(rec["env"].contains("CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"));
    for (auto f : {"alpha-system.md", "alpha-mcp.json", "alpha-settings.json"}) EXPECT_EQ(mode_of(run / f), 0600u) << f;

    // The same `claude` serves the next turn.
    test_support::LogCapture logs;
    r.send_from_app_with("encore", std::nullopt, {}, {});
    ASSERT_TRUE(wait_message(sub, "reçu : encore"));
    // The capture began after the first launch, so a single launch line here would mean a second
    // process was started for this message.
    EXPECT_EQ(logs.count("claude lancé"), 0u);
}

TEST_F(RunnerTurn, AKeptSessionIsResumedOnlyWhenItsTranscriptIsThere) {
    const fs::path ws = store::workspace(home_, agent_);
    for (bool transcript : {true, false}) {
        SCOPED_TRACE(transcript);
        std::mutex lock;
        // No runner is live at this point, in either pass, so a local mutex is enough for the
        // edit.
        runner::edit_sessions(home_, agent_, lock, [](runner::Sessions& s) { s.current = "s-old"; });
        fs::path project = config_ / "projects" / common::claude_paths::project_dir_name(ws);
        // Clears the transcript of the first pass; otherwise the second pass would find it and
        // resume.
        fs::remove_all(config_ / "projects");
        if (transcript) {
            fs::create_directories(project);
            std::ofstream(project / "s-old.jsonl") << "{}\n";
        }
        auto sub = ctx_->bus->subscribe();
        auto& r = start();
        r.send_from_app_with("reprise", std::nullopt, {}, {});
        ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
        auto argv = recorded()["argv"].get<std::vector<std::string>>();
        auto at = std::find(argv.begin(), argv.end(), "--resume");
        // The flag must appear exactly when the transcript exists, although the sessions file
        // names s-old in both passes.
        EXPECT_EQ(at != argv.end(), transcript);
        if (transcript) {
            // Checked before the next line dereferences it: --resume as the last argument would
            // leave no value to read.
            ASSERT_NE(at + 1, argv.end());
            EXPECT_EQ(*(at + 1), "s-old");
        }
        auto sessions = runner::read_sessions(home_, agent_);
        // Without the transcript a new session starts and joins the lineage.
        EXPECT_EQ(sessions->current, transcript ? "s-old" : "s-fake");
        // The runner must be down before the next pass rewrites the sessions file and starts
        // another one.
        ASSERT_TRUE(runner_->shutdown_and_wait(5s));
    }
}

TEST_F(RunnerTurn, AStopDuringATurnEndsItAsStoppedAndTheNextMessageStartsAFreshClaude) {
    ::setenv("FAKE_CLAUDE_TURN_MS", "20000", 1);
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    auto& r = start();
    r.send_from_app_with("long", std::nullopt, {}, {});
    // The stop has to fall inside the turn, which the 20000 ms set above keeps open far longer
    // than the test needs.
    ASSERT_TRUE(wait_event(sub, R"("state":"working")"));
    auto outcome = r.stop_detailed();
    EXPECT_EQ(outcome, (runner::StopOutcome{true, std::nullopt}));
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end","agent":"alpha","is_error":true,"stopped":true)"));
    ASSERT_TRUE(wait_event(sub, R"("state":"stopped")"));
    EXPECT_EQ(logs.count("stop → SIGINT"), 1u);
    // A claude that ends because it was stopped is not reported as a failure, although the turn
    // itself ends with is_error true.
    EXPECT_EQ(logs.count("erreur de claude"), 0u);
    EXPECT_EQ(logs.count("SIGKILL"), 0u);

    ::unsetenv("FAKE_CLAUDE_TURN_MS");
    // The long turn is switched off before this message, because the new claude takes its
    // environment at launch.
    r.send_from_app_with("après", std::nullopt, {}, {});
    ASSERT_TRUE(wait_message(sub, "reçu : après"));
    // The interrupted process is not reused: this message is served by a second launch.
    EXPECT_EQ(logs.count("gen=2"), 1u);
    // No turn is running now, but the idle claude is still there to signal, so the outcome is
    // true. Once it has stopped, the same call finds nothing to signal and returns false.
    EXPECT_EQ(r.stop_detailed(), (runner::StopOutcome{true, std::nullopt}));
    ASSERT_TRUE(wait_event(sub, R"("state":"stopped")"));
    EXPECT_EQ(r.stop_detailed(), (runner::StopOutcome{false, std::nullopt}));
}

TEST_F(RunnerTurn, AClaudeThatIgnoresTheInterruptIsKilled) {
    scenario({"ignore-sigint", "serve"});
    ::setenv("FAKE_CLAUDE_TURN_MS", "20000", 1);
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    auto& r = start();
    r.send_from_app_with("long", std::nullopt, {}, {});
    // The stand-in ignores the interrupt once it reads the turn, before its init line.
    for (int i = 0; i < 500 && !r.session_id(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r.session_id());
    EXPECT_TRUE(r.stop_detailed().signalled);
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end","agent":"alpha","is_error":true,"stopped":true)"));
    // The grace period shows as 0s in the log, so the test does not sit through a real delay
    // between the two signals.
    EXPECT_EQ(logs.count("claude toujours là 0s après SIGINT → SIGKILL"), 1u) << logs.text();
    EXPECT_EQ(logs.count("claude toujours vivant après SIGKILL"), 0u);
}

// Exits at minutes 0, 4 and 9 pause the agent; at 0, 4 and 11 the first has aged out.
TEST_F(RunnerTurn, TheThirdExitWithinTenMinutesPausesTheAgent) {
    // Gaps in minutes between one exit and the next, so 4 then 5 puts the third exit at minute 9,
    // inside the window. With 4 then 7 it comes at minute 11, which leaves only two exits within
    // the last ten minutes.
    struct Case {
        int second_gap, third_gap;
        bool paused;
    };
    for (const Case c : {Case{4, 5, true}, Case{4, 7, false}}) {
        SCOPED_TRACE(c.third_gap);
        // The first case leaves the agent paused in the store, so the flag is cleared before the
        // second one starts.
        ASSERT_TRUE(store::update(home_, agent_, [](store::AgentConfig& a) { a.paused = false; }));
        scenario({"read", "exit 1"});
        auto sub = ctx_->bus->subscribe();
        test_support::LogCapture logs;
        auto& r = start();
        for (int i = 0; i < 3; ++i) {
            // Time moves on the test clock, not by waiting: a gap of 4 advances it by 240000 ms.
            // The first message goes out with no advance, as minute 0.
            if (i > 0) clock_.advance_ms(60'000LL * (i == 1 ? c.second_gap : c.third_gap));
            r.send_from_app_with("message " + std::to_string(i), std::nullopt, {}, {});
            // Only the third exit of the pausing case ends in "paused"; the others leave the agent
            // "dead", from which the next message launches claude again.
            ASSERT_TRUE(wait_event(sub, c.paused && i == 2 ? R"("state":"paused")" : R"("state":"dead")"));
        }
        settle();
        EXPECT_EQ(store::get(home_, agent_)->paused, c.paused);
        EXPECT_EQ(logs.count("3 morts en 10 min — agent en pause"), c.paused ? 1u : 0u);
        // A turn cut by the crash is not lost silently.
        auto got = notices();
        EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                [](const std::string& n) {
                                    // Each notice quotes the text it lost, and there is one for
                                    // each of the three messages, including the one whose exit
                                    // paused the agent.
                                    return n.starts_with("⚠️ claude s'est arrêté pendant le tour — renvoie ton message : message ");
                                }),
                  3);
        // Removes the notices of this case, so that the next one counts just its own three.
        fs::remove(home_.agent_dir(agent_) / "messages.jsonl");
    }
}

// What `claude` starts (its sandbox helpers) goes with it, whether it exits or the runner stops.
TEST_F(RunnerTurn, NothingOfClaudesGroupOutlivesItsExitOrTheShutdown) {
    const fs::path pid_file = home_.root.parent_path() / "helper.pid";
    // Tells whether the helper still runs, from the pid it left in the file. A missing or
    // unreadable file leaves pid at 0 and gives false, as does a process that no longer has a
    // /proc entry.
    auto helper_alive = [&] {
        std::ifstream in(pid_file);
        pid_t pid = 0;
        in >> pid;
        if (pid <= 0) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // A zombie waits for its reaper, init here: it no longer runs.
        auto state_at = line.rfind(')');
        // The process name stands in parentheses and may itself hold spaces or a parenthesis, so
        // the state is found from the last one. In "42 (sh) S 1" that is index 6, and the state
        // letter is at index 8.
        return !line.empty() && state_at + 2 < line.size() && line[state_at + 2] != 'Z';
    };
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown);
        fs::remove(pid_file);
        scenario({"helper " + pid_file.string(), shutdown ? "serve" : "read", "exit 0"});
        auto sub = ctx_->bus->subscribe();
        auto& r = start();
        r.send_from_app_with("bonjour", std::nullopt, {}, {});
        ASSERT_TRUE(wait_event(sub, R"("kind":"turn_start")"));
        if (shutdown) ASSERT_TRUE(wait_message(sub, "reçu : bonjour"));
        else ASSERT_TRUE(wait_event(sub, R"("state":"dead")"));
        // Without the pid file helper_alive would return false at once and the last check would
        // pass for a helper that never started.
        ASSERT_TRUE(fs::exists(pid_file));
        ASSERT_TRUE(r.shutdown_and_wait(5s));
        // SIGKILL is only pending until the helper is next scheduled.
        EXPECT_TRUE(test_support::eventually([&] { return !helper_alive(); }));
    }
}

TEST(DrainStderr, LogsTwoHundredMaskedLinesEachCut) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    common::UniqueFd read_end(fds[0]);
    std::string input = std::string(5000, 'x') + "\n";
    // With the long line before them and "sans fin" after them, these 204 lines make 206 in all,
    // six more than are logged.
    for (int i = 1; i < 205; ++i) input += "ligne " + std::to_string(i) + "\n";
    input += "sans fin";
    // Written from a thread so that a full pipe cannot block the test before the reader starts.
    // The thread owns the write end; closing it when the thread finishes is what gives the reader
    // its end of file.
    std::thread writer([&, fd = common::UniqueFd(fds[1])] { (void)!::write(fd.get(), input.data(), input.size()); });
    test_support::LogCapture logs;
    runner::drain_stderr("alpha", 7, std::move(read_end));
    writer.join();
    auto lines = logs.matching("stderr de claude");
    // Two hundred lines of input plus the one that announces the cut.
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_NE(lines[0].find(std::string(500, 'x')), std::string::npos);
    // The 5000-character line is cut at 500: a run of 500 is found and a run of 501 is not.
    EXPECT_EQ(lines[0].find(std::string(501, 'x')), std::string::npos);
    // Index 0 is the long line, so "ligne 199" is the two hundredth and last one logged, and
    // "ligne 200" must not appear.
    EXPECT_NE(lines[199].find("ligne 199"), std::string::npos);
    EXPECT_NE(lines[200].find("200 lignes, la suite n'est plus journalisée"), std::string::npos);
    EXPECT_EQ(logs.count("ligne 200"), 0u);
}

} // namespace
} // namespace runner_test

namespace runner_test {
namespace {

class RunnerSkillUse : public LiveClaudeFixture {};

// Skill uses seen in claude's stream: the Skill tool, a Read of a SKILL.md through ".." or a link;
// each is recorded once its result comes back without error, and only once per agent.
TEST_F(RunnerSkillUse, SuccessfulSkillCallsAreRecordedOnce) {
    const fs::path lib = home_.root / "skills";
    for (auto name : {"pdf", "csv", "doc"}) {
        fs::create_directories(lib / name);
        std::ofstream(lib / name / "SKILL.md") << "x";
    }
    const fs::path link = home_.root.parent_path() / "lien";
    // The link has another name and lies outside the home, so the skill can be recognised only by
    // resolving the path.
    fs::create_directory_symlink(lib / "doc", link);
    // Builds one scenario step that prints an assistant message holding a single tool call. The id
    // is what ties the call to its result.
    auto use = [](const char* id, const char* tool, Json input) {
        Json line = {{"type", "assistant"},
                     {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", tool},
                                                            {"input", std::move(input)}}})}}}};
        return "out " + line.dump();
    };
    // The matching result arrives as a user message and names the call by tool_use_id; the error
    // flag decides whether the use counts.
    auto result = [](const char* id, bool error) {
        Json line = {{"type", "user"},
                     {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id},
                                                            {"is_error", error}}})}}}};
        return "out " + line.dump();
    };
    // Five calls: pdf through the tool, csv through a path with "..", doc through the link, pdf a
    // second time, then a Read of a folder that does not exist, which ends in error.
    scenario({"read",
              use("t1", "Skill", {{"skill", "pdf"}}), result("t1", false),
              use("t2", "Read", {{"file_path", (lib / ".." / "skills" / "csv" / "SKILL.md").string()}}),
              result("t2", false),
              use("t3", "Read", {{"file_path", (link / "SKILL.md").string()}}), result("t3", false),
              use("t4", "Skill", {{"skill", "pdf"}}), result("t4", false),
              use("t5", "Read", {{"file_path", (lib / "nope" / "SKILL.md").string()}}), result("t5", true),
              R"(out {"type":"result","subtype":"success","is_error":false,"result":"ok"})"});
    test_support::LogCapture logs;
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("utilise tes skills", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    // Three first uses are noted, the repeated pdf gives the one "déjà noté", and the failed Read
    // gives neither line.
    EXPECT_EQ(logs.count("[team] usage de skill noté"), 3u);
    EXPECT_EQ(logs.count("[team] usage déjà noté"), 1u);
    auto state = skill_usage::load(home_);
    // Two levels are checked: the load must succeed, and it must also have found a state to
    // return.
    ASSERT_TRUE(state && *state);
    using Uses = std::map<std::string, std::set<std::string>>;
    // The keys are the names of the real folders, so the use through the link "lien" is filed
    // under doc.
    EXPECT_EQ((*state)->skills, (Uses{{"csv", {agent_}}, {"doc", {agent_}}, {"pdf", {agent_}}}));
}

} // namespace
} // namespace runner_test
