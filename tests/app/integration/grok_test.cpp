// Grok chats through appcore with the stand-in grok: the launch, the turns' command lines, a
// failed turn and the exit.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core_driver.hpp"
#include "json_lines.hpp"
#include "temp_dir.hpp"

namespace grok_it {

namespace fs = std::filesystem;
using core_driver::Core;
using core_driver::Json;
using namespace std::chrono_literals;

class GrokChat : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        project_ = dir_ / "D";
        // The first test writes config.json into .kestrune before appcore starts, and the project
        // folder is the cwd of each chat, so both are made up front.
        for (const auto& d : {home_ / ".kestrune", project_}) fs::create_directories(d);
    }
    // The environment is cleared, so nothing set on the machine that runs the tests, such as a
    // real HOME, reaches appcore or the grok it starts.
    common::process::Spec invocation() {
        common::process::Spec s{.program = APPCORE_BIN};
        s.clear_env = true;
        s.env["HOME"] = home_.native();
        s.env["KESTRUNE_LOG"] = "info";
        s.env["PATH"] = fs::path(FAKE_GROK_BIN).parent_path().native() + ":/usr/bin:/bin";
        return s;
    }
    // Returns the terminal id that the later commands name. A refused spawn is a non-fatal failure
    // and gives an empty id, so the test goes on. Spawning runs no grok: the first test sends two
    // messages and finds exactly two runs.
    std::string spawn(Core& core, Json args) {
        args["cwd"] = project_.native();
        auto r = core.ask("chat_spawn", {{"args", args}});
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        return r.contains("ok") ? r["ok"]["term_id"].get<std::string>() : "";
    }
    std::vector<Json> runs() {
        auto out = test_support::json_lines(home_ / "fake-grok-runs.jsonl");
        std::erase_if(out, [](const Json& j) { return !j.contains("argv"); });
        return out;
    }
    std::string logs() {
        std::string all;
        // With an error code a missing logs folder gives an empty loop instead of an exception,
        // and the caller's search then fails in plain sight.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home_ / ".kestrune" / "logs", ec)) all += test_support::slurp(e.path());
        return all;
    }
    static bool turn_end(const Json& p) { return p["edge"]["kind"] == "turn_end"; }
    fs::path home_, project_;
};

TEST_F(GrokChat, FirstTurnCarriesTheWholeCommandLineAndTheSecondResumes) {
    // The default effort here is medium and the chat below asks for high, so the checks can tell
    // which of the two reached the command line and which went to GROK_CONFIG.
    test_support::spit(home_ / ".kestrune" / "config.json", R"({"grok_default_reasoning_effort":"medium"})");
    Core core(invocation());
    ASSERT_TRUE(core.ask("add_project", {{"path", project_.native()}}).contains("ok"));
    ASSERT_TRUE(core.ask("set_project_trust", {{"path", project_.native()}, {"trusted", true}}).contains("ok"));
    const std::string term = spawn(core, {{"model", "grok-4"}, {"effort", "high"}});
    auto spawned = core.ask("chat_send_user_text", {{"termId", term}, {"text", "hi"}});
    ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
    // The first turn has to be over before the second message goes out, so that the second run is
    // a plain resume of a finished turn.
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return turn_end(p); }));
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "again"}}).contains("ok"));
    // Counts the ends instead of waiting for a matching event, because the predicate cannot tell
    // the second turn's end from the first's.
    auto ends = [&] {
        auto all = core.events("session_state");
        return std::count_if(all.begin(), all.end(), [](const Json& p) { return turn_end(p); });
    };
    // Sleeps 10 s at most in steps of 10 ms. The check after the loop is what fails on a timeout.
    for (int i = 0; i < 1000 && ends() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ends(), 2);
    auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    std::vector<std::string> argv = all[0]["argv"];
    // 14 arguments compared below and 3 after them. The size is asserted first because the fixed
    // indexes and iterator offsets that follow rely on it.
    ASSERT_EQ(argv.size(), 17u);
    // The id is made up by appcore, so it is taken from its place after --session-id and put back
    // into the expected list. That comparison fixes only its position; the length is checked
    // further down. The rules text in argv[13] is handled the same way.
    const std::string uuid = argv[9];
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 14),
              (std::vector<std::string>{"--no-auto-update", "--cwd", project_.native(), "-p", "hi", "--output-format",
                                        "streaming-messages-json", "--include-partial-messages", "--session-id", uuid, "--model",
                                        "grok-4", "--rules", argv[13]}));
    // Eight line breaks separate nine lines, so the prompt ends without a line break.
    EXPECT_EQ(std::count(argv[13].begin(), argv[13].end(), '\n'), 8) << "a 9-line prompt";
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 14, argv.end()),
              (std::vector<std::string>{"--reasoning-effort", "high", "--trust"}));
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(all[0]["cwd"], project_.native());
    // The configured default travels in the environment, while the chat's own choice, high, is the
    // flag checked above.
    EXPECT_EQ(all[0]["GROK_CONFIG"], R"({"models":{"default_reasoning_effort":"medium"}})");
    // The second run has --resume in the place of --session-id, followed by the same id, which is
    // what keeps both turns in one conversation.
    EXPECT_EQ(all[1]["argv"][8], "--resume");
    EXPECT_EQ(all[1]["argv"][9], uuid);
    EXPECT_EQ(core.finish(), 0);
}

