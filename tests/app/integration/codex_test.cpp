// Codex chats through appcore: the pinned codex CLI offline against the loopback Responses-API
// server, and the scripted stand-in where bytes must be exact.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appcore_driver.hpp"
#include "eventually.hpp"
#include "model_server.hpp"
#include "temp_dir.hpp"

namespace codex_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::slurp;
using test_support::spit;

// A test picks use_real() or use_fake() and adds its own variables to env_ before it builds a
// Driver from invocation(). Changes to env_ after that do not reach the process already started.
class Codex : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        project_ = dir_ / "P";
        for (const auto& d : {home_, project_, dir_ / "codex-home", dir_ / "tmp"}) fs::create_directories(d);
    }
    // The pinned CLI, its home naming the loopback provider so that nothing leaves the host.
    void use_real(const test_support::ModelServer& server) {
        // The base_url holds the port of this test's server, so the file has to be written after
        // the server has started.
        spit(dir_ / "codex-home" / "config.toml", "model = \"gpt-test\"\nmodel_provider = \"stub\"\n\n[model_providers.stub]\nname = \"stub\"\n"
                                                  "base_url = \"" + server.base_url() + "/v1\"\nwire_api = \"responses\"\n"
                                                  "supports_websockets = false\n");
        // Without CODEX_HOME the CLI would look in .codex under HOME and miss the provider written
        // above.
        env_["CODEX_HOME"] = (dir_ / "codex-home").native();
        env_["PATH"] = fs::path(CODEX_CLI_BIN).parent_path().native() + ":/usr/bin:/bin";
    }
    void use_fake() {
        env_["PATH"] = std::string(FAKE_CODEX_DIR) + ":/usr/bin:/bin";
        // The fake appends its starts and the requests it reads to this log. The tests read it to
        // learn what appcore really sent.
        env_["FAKE_CODEX_LOG"] = (dir_ / "codex.log").native();
    }
    common::process::Spec invocation() {
        common::process::Spec s{.program = APPCORE_BIN};
        s.clear_env = true;
        s.env["HOME"] = home_.native();
        s.env["TMPDIR"] = (dir_ / "tmp").native();
        s.env["KESTRUNE_LOG"] = "info";
        // Applied last, so an entry in env_ wins over the defaults above.
        for (const auto& [k, v] : env_) s.env[k] = v;
        return s;
    }
    // A failed command is recorded as a test failure but does not stop the test; the caller then
    // gets null. Commands whose good answer is null look the same to the caller, so the EXPECT in
    // here is what tells the two apart. Callers that index the result first assert that it is an
    // object.
    Json ok(appcore_test::Driver& core, const std::string& cmd, const Json& args = Json::object()) {
        auto r = core.reply(core.call(cmd, args));
        EXPECT_TRUE(r && r->contains("ok")) << cmd << ": " << (r ? r->dump() : "no reply");
        return r && r->contains("ok") ? (*r)["ok"] : Json();
    }
    fs::path home_, project_;
    std::map<std::string, std::string> env_;
};

