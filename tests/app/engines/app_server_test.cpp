#include <sys/wait.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "codex_support.hpp"
#include "log_capture.hpp"
#include "base/machine_codes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "engines/codex_commands.hpp"
#include "engines/codex_threads.hpp"

using namespace app::engines;
using namespace std::chrono_literals;
using codex_test::CodexTest;
using nlohmann::json;
using test_support::eventually;

namespace {

// Compared byte for byte with what the child received. Keys stand in alphabetical order because
// nlohmann::json sorts them, and a change of the client's name, version or capabilities has to be
// made here too.
constexpr std::string_view INITIALIZE_LINE =
    R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":false,"optOutNotificationMethods":["item/reasoning/textDelta"]},"clientInfo":{"name":"kestrune-agent","title":"Kestrune Agent","version":"0.7.0"}}})";

// Gone, or a zombie nobody waits for any more.
bool gone(pid_t pid) {
    // Relies on Linux's /proc, where the state is a single letter after the program's name in
    // parentheses.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable entry means the process has ended and been waited for.
    if (!std::getline(stat, line)) return true;
    // The last parenthesis is looked for because a program's name may contain some itself. In "41
    // (sh) Z 1" it stands at 6 and the state at 8.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Finds living processes by a piece of their command line, so tests can follow a grandchild whose
// pid they never learn. The needle must be unusual enough to match nothing else on the machine.
std::vector<pid_t> processes_with(std::string_view needle) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Other entries of /proc are not processes, and std::stoi below would throw on their
        // names.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test_support::slurp(entry.path() / "cmdline");
        // Arguments are separated by zero bytes there. Spaces let a needle such as "sleep
        // 600.4701" span two of them.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos && !gone(std::stoi(name))) found.push_back(std::stoi(name));
    }
    return found;
}

} // namespace

TEST_F(CodexTest, HandshakeLinesAreExactAndConcurrentCallersShareOneChild) {
    auto& server = make_server();
    // The async policy forces real threads: a deferred call would run at get, one after the other,
    // and prove nothing about concurrent starts.
    auto a = std::async(std::launch::async, [&] { return server.ensure_started(shell); });
    auto b = std::async(std::launch::async, [&] { return server.ensure_started(shell); });
    auto first = a.get();
    auto second = b.get();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(first->same(*second));
    // The second line is a notification without a reply, so ensure_started can return before the
    // child has recorded it.
    ASSERT_TRUE(eventually([&] { return !runs().empty() && runs()[0].lines.size() >= 2; }));
    const auto all = runs();
    // Two callers but one run: the later one joined the start under way or got its client.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].lines[0], INITIALIZE_LINE);
    EXPECT_EQ(all[0].lines[1], R"({"method":"initialized","params":{}})");
    EXPECT_EQ(server.pid(), static_cast<std::uint32_t>(all[0].pid));
}