// Each turn is a grok of its own, reading the folder afresh: a folder changed since the owner's
// answer is not trusted for the next one.
TEST_F(GrokChat, ATurnAfterTheFolderChangedRunsUntrusted) {
    Core core(invocation());
    // No add_project comes before this: the owner's answer is enough for the first run to get
    // --trust.
    ASSERT_TRUE(core.ask("set_project_trust", {{"path", project_.native()}, {"trusted", true}}).contains("ok"));
    const std::string term = spawn(core, {{"model", "grok-4"}});
    auto ends = [&] {
        auto all = core.events("session_state");
        return std::count_if(all.begin(), all.end(), [](const Json& p) { return turn_end(p); });
    };
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "hi"}}).contains("ok"));
    // The change to the folder must fall between the two turns, so the first one has to end before
    // anything is written.
    for (int i = 0; i < 1000 && ends() < 1; ++i) std::this_thread::sleep_for(10ms);
    fs::create_directories(project_ / ".claude");
    // Only the presence of a new settings file in the project matters here; the owner's answer was
    // given for a folder without it.
    test_support::spit(project_ / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9"}})");
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "again"}}).contains("ok"));
    for (int i = 0; i < 1000 && ends() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ends(), 2);
    const auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    const std::vector<std::string> first = all[0]["argv"], second = all[1]["argv"];
    // No effort was chosen, so --trust directly follows the rules text at the end of the command
    // line.
    EXPECT_EQ(first.back(), "--trust");
    // Searched in the whole command line, so the flag would be found in any position.
    EXPECT_EQ(std::find(second.begin(), second.end(), "--trust"), second.end());
    EXPECT_EQ(core.finish(), 0);
}

TEST_F(GrokChat, UnknownEffortIsDroppedWithAWarningAndAFolderTheOwnerNeverTrustedIsNot) {
    Core core(invocation());
    // Added as a project is not trusted: only the owner's answer is.
    ASSERT_TRUE(core.ask("add_project", {{"path", project_.native()}}).contains("ok"));
    // The first test's "high" becomes a flag, while "High" is dropped. The spawn itself still
    // succeeds: an unknown effort costs the option, not the chat.
    const std::string term = spawn(core, {{"model", " Grok-4 "}, {"effort", "High"}});
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "hi"}}).contains("ok"));
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return turn_end(p); }));
    // The app is closed before its log is read, so the warning has been written by then.
    EXPECT_EQ(core.finish(), 0);
    // at() throws when no grok ran, which fails the test instead of reading past the end.
    std::vector<std::string> argv = runs().at(0)["argv"];
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--reasoning-effort"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--trust"), argv.end());
    EXPECT_NE(logs().find("unknown grok effort dropped"), std::string::npos);
}