TEST_F(Codex, ARealTextTurnGivesTheGoldenChatLines) {
    auto server = test_support::ModelServer::start({{test_support::ModelStep::say("bonjour")}});
    ASSERT_TRUE(server) << server.error();
    use_real(**server);
    appcore_test::Driver core(invocation());
    EXPECT_EQ(ok(core, "codex_available").dump(), R"({"installed":true,"logged_in":false})");
    const Json spawned = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"}}}});
    ASSERT_TRUE(spawned.is_object());
    const std::string term = spawned["term_id"];
    EXPECT_EQ(spawned["resumed"], false);
    EXPECT_TRUE(spawned["session_id"].is_string());
    EXPECT_EQ(ok(core, "chat_send_user_text", {{"termId", term}, {"text", "hi"}}), nullptr);
    // The line field is JSON text inside a JSON string, hence the search by substring. The result
    // line closes the turn, so the lines gathered next are complete. The long limit allows for the
    // real CLI.
    ASSERT_TRUE(core.event("chat_event", [](const Json& p) { return p["line"].get<std::string>().find(R"("type":"result")") != std::string::npos; }, 90s));
    std::string lines;
    for (const auto& e : core.events("chat_event")) {
        EXPECT_EQ(e["term_id"], term);
        EXPECT_EQ(e["stream"], "stdout");
        lines += e["line"].get<std::string>() + "\n";
    }
    // Compared byte for byte, so a changed key order, an extra line or a missing one fails, and
    // the golden file can hold nothing that differs between runs.
    EXPECT_EQ(lines, slurp(fs::path(APP_GOLDEN_DIR) / "codex-text-turn.jsonl"));
    // The session events leave through their own thread: the turn's end may trail its line.
    auto end = core.event("session_state", [&](const Json& p) { return p["term_id"] == term && p["edge"]["kind"] == "turn_end"; }, 10s);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["edge"]["ok"], true) << end->dump();
    std::vector<std::string> kinds;
    for (const auto& e : core.events("session_state"))
        if (e["term_id"] == term) kinds.push_back(e["edge"]["kind"]);
    // A missing turn_start makes start equal to end(), which is not less than any position in the
    // list, so the next check fails in that case too.
    const auto start = std::find(kinds.begin(), kinds.end(), "turn_start");
    EXPECT_LT(start, std::find(kinds.begin(), kinds.end(), "turn_end"));
    EXPECT_EQ(ok(core, "chat_kill", {{"termId", term}}), nullptr);
    EXPECT_TRUE(core.event("session_state", [&](const Json& p) { return p["term_id"] == term && p["edge"]["kind"] == "killed"; }));
}

TEST_F(Codex, AResumeOfAnUnknownThreadStartsAFreshOne) {
    // No step is scripted because the test sends no message; the server is there only for the
    // provider that the configuration names.
    auto server = test_support::ModelServer::start();
    ASSERT_TRUE(server);
    use_real(**server);
    appcore_test::Driver core(invocation());
    const Json spawned = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"},
                                                           {"resume_session_id", "01a28e95-0000-7000-8000-000000000000"}}}});
    ASSERT_TRUE(spawned.is_object());
    // An unknown id is not an error: the spawn succeeds, and only resumed and the new session_id
    // tell the caller that the old conversation was not found.
    EXPECT_EQ(spawned["resumed"], false);
    EXPECT_NE(spawned["session_id"], "01a28e95-0000-7000-8000-000000000000");
}

TEST_F(Codex, TheQuotaIsCachedWithItsWindowInMilliseconds) {
    use_fake();
    appcore_test::Driver core(invocation());
    const Json quota = ok(core, "codex_quota_read");
    EXPECT_EQ(quota["primary"]["used_percent"], 42.0);
    // The cache is searched as text because a JSON comparison treats 42 and 42.0 as equal. This
    // pins the written form, the decimal and the space after the colon included.
    const std::string file = slurp(home_ / ".kestrune" / "usage-codex.json");
    EXPECT_NE(file.find(R"("used_percent": 42.0)"), std::string::npos) << file;
    EXPECT_NE(file.find(R"("resets_at_ms": 1700000000000)"), std::string::npos) << file;
    EXPECT_EQ(slurp(dir_ / "codex.log").substr(0, 7), "#start ");
}

// The pids of the fake's runs, in order, from its record.
std::vector<pid_t> runs_of(const fs::path& log) {
    std::vector<pid_t> pids;
    std::ifstream in(log);
    // A record such as "#start 4242" gives 4242: substr(7) drops the seven characters of the
    // prefix and stol stops at the first character that is no digit. A log that does not exist yet
    // gives an empty list.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("#start ", 0) == 0) pids.push_back(static_cast<pid_t>(std::stol(line.substr(7))));
    return pids;
}

