// A Codex terminal through the chat layer's Codex branches, on the scripted app-server: the
// launch, turns into the real tracker, the switch, attachments, answers, interrupt and retirement.
#include <gtest/gtest.h>

#include "../engines/codex_support.hpp"
#include "base/machine_codes.hpp"
#include "chat/chat.hpp"
#include "chat/codex_chat.hpp"
#include "chat/engine.hpp"
#include "common/json.hpp"
#include "engines/engines.hpp"

using namespace std::chrono_literals;
using codex_test::CodexTest;
using nlohmann::json;
using test_support::eventually;
namespace codex = app::chat::codex;

namespace {

// Drives one Codex terminal, "chat-1", through launch, turns, model switch, permission answers and
// retirement, against a scripted server. Most tests call spawn first, which registers the terminal
// in terms and its session with the server, then fetch an engine by terminal id and act on it.
// Results are read from two sides: the requests the server recorded, and the events the shell
// received through the emitter. Turns and answers complete asynchronously, so those checks poll
// with eventually.
class CodexChat : public CodexTest {
protected:
    // The process-wide emitter sends to this test's shell: closed before the shell goes.
    void TearDown() override {
        CodexTest::TearDown();
        app::session_state::shutdown_emitter();
    }
    codex::Engines engines() {
        // The server is made on first use and then kept, so a test can change the environment
        // before anything starts. The returned pointers are borrowed from the fixture.
        if (!server) make_server();
        return {server.get(), &terms};
    }
    std::string spawn(std::optional<std::string> resume = std::nullopt) {
        app::chat::ChatSpawnArgs args;
        args.cwd = dir_.native();
        args.model = "gpt-test";
        args.resume_session_id = resume;
        // A failed launch is reported here without stopping the test, and the caller gets an empty
        // string in place of the compact JSON.
        auto r = codex::spawn(shell, engines(), "chat-1", args, nullptr);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? common::json::compact(*r) : "";
    }
    std::vector<json> events(std::string_view name) {
        // Flushed before the lock is taken: queued events must reach shell.emitted first, and
        // holding its mutex meanwhile could block the delivery being waited for.
        app::session_state::emitter(shell)->flush();
        std::lock_guard lock(shell.mu);
        std::vector<json> out;
        for (const auto& e : shell.emitted)
            if (e.event == name) out.push_back(json::parse(e.payload));
        return out;
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> k;
        for (const auto& e : events("session_state")) k.push_back(e["edge"]["kind"]);
        return k;
    }
    app::engines::EngineRegistry terms;
};

} // namespace

TEST_F(CodexChat, ALaunchRegistersTheThreadAndATurnEndsOk) {
    EXPECT_EQ(spawn(), R"({"term_id":"chat-1","session_id":"thread-1","resumed":false})");
    EXPECT_TRUE(codex::holds(engines(), "chat-1"));
    ASSERT_TRUE(codex::engine(shell, engines(), "chat-1")->send_text("hi"));
    // Polls for exactly two events; were a third to arrive before a poll saw two, the wait would
    // run out and fail.
    ASSERT_TRUE(eventually([&] { return events("chat_event").size() == 2; }));
    EXPECT_TRUE(eventually([&] {
        auto k = kinds();
        return std::find(k.begin(), k.end(), "turn_end") != k.end();
    }));
    const auto states = events("session_state");
    EXPECT_EQ(states[0]["edge"]["kind"], "spawned");
    EXPECT_EQ(states[0]["provider"], "codex");
    EXPECT_EQ(states[1]["edge"]["kind"], "init");
    EXPECT_EQ(states[1]["edge"]["session_id"], "thread-1");
    // The end of the turn is found by its kind, since only the first two edges have a fixed
    // position.
    for (const auto& s : states) {
        if (s["edge"]["kind"] == "turn_end") {
            EXPECT_EQ(s["edge"]["ok"], true) << s.dump();
        }
    }
    EXPECT_EQ(terms.unregister("chat-1"), app::engines::EngineId::Codex);
}