TEST_F(GrokChat, EarlyExitEndsTheTurnAsExit2AndAToolResultIsRefused) {
    Core core(invocation());
    const std::string term = spawn(core, {{"model", "grok-4"}});
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "mode:exit2"}}).contains("ok"));
    auto end = core.event("session_state", [](const Json& p) { return turn_end(p); });
    ASSERT_TRUE(end);
    // The exit status becomes the subtype of the turn's end, so a chat whose grok dies early does
    // not stay in a running turn.
    EXPECT_EQ((*end)["edge"]["subtype"], "exit:2");
    EXPECT_EQ((*end)["edge"]["ok"], false);
    // Compared in full: a code, a colon and the French text shown to the person.
    EXPECT_EQ(core.ask("chat_send_tool_result", {{"termId", term}, {"toolUseId", "t"}, {"content", "x"}})["err"],
              "GROK_TOOL_RESULT_UNSUPPORTED: le repli par tour n'a pas de canal d'outil");
}

TEST_F(GrokChat, ExitLeavesNoGrokRunning) {
    Core core(invocation());
    fs::create_directories(home_ / ".grok" / "sessions");
    const std::string term = spawn(core, {{"model", "grok-4"}});
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "mode:hang"}}).contains("ok"));
    for (int i = 0; i < 500 && runs().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runs().size(), 1u);
    const pid_t pid = runs()[0]["pid"];
    // Signal 0 delivers nothing and only tells whether the pid exists. Without this check a grok
    // that had already died would pass the last one.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(core.finish(), 0);
    EXPECT_NE(::kill(pid, 0), 0) << "grok outlived the app";
}

TEST_F(GrokChat, KilledTerminalRunsNothingMore) {
    Core core(invocation());
    const std::string term = spawn(core, {{"model", "grok-4"}});
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "mode:hang"}}).contains("ok"));
    // Accepted while the first turn hangs, so it has to wait its turn; the run count at the end
    // shows whether it was ever started.
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "waiting"}}).contains("ok"));
    for (int i = 0; i < 500 && runs().empty(); ++i) std::this_thread::sleep_for(10ms);
    const pid_t pid = runs().at(0)["pid"];
    ASSERT_TRUE(core.ask("chat_kill", {{"termId", term}}).contains("ok"));
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return p["edge"]["kind"] == "killed"; }));
    // The killed edge may arrive before the process has gone, so its end is given up to 2 s.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0);
    // Leaves time for a wrongly started grok to write its log entry; counting at once could miss
    // it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runs().size(), 1u) << "the waiting message started for a killed terminal";
    EXPECT_EQ(core.finish(), 0);
}

TEST_F(GrokChat, InterruptEndsTheTurnAndTheWaitingMessageRunsWhileTheSnapshotListsTheTerminal) {
    Core core(invocation());
    const std::string term = spawn(core, {{"model", "grok-4"}});
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "mode:hang"}}).contains("ok"));
    // The test creates neither file: the paths reach grok as text inside the prompt.
    ASSERT_TRUE(core.ask("chat_send_user_with_attachments", {{"termId", term}, {"text", "look"}, {"paths", {"/a.png", "/b.txt"}}})
                    .contains("ok"));
    for (int i = 0; i < 500 && runs().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Taken while the first turn still hangs, which is why process_alive must be true.
    auto snapshot = core.ask("chat_session_snapshot", Json::object())["ok"];
    ASSERT_EQ(snapshot.size(), 1u) << snapshot.dump();
    EXPECT_EQ(snapshot[0]["term_id"], term);
    EXPECT_EQ(snapshot[0]["provider"], "grok");
    EXPECT_EQ(snapshot[0]["process_alive"], true);
    ASSERT_TRUE(core.ask("chat_interrupt_and_resume", {{"termId", term}}).contains("ok"));
    auto exit = core.event("chat_exit", [](const Json&) { return true; });
    ASSERT_TRUE(exit);
    // An exit that was asked for carries no status: code is null and requested is true. The whole
    // object is compared, so an added field fails too.
    EXPECT_EQ(*exit, Json::parse(R"({"code":null,"requested":true,"term_id":")" + term + R"(","type":"exit"})"));
    for (int i = 0; i < 500 && runs().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runs().size(), 2u);
    std::vector<std::string> argv = runs()[1]["argv"];
    // argv[4] is the text after -p: the message, an empty line, the French heading, then one line
    // per path, with a line break at the end.
    EXPECT_EQ(argv[4], "look\n\nFichiers joints (lis-les si besoin) :\n- /a.png\n- /b.txt\n");
    EXPECT_EQ(core.finish(), 0);
}