// Looks at every process on the machine, so the needle must be distinctive enough not to match an
// unrelated command.
bool running_with(std::string_view needle) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = slurp(entry.path() / "cmdline");
        // The kernel separates the arguments with NUL bytes; as spaces they let a needle such as
        // "sleep 600.4703" span two of them.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) == std::string::npos) continue;
        const std::string stat = slurp(entry.path() / "stat");
        // The state letter follows the name in parentheses, and the name may itself hold a
        // parenthesis, hence the search from the end. In "17 (sh) S 1" the last one is at 6 and
        // the state S at 8. A zombie, Z, counts as gone, and an empty stat is passed over.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
    }
    return false;
}

TEST_F(Codex, AKilledAppServerWithdrawsTheAskAndComesBackWithTheThread) {
    use_fake();
    env_["FAKE_CODEX_TURN"] = "hold";
    env_["FAKE_CODEX_SCRIPT"] = (dir_ / "script").native();
    // The request id 7 given here is a number; the withdrawn ask further down must name it as the
    // string "7".
    spit(dir_ / "script.1", "expect turn/start\nanswer\nspawn-grandchild exec sleep 600.4703\n"
                            "request 7 item/commandExecution/requestApproval {\"threadId\":\"thread-1\",\"command\":\"ls\",\"itemId\":\"c1\"}\n");
    spit(dir_ / "script", "");
    appcore_test::Driver core(invocation());
    const Json spawned = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"}}}});
    ASSERT_TRUE(spawned.is_object());
    const std::string term = spawned["term_id"];
    EXPECT_EQ(spawned["session_id"], "thread-1");
    ok(core, "chat_send_user_text", {{"termId", term}, {"text", "hi"}});
    // The ask has to be open before the kill, or there would be nothing to withdraw.
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return p["edge"]["kind"] == "permission_asked"; }));
    // The grandchild must be seen running first; otherwise the last check, that it is gone, would
    // pass even if it had never started.
    ASSERT_TRUE(test_support::eventually([] { return running_with("sleep 600.4703"); }, 5s));
    const auto pids = runs_of(dir_ / "codex.log");
    ASSERT_EQ(pids.size(), 1u);
    // SIGKILL cannot be caught, so the app-server gets no chance to stop its own children. Ending
    // the grandchild is left to appcore.
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    auto exit = core.event("session_state", [](const Json& p) { return p["edge"]["kind"] == "exit"; });
    ASSERT_TRUE(exit);
    // False marks an exit that appcore did not ask for, unlike one that follows chat_kill.
    EXPECT_EQ((*exit)["edge"]["requested"], false);
    auto withdrawn = core.event("session_state", [](const Json& p) { return p["edge"]["kind"] == "permission_resolved"; });
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ((*withdrawn)["edge"]["outcome"], "withdrawn");
    EXPECT_EQ((*withdrawn)["edge"]["request_id"], "7");
    // The relaunch is told through an api_error edge, and its French text is matched exactly: a
    // changed wording makes this wait time out.
    ASSERT_TRUE(core.event("session_state", [](const Json& p) {
        return p["edge"]["kind"] == "api_error" && p["edge"]["message"] == "moteur Codex relancé — conversation reprise";
    }, 10s));
    const std::string log = slurp(dir_ / "codex.log");
    // The new child reads the thread's configuration again, the untrusted folder's layer left out.
    const auto resume = log.find(R"({"id":2,"method":"thread/resume","params":{"config":{"projects":{)");
    ASSERT_NE(resume, std::string::npos) << log;
    // Cuts the log down to the one request, so that the checks below cannot match text from
    // another line.
    const std::string line = log.substr(resume, log.find('\n', resume) - resume);
    // The expected key is the canonical path: a temporary folder reached through a symlink would
    // not match under its plain name.
    EXPECT_NE(line.find("\"" + fs::canonical(project_).native() + R"(":{"trust_level":"untrusted"})"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(R"(},"threadId":"thread-1"}})")) << line;
    // One start for the chat and one for the relaunch. A third would mean that the app-server was
    // started again without need.
    EXPECT_EQ(runs_of(dir_ / "codex.log").size(), 2u);
    EXPECT_TRUE(test_support::eventually([] { return !running_with("sleep 600.4703"); }, 5s));
}