TEST_F(CodexTest, ASilentChildIsKilledWithItsGroupAndLaterStartsWaitOutTheBlock) {
    // The child leaves a grandchild behind and never answers initialize. The odd duration makes
    // that grandchild easy to find.
    script("spawn-grandchild exec sleep 600.4701\nhang\n");
    common::ManualClock clock;
    AppServerTiming timing;
    // The limit runs in real time, as the manual clock stands still here. That clock governs the
    // block that follows.
    timing.handshake = 300ms;
    auto& server = make_server({.clock = &clock, .timing = timing});
    auto started = server.ensure_started(shell);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), common::Error::upstream("codex app-server handshake timed out after 0.3s"));
    ASSERT_EQ(runs().size(), 1u);
    // Killing the child alone would leave the sleep running, so this shows that its whole process
    // group was hit.
    EXPECT_TRUE(eventually([&] { return gone(runs()[0].pid) && processes_with("sleep 600.4701").empty(); }, 5s));
    // 30.4 s is told as 30 s since the failure. The 89 s left fit a block of two minutes: 89.6 s,
    // rounded down.
    clock.advance_ms(30'400);
    auto blocked = server.ensure_started(shell);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), common::Error::busy("app-server Codex : démarrage raté il y a 30 s, nouvel essai dans 89 s"));
    // A blocked call must answer without starting anything.
    EXPECT_EQ(runs().size(), 1u);
    // 120.4 s have now passed since the failure, so the block is over. With its script removed,
    // the next child answers normally.
    clock.advance_ms(90'000);
    ::unsetenv("FAKE_CODEX_SCRIPT");
    EXPECT_TRUE(server.ensure_started(shell));
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(CodexTest, TheDefaultHandshakeLimitIsNamedInWholeSeconds) {
    // Whole seconds are written without decimals and others with them: 2500 ms becomes "2.5".
    EXPECT_EQ(seconds_text(AppServerTiming{}.handshake), "20");
    EXPECT_EQ(timeout_text("thread/start", 30s), "CODEX_TIMEOUT: thread/start sans réponse après 30 s");
    EXPECT_EQ(timeout_text("turn/start", 2500ms), "CODEX_TIMEOUT: turn/start sans réponse après 2.5 s");
}

TEST_F(CodexTest, AServerRequestBeforeTheInitializeReplyIsAnsweredAndTheStartSucceeds) {
    // The script waits for the answer to "q" before it replies to initialize. A client that put
    // requests off until the handshake was done would never get past it.
    script("expect initialize\nrequest 5 tool/requestUserInput {}\nrequest \"q\" some/otherThing {}\nawait-response \"q\"\n"
           "reply {\"userAgent\":\"fake\"}\n");
    auto& server = make_server();
    auto started = server.ensure_started(shell);
    ASSERT_TRUE(started) << started.error();
    // Ids go back as they came, 5 as a number and "q" as a string. A question for the user gets
    // empty answers, a method the client does not know an empty result.
    EXPECT_TRUE(recorded(R"({"id":5,"result":{"answers":{}}})"));
    EXPECT_TRUE(recorded(R"({"id":"q","result":{}})"));
}

TEST_F(CodexTest, AMissingProgramIsNotABlockedStart) {
    ::setenv("PATH", "/nonexistent", 1);
    auto& server = make_server();
    auto first = server.ensure_started(shell);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), app::codes::failure(common::ErrorKind::not_found, app::codes::CODEX_MISSING, "codex CLI not found"));
    // Asking for availability with no program found gives plain "not installed", not an error.
    const auto none = codex_available(shell, server);
    EXPECT_EQ(common::json::compact(to_json(none)), R"({"installed":false,"logged_in":false})");
    ::setenv("PATH", FAKE_CODEX_DIR, 1);
    // Works at once, with no clock moved: unlike a failed handshake, a missing program does not
    // block later starts, so installing it takes effect immediately.
    EXPECT_TRUE(server.ensure_started(shell));
}

TEST_F(CodexTest, AvailabilityReadsTheAccount) {
    auto& server = make_server();
    EXPECT_EQ(common::json::compact(to_json(codex_available(shell, server))), R"({"installed":true,"logged_in":false})");
    // The id is 2 because initialize took 1 on this fresh child.
    EXPECT_TRUE(recorded(R"({"id":2,"method":"account/read","params":{"refreshToken":false}})"));
}

TEST_F(CodexTest, ASessionWideAllowItsCardDidNotOfferLetsThatCallThroughOnly) {
    script("expect initialized\n"
           "request 7 item/commandExecution/requestApproval {\"threadId\":\"th\",\"command\":\"ls\",\"itemId\":\"c1\"}\n"
           "request 8 item/commandExecution/requestApproval {\"threadId\":\"th\",\"command\":\"pwd\",\"itemId\":\"c2\"}\n"
           "await-response 7\nawait-response 8\n");
    auto tracker = add_session("term-1", "th");
    auto& server = make_server();
    ASSERT_TRUE(server.ensure_started(shell));
    // Both requests must have reached the client first, otherwise there would be nothing to
    // answer.
    ASSERT_TRUE(eventually([&] { return tracker->lines_copy().size() == 2; }));
    {
        std::lock_guard lock(tracker->mu);
        // The last field says whether the card offered a session-wide allow: not for 7, but for 8.
        tracker->asks = {{"7", "Bash", "c1", false}, {"8", "Bash", "c2", true}};
    }
    auto session = registry->get("term-1");
    // The answer is the same for both, yet 7 may not be widened: it is sent as a plain accept,
    // which covers that one command, while 8 gets acceptForSession.
    EXPECT_EQ(answer_permission(shell, server, "term-1", *session, "7", Decision::AllowForSession), true);
    EXPECT_EQ(answer_permission(shell, server, "term-1", *session, "8", Decision::AllowForSession), true);
    EXPECT_TRUE(eventually([&] { return recorded(R"({"id":7,"result":{"decision":"accept"}})"); }));
    EXPECT_TRUE(eventually([&] { return recorded(R"({"id":8,"result":{"decision":"acceptForSession"}})"); }));
    // Checked once both answers have landed, so a wider answer to 7 would have had its chance to
    // show.
    EXPECT_FALSE(recorded(R"({"id":7,"result":{"decision":"acceptForSession"}})"));
}