TEST_F(CodexChat, TheSwitchKeepsTheThreadAndAttachmentsGoAsItems) {
    spawn();
    auto switched = codex::switch_model(engines(), "chat-1", "gpt-next", std::nullopt);
    // Two layers: the outer one holds an error if the switch failed, the inner one may be empty.
    // Both must be filled before the double dereference below.
    ASSERT_TRUE(switched && *switched);
    EXPECT_EQ(common::json::compact(**switched), R"({"resumed":true,"session_id":"thread-1"})");
    auto engine = codex::engine(shell, engines(), "chat-1");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->send_with_attachments("", {}).error(), common::Error::invalid("nothing to send (empty text + no attachments)"));
    // The text goes first, then the attachments in the order given: the .png becomes a localImage
    // item, the .txt a text item holding only its path. The new model travels in this same
    // turn/start request.
    ASSERT_TRUE(engine->send_with_attachments("look", {"/a.png", "/notes.txt"}));
    EXPECT_TRUE(recorded(
        R"({"id":3,"method":"turn/start","params":{"input":[{"text":"look","text_elements":[],"type":"text"},{"path":"/a.png","type":"localImage"},{"text":"/notes.txt","text_elements":[],"type":"text"}],"model":"gpt-next","threadId":"thread-1"}})"));
}

TEST_F(CodexChat, AnswersInterruptsAndRetirementFindTheirSession) {
    spawn();
    auto engine = codex::engine(shell, engines(), "chat-1");
    ASSERT_TRUE(engine);
    // No permission request with the id "7" was ever raised, so the answer fails as gone and
    // carries the id back.
    EXPECT_EQ(engine->answer_permission("7", "allow").error(), app::codes::failure(common::ErrorKind::gone, app::codes::PERMISSION_GONE, "7"));
    // With no turn running, an interrupt succeeds and sends the server nothing.
    EXPECT_TRUE(engine->interrupt_and_resume(std::nullopt));
    EXPECT_EQ(count_method("turn/interrupt"), 0u);
    EXPECT_FALSE(codex::engine(shell, engines(), "other"));
    // Retiring hands back the tracker, already marked as asked to exit, and drops the terminal
    // from both the server and terms. A second retirement therefore finds nothing and returns
    // null.
    auto tracker = engine->retire();
    ASSERT_TRUE(tracker);
    EXPECT_TRUE(tracker->exit_requested());
    EXPECT_FALSE(codex::holds(engines(), "chat-1"));
    EXPECT_EQ(terms.unregister("chat-1"), std::nullopt);
    EXPECT_EQ(codex::retire(engines(), "chat-1"), nullptr);
}

TEST_F(CodexChat, ASessionWideAllowOfAToolInTheOwnersNameInAnUntrustedFolderLetsThatCallThroughOnly) {
    spawn();
    auto session = server->registry().get("chat-1");
    ASSERT_TRUE(session);
    struct Case {
        std::string request, tool, sent;
    };
    // Both requests get the answer allow_session, but only Bash's is passed on as
    // acceptForSession; the mcp__kestrune__ tool's is narrowed to accept, which covers that single
    // call.
    for (const Case& c : {Case{"r-owner", "mcp__kestrune__agents_decide", "accept"}, Case{"r-shell", "Bash", "acceptForSession"}}) {
        SCOPED_TRACE(c.tool);
        const std::string ask = json{{"type", "control_request"},
                                     {"request_id", c.request},
                                     {"request", {{"subtype", "can_use_tool"}, {"tool_name", c.tool}, {"input", {{"id", "item-1"}, {"accept", true}}}}}}
                                    .dump();
        // The request is fed to the tracker as if it were a line of output, under the current
        // generation, so that answer_permission finds it pending.
        session->tracker()->on_line("chat-1", "stdout", ask, session->tracker()->generation());
        auto engine = codex::engine(shell, engines(), "chat-1");
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->answer_permission(c.request, "allow_session"));
        EXPECT_TRUE(eventually([&] { return recorded(json{{"id", c.request}, {"result", {{"decision", c.sent}}}}.dump()); }));
    }
}

TEST_F(CodexChat, ALaunchWithoutCodexSaysSo) {
    ::setenv("PATH", "/nonexistent", 1);
    // The arguments are built by hand because the spawn helper counts a failed launch as a test
    // failure.
    app::chat::ChatSpawnArgs args;
    args.cwd = dir_.native();
    args.model = "gpt-test";
    EXPECT_EQ(codex::spawn(shell, engines(), "chat-1", args, nullptr).error(),
              app::codes::failure(common::ErrorKind::not_found, app::codes::CODEX_MISSING, "codex CLI not found"));
}

TEST_F(CodexChat, TheProviderIsTheOneOfTheEngineServingTheTerminal) {
    spawn();
    // This manager holds no chats, so the provider found for "chat-1" can only come from the Codex
    // engines.
    app::chat::ChatManager manager;
    const app::chat::EngineSet set{shell, manager, engines()};
    EXPECT_EQ(app::chat::session_provider(set, "chat-1"), app::session_state::Provider::codex);
    // A terminal no engine serves, Claude's without a child among them.
    EXPECT_EQ(app::chat::session_provider(set, "other"), std::nullopt);
}