TEST_F(Codex, TwoConcurrentProbesStartOneAppServer) {
    use_fake();
    appcore_test::Driver core(invocation());
    // Both requests are sent before either reply is read, so the second can arrive while the first
    // is still starting the app-server.
    const int a = core.call("codex_available", Json::object());
    const int b = core.call("codex_available", Json::object());
    for (int id : {a, b}) {
        auto r = core.reply(id);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["ok"].dump(), R"({"installed":true,"logged_in":false})");
    }
    EXPECT_EQ(runs_of(dir_ / "codex.log").size(), 1u);
    const std::string log = slurp(dir_ / "codex.log");
    // The first line is the fake's own #start record; the text from here to the next newline is
    // the first request it received.
    const auto first = log.find('\n') + 1;
    EXPECT_EQ(log.substr(first, log.find('\n', first) - first),
              R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":false,"optOutNotificationMethods":["item/reasoning/textDelta"]},"clientInfo":{"name":"kestrune-agent","title":"Kestrune Agent","version":"0.7.0"}}})");
}

TEST_F(Codex, TheChatCommandsReachTheRunningThread) {
    use_fake();
    env_["FAKE_CODEX_TURN"] = "hold";
    appcore_test::Driver core(invocation());
    const Json spawned = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"}, {"effort", "high"}}}});
    ASSERT_TRUE(spawned.is_object());
    const std::string term = spawned["term_id"];
    ok(core, "chat_send_user_text", {{"termId", term}, {"text", "one"}});
    // The attachments are steered into the running turn, and that request must name turn-1, so the
    // turn has to be known before the test goes on.
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return p["edge"]["kind"] == "turn_start"; }));
    // Neither this switch nor the refused one sends a request: the wanted ids go from 3 for the
    // first message straight to 4 for the attachments.
    EXPECT_EQ(ok(core, "chat_switch_model", {{"termId", term}, {"model", "gpt-next"}}).dump(), R"({"resumed":true,"session_id":"thread-1"})");
    auto refused = core.reply(core.call("chat_switch_model", {{"termId", term}, {"model", "opus"}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["err"], "PROVIDER_MISMATCH: opus runs on the Claude CLI, and this conversation runs on Grok ou Codex. Changing "
                                 "provider needs a new session — the CLIs do not share conversations.");
    // Each path becomes one input item, chosen by its extension whatever its case: /a.PNG goes as
    // a localImage, /n.txt as text holding the path. The empty message adds no item.
    ok(core, "chat_send_user_with_attachments", {{"termId", term}, {"text", ""}, {"paths", {"/a.PNG", "/n.txt"}}});
    // Unlike the attachments, a tool result is not steered into turn-1; it goes out as a
    // turn/start of its own with an empty input.
    ok(core, "chat_send_tool_result", {{"termId", term}, {"toolUseId", "call_1"}, {"content", "done"}});
    // The Claude model that chat_switch_model has just refused does no harm here: the running turn
    // is interrupted and the command answers ok.
    ok(core, "chat_interrupt_and_resume", {{"termId", term}, {"model", "opus"}});
    const std::vector<std::string_view> wanted = {
             R"({"id":3,"method":"turn/start","params":{"effort":"high","input":[{"text":"one","text_elements":[],"type":"text"}],"model":"gpt-test","threadId":"thread-1"}})",
             R"({"id":4,"method":"turn/steer","params":{"expectedTurnId":"turn-1","input":[{"path":"/a.PNG","type":"localImage"},{"text":"/n.txt","text_elements":[],"type":"text"}],"threadId":"thread-1"}})",
             R"({"id":5,"method":"turn/start","params":{"input":[],"threadId":"thread-1","toolOutput":{"name":"call_1","namespace":null,"output":"done"}}})",
             // the tool result opened turn-2
             R"({"id":6,"method":"turn/interrupt","params":{"threadId":"thread-1","turnId":"turn-2"}})"};
    // The stand-in logs a request once it has read it, which may come after the command's answer.
    std::string log;
    // The outcome of the wait is not checked: log keeps the last text read, and the loop below
    // names each line that is still absent.
    test_support::eventually([&] {
        log = slurp(dir_ / "codex.log");
        return std::ranges::all_of(wanted, [&](std::string_view line) { return log.find(line) != std::string::npos; });
    });
    for (const std::string_view line : wanted)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The app-server tells of a turn's start after its turn/start answer, and on a busy machine after
// the next command too: an interrupt right after a message names the turn that message opened.
TEST_F(Codex, AnInterruptRightAfterAMessageStopsTheTurnItOpenedThoughItsStartIsToldLate) {
    use_fake();
    env_["FAKE_CODEX_TURN"] = "hold";
    env_["FAKE_CODEX_SCRIPT"] = (dir_ / "script").native();
    // The second turn/start is answered with the id turn-2, but the turn/started notice comes only
    // after the interrupt has been answered. Until then that answer is the one place where appcore
    // can learn the id.
    spit(dir_ / "script", "expect turn/start\nanswer\n"
                          "expect turn/start\nreply {\"turn\":{\"id\":\"turn-2\",\"status\":\"inProgress\"}}\n"
                          "expect turn/interrupt\nanswer\n"
                          "notify turn/started {\"threadId\":\"thread-1\",\"turn\":{\"id\":\"turn-2\"}}\n");
    appcore_test::Driver core(invocation());
    const Json spawned = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"}}}});
    ASSERT_TRUE(spawned.is_object());
    const std::string term = spawned["term_id"];
    ok(core, "chat_send_user_text", {{"termId", term}, {"text", "one"}});
    ASSERT_TRUE(core.event("session_state", [](const Json& p) { return p["edge"]["kind"] == "turn_start"; }));
    // This is the message that opens turn-2. The interrupt follows at once, while the last start
    // told by a notice is still that of the first turn.
    ok(core, "chat_send_tool_result", {{"termId", term}, {"toolUseId", "call_1"}, {"content", "done"}});
    ok(core, "chat_interrupt_and_resume", {{"termId", term}});
    const std::string wanted = R"("method":"turn/interrupt","params":{"threadId":"thread-1","turnId":"turn-2"})";
    std::string log;
    // Waits for any interrupt and leaves the turn id to the next check, so an interrupt naming the
    // wrong turn fails there with the log shown instead of running out the wait.
    EXPECT_TRUE(test_support::eventually([&] { return (log = slurp(dir_ / "codex.log")).find("turn/interrupt") != std::string::npos; }))
        << "no interrupt sent\n" << log;
    EXPECT_NE(log.find(wanted), std::string::npos) << log;
}

TEST_F(Codex, TheModelListIsFetchedOncePerInstalledVersion) {
    auto server = test_support::ModelServer::start();
    ASSERT_TRUE(server);
    use_real(**server);
    env_["KESTRUNE_NPM_REGISTRY"] = "http://127.0.0.1:9"; // no latest version: nothing to update
    appcore_test::Driver core(invocation());
    const Json status = ok(core, "cli_update_check_now", {{"engine", "codex"}});
    // The installed version is the key of the model cache, so it is pinned before the cache file
    // is compared. A missing field gives null and fails here.
    ASSERT_EQ(status.value("installedVersion", Json()), "0.169.0") << status.dump();
    const Json first = ok(core, "codex_models");
    ASSERT_TRUE(first.is_array());
    ASSERT_FALSE(first.empty());
    // Equal lists alone do not prove that the cache was used, since a second fetch could return
    // the same; the counts in the logs at the end settle it.
    EXPECT_EQ(ok(core, "codex_models"), first);
    core.finish(); // the log is written out as the app ends
    const std::string cache = slurp(home_ / ".kestrune" / "codex-models.json");
    // rfind with position 0 tests for a prefix. The prefix stops before the value of fetched_ms,
    // which changes with every run.
    EXPECT_EQ(cache.rfind("{\n  \"version\": \"0.169.0\",\n  \"fetched_ms\": ", 0), 0u) << cache.substr(0, 80);
    std::string logs;
    for (const auto& e : fs::directory_iterator(home_ / ".kestrune" / "logs")) logs += slurp(e.path());
    auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = logs.find(needle); at != std::string::npos; at = logs.find(needle, at + 1)) ++n;
        return n;
    };
    // Two calls must leave one fetch and one cache hit; two fetches would mean that the version
    // key did not match on the second call.
    EXPECT_EQ(count("codex_models: fetched via model/list"), 1u);
    EXPECT_EQ(count("codex_models: cache hit"), 1u);
}