TEST_F(CodexTest, ApprovalsAreAnsweredWithTheIdsCodexGave) {
    // Covers the kinds of id and approval: a number, a string, a permissions request, and a last
    // one for a thread that no session owns.
    script("expect initialized\n"
           "request 7 item/commandExecution/requestApproval {\"threadId\":\"th\",\"command\":\"ls\",\"itemId\":\"c1\"}\n"
           "request \"abc\" item/fileChange/requestApproval {\"threadId\":\"th\"}\n"
           "request 9 item/permissions/requestApproval {\"threadId\":\"th\",\"permissions\":{\"network\":{\"x\":1}}}\n"
           "request 11 item/commandExecution/requestApproval {\"threadId\":\"nobody\"}\n"
           "await-response 11\n");
    auto tracker = add_session("term-1", "th");
    auto& server = make_server();
    ASSERT_TRUE(server.ensure_started(shell));
    // Three lines for four requests: the one for "nobody" makes no card and is declined by the
    // client itself, so Codex is not left waiting.
    ASSERT_TRUE(eventually([&] { return tracker->lines_copy().size() == 3; }));
    EXPECT_TRUE(eventually([&] { return recorded(R"({"id":11,"result":{"decision":"decline"}})"); }));
    const auto lines = tracker->lines_copy();
    EXPECT_EQ(lines[0],
              R"(stdout@3 {"request":{"decision_reason":null,"description":null,"input":{"command":"ls","cwd":null},"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"c1"},"request_id":"7","type":"control_request"})");
    // The card's id is the JSON text of Codex's id: 7 becomes "7", while "abc" keeps its quotes
    // inside the string. The answer can thus be sent back with the original type.
    EXPECT_NE(lines[1].find(R"("request_id":"\"abc\"")"), std::string::npos) << lines[1];
    {
        std::lock_guard lock(tracker->mu);
        tracker->asks = {{"7", "Bash", "c1"}, {R"("abc")", "Edit", std::nullopt}, {"9", "Permissions", std::nullopt}};
    }
    auto session = registry->get("term-1");
    EXPECT_TRUE(session->has_permissions("9"));
    EXPECT_EQ(answer_permission(shell, server, "term-1", *session, "7", Decision::Allow), true);
    EXPECT_EQ(answer_permission(shell, server, "term-1", *session, R"("abc")", Decision::Deny), true);
    EXPECT_EQ(answer_permission(shell, server, "term-1", *session, "9", Decision::Deny), true);
    // The first answer used up the request. A second click finds nothing pending and returns false
    // without sending.
    EXPECT_EQ(answer_permission(shell, server, "term-1", *session, "9", Decision::Deny), false);
    EXPECT_FALSE(session->has_permissions("9"));
    // The stand-in records each answer as it reads it: each is waited for, in whatever order it lands.
    EXPECT_TRUE(eventually([&] { return recorded(R"({"id":"abc","result":{"decision":"decline"}})"); }));
    EXPECT_TRUE(eventually([&] { return recorded(R"({"id":7,"result":{"decision":"accept"}})"); }));
    // Refusing permissions has no "decline": the reply grants an empty set, for this turn.
    EXPECT_TRUE(eventually([&] { return recorded(R"({"id":9,"result":{"permissions":{},"scope":"turn"}})"); }));
    // Everything went out in chat_event lines too, with the terminal's id.
    std::lock_guard lock(shell.mu);
    ASSERT_FALSE(shell.emitted.empty());
    EXPECT_EQ(shell.emitted[0].event, "chat_event");
    // The line is JSON carried as a string inside JSON, hence the escaped quotes. Position 0 makes
    // this a check of the beginning alone.
    EXPECT_EQ(shell.emitted[0].payload.rfind(R"({"term_id":"term-1","line":"{\"request\")", 0), 0u) << shell.emitted[0].payload;
}

TEST_F(CodexTest, TurnsAreMarkedAndTheirLinesDelivered) {
    auto tracker = add_session("term-1", "th");
    auto& server = make_server();
    auto session = registry->get("term-1");
    // The server was not started beforehand: sending input starts it, which is why the turn's id
    // is 2.
    ASSERT_TRUE(send_turn_input(shell, server, "term-1", *session, json::array({text_input("hi")}), "chat_send_user_text"));
    ASSERT_TRUE(eventually([&] { return tracker->lines_copy().size() == 2; }));
    EXPECT_TRUE(recorded(R"({"id":2,"method":"turn/start","params":{"input":[{"text":"hi","text_elements":[],"type":"text"}],"model":"gpt-test","threadId":"th"}})"));
    const auto lines = tracker->lines_copy();
    EXPECT_EQ(lines[0], R"(stdout@3 {"event":{"delta":{"text":"bonjour","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})");
    EXPECT_EQ(lines[1], R"(stdout@3 {"duration_ms":0,"is_error":false,"stop_reason":null,"subtype":"completed","total_cost_usd":0.0,"type":"result"})");
    // The start of the turn is marked once, and its completion clears the running turn, so the
    // next input will open a new one.
    EXPECT_EQ(tracker->edges_copy(), std::vector<std::string>{"turn_start"});
    EXPECT_EQ(session->running_turn_id(), std::nullopt);
}