// A stopped turn's process is gone with its result unprinted: the next turn's result ends the
// next turn, and the snapshot a reloaded page reads says idle, not a turn running for ever.
TEST_F(GrokChat, AfterAStoppedTurnTheNextTurnEndsAndTheSnapshotSaysIdle) {
    Core core(invocation());
    const std::string term = spawn(core, {{"model", "grok-4"}});
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "mode:hang"}}).contains("ok"));
    for (int i = 0; i < 500 && runs().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(core.ask("chat_interrupt_and_resume", {{"termId", term}}).contains("ok"));
    // The next message goes out only once the stop is under way, so it follows the stopped turn.
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return p["edge"]["kind"] == "stopping"; }));
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "after"}}).contains("ok"));
    auto end = core.event("session_state", [](const Json& p) { return turn_end(p); });
    ASSERT_TRUE(end);
    auto starts = core.events("session_state");
    // Only the turn starts are kept: one for the stopped turn and one for the message after it.
    std::erase_if(starts, [](const Json& p) { return p["edge"]["kind"] != "turn_start"; });
    ASSERT_EQ(starts.size(), 2u);
    // Matching the turn with the latest start proves that the end belongs to the second message.
    EXPECT_EQ((*end)["turn"], starts.back()["turn"]) << "the answer ended the stopped turn";
    auto snapshot = core.ask("chat_session_snapshot", Json::object())["ok"];
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0]["turn_status"], Json::parse(R"({"kind":"idle"})")) << snapshot.dump();
    // Nobody told appcore that the finish was looked at; the next test does so and sees the flag
    // change.
    EXPECT_EQ(snapshot[0]["unseen_finish"], true);
    EXPECT_EQ(core.finish(), 0);
}

// A Grok chat the person watched finish reads as looked at, as a reloaded page reads it back.
TEST_F(GrokChat, AFinishedTurnThePersonLookedAtIsSeenInTheSnapshot) {
    Core core(invocation());
    const std::string term = spawn(core, {{"model", "grok-4"}});
    ASSERT_TRUE(core.ask("chat_send_user_text", {{"termId", term}, {"text", "hi"}}).contains("ok"));
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return turn_end(p); }));
    // Gives null unless exactly one chat is listed, so a missing or extra row fails the
    // comparison.
    auto unseen = [&] {
        const auto snapshot = core.ask("chat_session_snapshot", Json::object())["ok"];
        return snapshot.size() == 1 ? snapshot[0]["unseen_finish"] : Json();
    };
    // The flag must first be set, or the false read after chat_session_seen would prove nothing.
    ASSERT_EQ(unseen(), true);
    EXPECT_EQ(core.ask("chat_session_seen", {{"termId", term}})["ok"], nullptr);
    EXPECT_EQ(unseen(), false);
    EXPECT_EQ(core.finish(), 0);
}

} // namespace grok_it

namespace grok_it {

// A Grok session that a chat runs is that chat when it is resumed again, and closing its tab
// retires it.
TEST_F(GrokChat, AResumedLiveSessionIsItsChatAndClosingTheTabRetiresIt) {
    Core core(invocation());
    const std::string session = "5e55a0e1-0000-4000-8000-00000000000a";
    const std::string term = spawn(core, {{"model", "grok-4"}, {"resume_session_id", session}});
    // spawn gives an empty id on failure, and two failed spawns would compare equal below.
    ASSERT_FALSE(term.empty());
    const std::string again = spawn(core, {{"model", "grok-4"}, {"resume_session_id", session}});
    EXPECT_EQ(again, term);
    const auto listed = [&] {
        std::vector<std::string> terms;
        // Held in a named variable because the loop walks a part of it: a temporary reply would be
        // destroyed before the first row is read.
        const Json snapshot = core.ask("chat_session_snapshot", Json::object());
        for (const auto& row : snapshot["ok"]) terms.push_back(row["term_id"]);
        return terms;
    };
    // One row for two spawns. No message was sent, so a chat is listed from its spawn on, before
    // any grok has run.
    EXPECT_EQ(listed(), std::vector<std::string>{term});
    // The test added no project under this id; the chat is retired through its session id all the
    // same.
    ASSERT_TRUE(core.ask("remove_session", {{"projectId", "5eed"}, {"sessionId", session}, {"keepName", false}}).contains("ok"));
    EXPECT_TRUE(listed().empty());
}

} // namespace grok_it