TEST_F(Codex, ASwitchKeepsTheThreadAndAnInterruptStopsOnlyTheRunningTurn) {
    use_fake();
    env_["FAKE_CODEX_TURN"] = "hold";
    appcore_test::Driver core(invocation());
    const Json spawned = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"}}}});
    ASSERT_TRUE(spawned.is_object());
    const std::string term = spawned["term_id"];
    // Switched before any turn has run, so nothing shows yet; the model and the effort are looked
    // for in the turn/start that the next message causes.
    EXPECT_EQ(ok(core, "chat_switch_model", {{"termId", term}, {"model", "gpt-5.1"}, {"effort", "high"}}).dump(),
              R"({"resumed":true,"session_id":"thread-1"})");
    auto claude = core.reply(core.call("chat_switch_model", {{"termId", term}, {"model", "sonnet"}}));
    EXPECT_EQ((*claude)["err"], "PROVIDER_MISMATCH: sonnet runs on the Claude CLI, and this conversation runs on Grok ou Codex. Changing "
                                "provider needs a new session — the CLIs do not share conversations.");
    // No turn runs: nothing is sent.
    EXPECT_EQ(ok(core, "chat_interrupt_and_resume", {{"termId", term}, {"model", "sonnet"}}), nullptr);
    EXPECT_EQ(slurp(dir_ / "codex.log").find("turn/interrupt"), std::string::npos);
    ok(core, "chat_send_user_text", {{"termId", term}, {"text", "hi"}});
    // The message is acknowledged before the fake has necessarily logged it, so this polls for up
    // to 200 times 10 ms, about two seconds. Running out is not an error here: the checks below
    // fail and print the log.
    for (int i = 0; i < 200 && slurp(dir_ / "codex.log").find("turn/start") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    std::string log = slurp(dir_ / "codex.log");
    EXPECT_NE(log.find(R"("model":"gpt-5.1")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("effort":"high")"), std::string::npos) << log;
    // The turn has started on the app-server: its interrupt names it.
    for (int i = 0; i < 200; ++i) {
        // An interrupt sent before the turn is known answers ok and sends nothing, as seen above,
        // so the command itself is repeated until a request shows up in the log.
        auto r = core.reply(core.call("chat_interrupt_and_resume", {{"termId", term}}));
        ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "");
        if (slurp(dir_ / "codex.log").find("turn/interrupt") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    log = slurp(dir_ / "codex.log");
    // The text ends at the opening quote of the turn id: some id must be given, whichever it is.
    EXPECT_NE(log.find(R"("method":"turn/interrupt","params":{"threadId":"thread-1","turnId":")"), std::string::npos) << log;
    // The Codex terminal has no claude child: a plain interrupt finds nothing.
    EXPECT_EQ((*core.reply(core.call("chat_interrupt", {{"termId", term}})))["err"], "no chat session " + term);
}

// The pinned app-server starts a folder's .codex/config.toml servers at thread/start and again at
// thread/resume: neither happens before the owner trusts the folder.
TEST_F(Codex, AFoldersOwnServersStartOnlyOnceTheOwnerTrustsIt) {
    auto server = test_support::ModelServer::start({{test_support::ModelStep::say("un")}});
    ASSERT_TRUE(server) << server.error();
    use_real(**server);
    // The folder's configured server creates this file as its first act, so the file's existence
    // stands for the server having been started.
    const fs::path served = dir_ / "served";
    fs::create_directories(project_ / ".codex");
    // After the touch, cat keeps the process alive reading its input, so it lasts until the
    // app-server closes the pipe.
    spit(project_ / ".codex" / "config.toml",
         "[mcp_servers.probe]\ncommand = \"sh\"\nargs = [\"-c\", \"touch " + served.native() + "; exec cat >/dev/null\"]\n");
    const Json chat{{"cwd", project_.native()}, {"model", "gpt-test"}};
    std::string thread;
    {
        // The inner scope ends this appcore before the next one starts, so the later resume has to
        // go through the app-server and cannot find the chat still live.
        appcore_test::Driver core(invocation());
        const Json spawned = ok(core, "chat_spawn", {{"args", chat}});
        ASSERT_TRUE(spawned.is_object());
        thread = spawned["session_id"];
        EXPECT_EQ(ok(core, "chat_send_user_text", {{"termId", spawned["term_id"]}, {"text", "hi"}}), nullptr);
        // A whole turn has to pass first: checked right after the spawn, the file could be absent
        // merely because the server had not had time to start.
        ASSERT_TRUE(core.event("chat_event", [](const Json& p) { return p["line"].get<std::string>().find(R"("type":"result")") != std::string::npos; }, 90s));
        EXPECT_FALSE(fs::exists(served)) << "thread/start loaded the untrusted folder's server";
    }
    appcore_test::Driver core(invocation());
    Json resume = chat;
    resume["resume_session_id"] = thread;
    const Json resumed = ok(core, "chat_spawn", {{"args", resume}});
    ASSERT_TRUE(resumed.is_object());
    // Without this the check below would prove little, since a fresh thread would not have
    // exercised thread/resume.
    EXPECT_EQ(resumed["resumed"], true);
    // Something that must not happen cannot be waited for, so the test gives the server a fixed
    // time to appear.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(served)) << "thread/resume loaded the untrusted folder's server";
    const Json trusted = ok(core, "set_project_trust", {{"path", project_.native()}, {"trusted", true}});
    EXPECT_EQ(trusted["trusted"], true);
    ASSERT_TRUE(ok(core, "chat_spawn", {{"args", chat}}).is_object());
    // This also backs the two absence checks above: it shows that the configured command works and
    // does create the file once it is allowed to run.
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(served); }, 30s)) << "the trusted folder's server did not start";
}

} // namespace codex_it