TEST_F(CodexTest, InputDuringATurnSteersIt) {
    ::setenv("FAKE_CODEX_TURN", "hold", 1);
    add_session("term-1", "th");
    auto& server = make_server();
    auto session = registry->get("term-1");
    ASSERT_TRUE(send_turn_input(shell, server, "term-1", *session, json::array({text_input("one")}), "chat_send_user_text"));
    // The turn's id has to be known before the second input goes out: it decides between steering
    // and starting, and is what the steer must name.
    ASSERT_TRUE(eventually([&] { return session->running_turn_id() == "turn-1"; }));
    ASSERT_TRUE(send_turn_input(shell, server, "term-1", *session, json::array({text_input("two")}), "chat_send_user_text"));
    EXPECT_TRUE(recorded(
        R"({"id":3,"method":"turn/steer","params":{"expectedTurnId":"turn-1","input":[{"text":"two","text_elements":[],"type":"text"}],"threadId":"th"}})"));
    // Still the one turn: the second text joined it and did not open another.
    EXPECT_EQ(count_method("turn/start"), 1u);
    EXPECT_EQ(session->running_turn_id(), "turn-1");
}

TEST_F(CodexTest, ARefusedSteerBecomesExactlyOneNewTurn) {
    ::setenv("FAKE_CODEX_TURN", "hold", 1);
    ::setenv("FAKE_CODEX_STEER", "refuse", 1);
    add_session("term-1", "th");
    auto& server = make_server();
    auto session = registry->get("term-1");
    // An id the child does not know, as if the turn had ended unnoticed. The steer will be
    // refused.
    session->set_running_turn_id("turn-9");
    session->set_model("gpt-next"); // a switch made meanwhile serves the next turn
    ASSERT_TRUE(send_turn_input(shell, server, "term-1", *session, json::array({text_input("again")}), "chat_send_user_text"));
    EXPECT_EQ(count_method("turn/steer"), 1u);
    EXPECT_EQ(count_method("turn/start"), 1u);
    // Id 3 follows initialize and the refused steer. The user's text is carried over whole into
    // the new turn, so the refusal loses nothing.
    EXPECT_TRUE(recorded(R"({"id":3,"method":"turn/start","params":{"input":[{"text":"again","text_elements":[],"type":"text"}],"model":"gpt-next","threadId":"th"}})"));
    // The stale turn-9 must give way, or each later input would first try to steer a turn that is
    // gone.
    ASSERT_TRUE(eventually([&] { return session->running_turn_id() == "turn-1"; }));
}