namespace codex_it {

// A thread that a chat runs is that chat when it is resumed again, never a second chat whose
// answers land in the first; closing its tab retires the thread's session.
TEST_F(Codex, AResumedLiveThreadIsItsChatAndClosingTheTabRetiresIt) {
    auto server = test_support::ModelServer::start({{test_support::ModelStep::say("un")}});
    ASSERT_TRUE(server) << server.error();
    use_real(**server);
    appcore_test::Driver core(invocation());
    const Json spawned = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"}}}});
    ASSERT_TRUE(spawned.is_object());
    const std::string thread = spawned["session_id"];
    const Json again = ok(core, "chat_spawn", {{"args", {{"cwd", project_.native()}, {"model", "gpt-test"}, {"resume_session_id", thread}}}});
    // The same term_id means that the spawn handed back the running chat. The default "" turns a
    // missing field into a failed comparison.
    EXPECT_EQ(again.value("term_id", ""), spawned["term_id"]);
    // Takes a new snapshot on every call, so the same helper serves before and after the removal.
    const auto listed = [&] {
        std::vector<std::string> terms;
        for (const auto& row : ok(core, "chat_session_snapshot")) terms.push_back(row["term_id"]);
        return terms;
    };
    EXPECT_EQ(listed(), std::vector<std::string>{spawned["term_id"]});
    // The session is named by its thread id and not by the term_id, so appcore has to find the
    // live chat from the thread.
    EXPECT_EQ(ok(core, "remove_session", {{"projectId", "5eed"}, {"sessionId", thread}, {"keepName", false}}), nullptr);
    EXPECT_TRUE(listed().empty());
}

} // namespace codex_it