TEST_F(CodexTest, ATurnOverloadedTwiceGoesThroughOnTheThird) {
    ::setenv("FAKE_CODEX_OVERLOAD", "2", 1);
    std::vector<std::chrono::milliseconds> waits;
    // Records the wait and returns at once, so the test takes no real time. Returning true lets
    // the retry go on.
    auto& server = make_server({.sleep = [&](std::stop_token, std::chrono::milliseconds d) {
        waits.push_back(d);
        return true;
    }});
    auto done = server.request_with_retry(shell, "turn/start", turn_start_params("th", json::array(), std::nullopt, std::nullopt));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(count_method("turn/start"), 3u);
    // Three attempts have two gaps between them.
    ASSERT_EQ(waits.size(), 2u);
}

TEST_F(CodexTest, OverloadIsRetriedAfterGrowingWaits) {
    std::vector<std::chrono::milliseconds> waits;
    // Fails twice with the overload code, then succeeds. The counter lives in the lambda itself.
    auto attempt = [n = 0](std::uint32_t) mutable -> RpcResult {
        if (n++ < 2) return std::unexpected(RpcError{-32001, "overloaded"});
        return json("ok");
    };
    auto sleep = [&](std::stop_token, std::chrono::milliseconds d) {
        waits.push_back(d);
        return true;
    };
    auto result = retry_on_overload(3, attempt, sleep, {});
    ASSERT_TRUE(result);
    ASSERT_EQ(waits.size(), 2u);
    // The base wait doubles, 200 then 400 ms, and up to a quarter is added on top: below 250 and
    // below 500.
    EXPECT_GE(waits[0], 200ms);
    EXPECT_LT(waits[0], 250ms);
    EXPECT_GE(waits[1], 400ms);
    EXPECT_LT(waits[1], 500ms);
    waits.clear();
    // Any other code is final: it comes back after one attempt, with no wait.
    auto other = retry_on_overload(3, [](std::uint32_t) -> RpcResult { return std::unexpected(RpcError{-32600, "bad"}); }, sleep, {});
    EXPECT_EQ(other.error().message, "bad");
    EXPECT_TRUE(waits.empty());
    // With no attempt allowed there is no result to return, so a fixed error takes its place.
    EXPECT_EQ(retry_on_overload(0, attempt, sleep, {}).error().message, "retry_on_overload: unreachable");
    // Two attempts mean one wait: the last failure is returned straight away, with its own code.
    auto exhausted = retry_on_overload(2, [](std::uint32_t) -> RpcResult { return std::unexpected(RpcError{-32001, "still"}); }, sleep, {});
    EXPECT_EQ(exhausted.error().code, -32001);
    EXPECT_EQ(waits.size(), 1u);
}

TEST_F(CodexTest, ACrashWithdrawsTheAsksAndResumesEveryThreadOnANewChild) {
    script("expect initialized\nspawn-grandchild exec sleep 600.4702\n");
    // "/" is never trusted: the new child reads the thread's configuration without its project layer.
    auto tracker = add_session("term-1", "th-1", "/");
    {
        std::lock_guard lock(tracker->mu);
        tracker->asks = {{"7", "Bash", "c1"}};
    }
    auto& server = make_server();
    ASSERT_TRUE(server.ensure_started(shell));
    registry->get("term-1")->set_running_turn_id("turn-4");
    // The grandchild must be seen alive before the kill, or its absence at the end would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return processes_with("sleep 600.4702").size() == 1; }, 5s));
    const pid_t first = runs()[0].pid;
    ::unsetenv("FAKE_CODEX_SCRIPT");
    const auto killed_at = std::chrono::steady_clock::now();
    // The child gets no chance to tidy up, so whatever is cleaned afterwards is the client's
    // doing.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return count_method("thread/resume") == 1; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 3s);
    ASSERT_EQ(runs().size(), 2u);
    // The configuration is matched exactly, while the request may carry either of two ids.
    const std::string params = R"("params":{"config":{"projects":{"/":{"trust_level":"untrusted"}}},"threadId":"th-1"}})";
    EXPECT_TRUE(recorded(R"({"id":1,"method":"thread/resume",)" + params) || recorded(R"({"id":2,"method":"thread/resume",)" + params));
    EXPECT_TRUE(eventually([&] { return tracker->edges_copy().size() == 3; }));
    // The order matters to the terminal: first the pending card goes, since no one can answer it
    // any more, then the turn ends, and last comes the word that the conversation is back.
    EXPECT_EQ(tracker->edges_copy(),
              (std::vector<std::string>{"withdrawn 7", "exit", "api_error moteur Codex relancé — conversation reprise"}));
    EXPECT_EQ(registry->get("term-1")->running_turn_id(), std::nullopt);
    // The old child's group is cleared even though the child died by itself. The new one had no
    // script, so it started no such process.
    EXPECT_TRUE(eventually([&] { return processes_with("sleep 600.4702").empty(); }, 5s));
    EXPECT_EQ(server.pid(), static_cast<std::uint32_t>(runs()[1].pid));
}

TEST_F(CodexTest, WithNoCodexLeftTheTerminalsAreToldTheEngineIsDown) {
    auto tracker = add_session("term-1", "th-1");
    AppServerTiming timing;
    // Three short waits, so that every attempt to come back has failed within the test's patience.
    timing.reconnect = {10ms, 10ms, 10ms};
    auto& server = make_server({.timing = timing});
    ASSERT_TRUE(server.ensure_started(shell));
    ::setenv("PATH", "/nonexistent", 1);
    ASSERT_EQ(::kill(runs()[0].pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return tracker->edges_copy().size() == 2; }));
    // The terminal learns of the exit first, and of the engine being down once the attempts are
    // used up.
    EXPECT_EQ(tracker->edges_copy(), (std::vector<std::string>{"exit", "api_error CODEX_ENGINE_DOWN: codex app-server did not come back up"}));
    // The program could not be found, so no attempt produced another child.
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(CodexTest, AfterTheExitKillNothingIsRestarted) {
    add_session("term-1", "th-1");
    AppServerTiming timing;
    timing.reconnect = {10ms, 10ms, 10ms};
    auto& server = make_server({.timing = timing});
    ASSERT_TRUE(server.ensure_started(shell));
    const pid_t pid = runs()[0].pid;
    // A deliberate stop, unlike a crash, must not set off the restart, even with a session
    // registered.
    server.kill_blocking();
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    // Far longer than the three 10 ms waits together, so a restart would have shown by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(server.pid(), std::nullopt);
}

TEST_F(CodexTest, ADeathWithoutSessionsRestartsNothingUntilAsked) {
    auto& server = make_server();
    ASSERT_TRUE(server.ensure_started(shell));
    ASSERT_EQ(::kill(runs()[0].pid, SIGKILL), 0);
    // Waits until the dead client has been dropped: asked too early, ensure_started could hand it
    // back.
    ASSERT_TRUE(eventually([&] { return !server.current_client(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs().size(), 1u);
    // Nothing was resumed because no session needed it, but the server can still be started on
    // request.
    EXPECT_TRUE(server.ensure_started(shell));
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(CodexTest, RoutedNotificationsReachTheirTerminalOrNothing) {
    // The first two notifications name no thread or an unknown one and must reach no terminal. Of
    // the two about rate limits, one lacks the rateLimits field. The rest is a turn started twice,
    // then failed for lack of sign-in.
    script("expect initialized\n"
           "notify item/agentMessage/delta {\"itemId\":\"m\",\"delta\":\"x\"}\n"
           "notify turn/completed {\"threadId\":\"nobody\",\"turn\":{\"status\":\"completed\"}}\n"
           "notify account/rateLimits/updated {\"rateLimits\":{}}\n"
           "notify account/rateLimits/updated {\"other\":1}\n"
           "notify turn/started {\"threadId\":\"th\",\"turn\":{\"id\":\"t1\"}}\n"
           "notify turn/started {\"threadId\":\"th\",\"turn\":{\"id\":\"t2\"}}\n"
           "notify turn/completed {\"threadId\":\"th\",\"turn\":{\"status\":\"failed\",\"error\":{\"message\":\"no\",\"codexErrorInfo\":\"unauthorized\"}}}\n");
    auto tracker = add_session("term-1", "th");
    auto& server = make_server();
    ASSERT_TRUE(server.ensure_started(shell));
    ASSERT_TRUE(eventually([&] { return tracker->lines_copy().size() == 1; }));
    EXPECT_EQ(tracker->lines_copy()[0], R"(stdout@3 {"error_code":"Unauthorized","is_error":true,"result":"no","type":"result"})");
    // Each start leaves its mark, even when a second comes without an end to the first. The failed
    // completion then clears the running turn.
    EXPECT_EQ(tracker->edges_copy(), (std::vector<std::string>{"turn_start", "turn_start"}));
    EXPECT_EQ(registry->get("term-1")->running_turn_id(), std::nullopt);
    // The failed sign-in read the account again, off the reader.
    EXPECT_TRUE(eventually([&] { return count_method("account/read") == 1; }));
    std::lock_guard lock(shell.mu);
    std::vector<std::string> quota;
    for (const auto& e : shell.emitted)
        if (e.event == "codex_quota_update") quota.push_back(e.payload);
    // An empty rateLimits still counts as an update, with its values null. The notification
    // without that field gives none.
    ASSERT_EQ(quota.size(), 1u);
    // The text is cut before fetched_ms, whose value changes from run to run.
    EXPECT_EQ(quota[0].substr(0, quota[0].find(",\"fetched_ms\"")), R"({"primary":null,"secondary":null,"plan_type":null,"reset_credits_available":null)");
    EXPECT_TRUE(std::filesystem::exists(root() / "usage-codex.json"));
}

TEST_F(CodexTest, RetiringASessionInterruptsItsTurnOnlyWhenTheServerRuns) {
    auto& server = make_server();
    // An unknown session gives back nothing and is not an error.
    EXPECT_EQ(retire_session(server, "nobody"), nullptr);
    auto tracker = add_session("term-1", "th");
    registry->get("term-1")->set_running_turn_id("turn-3");
    // The tracker is handed back to the caller, already asked to exit, and the session is out of
    // the registry.
    EXPECT_EQ(retire_session(server, "term-1"), tracker);
    EXPECT_EQ(tracker->edges_copy(), std::vector<std::string>{"request_exit"});
    EXPECT_FALSE(registry->contains("term-1"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(runs().empty()); // not started for an interrupt
    ASSERT_TRUE(server.ensure_started(shell));
    add_session("term-2", "th2");
    registry->get("term-2")->set_running_turn_id("turn-4");
    retire_session(server, "term-2");
    // The server runs now, so the turn left behind is stopped and does not go on working for
    // nobody.
    EXPECT_TRUE(eventually([&] { return recorded(R"({"id":2,"method":"turn/interrupt","params":{"threadId":"th2","turnId":"turn-4"}})"); }));
    // This session has no running turn, so there is nothing to interrupt and the count stays at
    // one.
    add_session("term-3", "th3");
    retire_session(server, "term-3");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_method("turn/interrupt"), 1u);
}

TEST_F(CodexTest, TheChildsErrorOutputIsLoggedMasked) {
    test_support::LogCapture logs;
    script("stderr using key sk-proj-AbCdEf0123456789AbCdEf0123456789xyz now\n");
    auto& server = make_server();
    ASSERT_TRUE(server.ensure_started(shell));
    ASSERT_TRUE(logs.wait_for("[Kestrune][codex][stderr]", std::chrono::seconds(5)));
    const auto line = logs.matching("[Kestrune][codex][stderr]")[0];
    // The words around the key remain, so the log stays useful. The check on the next line looks
    // for the middle of the key, where partial masking would leave it readable.
    EXPECT_NE(line.find("using key"), std::string::npos) << line;
    EXPECT_EQ(line.find("AbCdEf0123456789"), std::string::npos) << line;
}
