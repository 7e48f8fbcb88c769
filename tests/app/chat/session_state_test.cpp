// The session state tracker: edges applied and emitted, and the stream-json lines it reads.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "base/project_trust.hpp"
#include "chat/session_state.hpp"
#include "chat/window_memo.hpp"
#include "common/clock.hpp"

namespace {

namespace ss = app::session_state;
// Events keep the key order they were written in.
using Json = nlohmann::ordered_json;

// The fixture wires a tracker to an emitter and a fake shell, and gives it a clock that moves when
// a test moves it. Tests feed edges and output lines for the terminal "t", then check the two
// places where the result shows: the JSON events that reached the shell, and the state read
// through inner(). With time under the test's hand, limits can be checked to the millisecond.
class TrackerTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        // The base goes first because make() reads dir_, which comes from it.
        HomeTest::SetUp();
        emitter_ = std::make_shared<ss::Emitter>(shell_);
        tracker_ = make();
    }
    void TearDown() override {
        // The emitter is closed while the shell it was given and the home folder are still there.
        emitter_->close();
        HomeTest::TearDown();
    }
    // Trackers made here share the fixture's emitter, shell and clock, so a second one acts as
    // another terminal of the same app. An agent id makes it an agent's terminal.
    std::shared_ptr<ss::Tracker> make(std::optional<std::string> agent = {}) {
        return std::make_shared<ss::Tracker>(emitter_, ss::Tracker::Options{.agent_id = agent, .cwd = dir_, .clock = &clock_});
    }
    // Every event emitted so far, of one name.
    std::vector<Json> events(std::string_view name = "session_state") {
        // The flush brings queued events to the shell, so that a test sees what it has just
        // caused. It comes before the lock, so this thread does not hold the list's mutex while it
        // waits for the emitter.
        emitter_->flush();
        std::lock_guard lock(shell_.mu);
        std::vector<Json> out;
        for (const auto& e : shell_.emitted)
            if (e.event == name) out.push_back(Json::parse(e.payload));
        return out;
    }
    // Lists the edge kinds in the order they were emitted. Events of other names, such as
    // quota_update and session_tasks, are left out, so back() is the last edge even when a line
    // also sent one of those.
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e["edge"]["kind"]);
        return out;
    }
    // A default Spawned is a fresh start, not a resume: it begins a new child generation and a new
    // conversation. Tests that must keep the conversation emit Spawned with resume set instead.
    void spawn() { tracker_->emit_for("t", ss::edge::Spawned{}); }
    // The generation is read at the time of the call, so the line counts as the current child's. A
    // test that wants a stale line calls on_line itself with an older number.
    void line(std::string_view l, std::string_view stream = "stdout") { tracker_->on_line("t", stream, l, tracker_->generation()); }
    void user_turn() { tracker_->emit_for("t", ss::edge::TurnStart{ss::TurnSource::user}); }

    // The shell and the clock are declared before the emitter and the tracker that refer to them.
    // Members are destroyed in reverse order, so both outlive their users.
    app_test::FakeShell shell_;
    common::ManualClock clock_;
    std::shared_ptr<ss::Emitter> emitter_;
    std::shared_ptr<ss::Tracker> tracker_;
};

// A successful end of turn that names no session and carries neither usage nor modelUsage. A test
// that ends a turn with it knows that any token count or final text in the events came from
// earlier lines.
constexpr std::string_view RESULT_OK =
    R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1200,"num_turns":1,"total_cost_usd":0.25,)"
    R"("stop_reason":"end_turn","permission_denials":[]})";

// The reader acts on what the tracker found in the line: the session id it names, the control
// request it answers, the end of the turn; an older child's line is still told, and changes nothing.
TEST_F(TrackerTest, ALineTellsItsReaderWhatTheTrackerFoundInIt) {
    spawn();
    struct Case {
        std::string_view stream, line;
        // False sends the line with an older child's generation: the facts must still be filled
        // in, but no event may follow.
        bool current;
        std::optional<std::string> session_id, answered;
        bool turn_ended;
    };
    const std::vector<Case> cases{
        {"stdout", R"({"type":"system","subtype":"init","session_id":"s-1","model":"opus"})", true, "s-1", std::nullopt, false},
        {"stdout", R"({"type":"control_response","response":{"request_id":"kestrune-interrupt-1","subtype":"success"}})", true, std::nullopt,
         "kestrune-interrupt-1", false},
        {"stdout", R"({"type":"result","subtype":"success","is_error":false,"session_id":"s-1"})", false, "s-1", std::nullopt, true},
        {"stdout", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x","content":"\"type\":\"result\""}]}})",
         true, std::nullopt, std::nullopt, false},
        // An engine's line puts its keys in another order: its own type is read, never a nested one.
        {"stdout", R"({"message":{"content":[],"type":"result"},"type":"user"})", true, std::nullopt, std::nullopt, false},
        {"stdout", R"({"is_error":false,"session_id":"s-1","subtype":"completed","type":"result"})", true, "s-1", std::nullopt, true},
        {"stderr", R"({"type":"result","session_id":"s-1"})", true, std::nullopt, std::nullopt, false},
        // A tool's input or result that names another session is not the line's own.
        {"stdout",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu-1","name":"mcp__kestrune__read_session",)"
         R"("input":{"session_id":"s-other"}}]},"parent_tool_use_id":null,"session_id":"s-1"})",
         true, "s-1", std::nullopt, false},
        {"stdout", R"({"type":"user","message":{"content":[]},"tool_use_result":{"session_id":"s-other"}})", true, std::nullopt,
         std::nullopt, false},
        {"stdout", R"({"type":"system","subtype":"status","session_id":""})", true, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto before = events().size();
        // One below the current generation stands for the child that ran before this one.
        const auto facts = tracker_->on_line("t", c.stream, c.line, c.current ? tracker_->generation() : tracker_->generation() - 1);
        EXPECT_EQ(facts.session_id, c.session_id) << c.line;
        EXPECT_EQ(facts.answered, c.answered) << c.line;
        EXPECT_EQ(facts.turn_ended, c.turn_ended) << c.line;
        if (!c.current) {
            EXPECT_EQ(events().size(), before) << c.line;
        }
    }
    // Neither "s-other", nested in a tool's input or result, nor the empty id took the place of
    // the session that the init line named.
    EXPECT_EQ(tracker_->inner().session_id, "s-1");
}

TEST_F(TrackerTest, EventsCarryTheirRecordWithNullsKept) {
    spawn();
    // No turn is open here, yet the abort still emits a turn_end; was_in_flight is false to tell
    // it from the end of a real turn.
    tracker_->turn_abort("t", "interrupted");
    const auto all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["term_seq"], 1);
    // One emitter numbers the events it sends one after the other, so two events in a row differ
    // by exactly 1.
    EXPECT_EQ(all[1]["seq"], all[0]["seq"].get<std::uint64_t>() + 1);
    // The text is compared rather than the parsed value, which pins the key order and shows that
    // an unknown model or effort is written as null instead of being left out.
    EXPECT_EQ(all[0]["edge"].dump(), R"({"kind":"spawned","resume":false,"reuse":false,"skip_permissions":false,"model":null,"effort":null})");
    EXPECT_EQ(all[1]["edge"].dump(),
              R"({"kind":"turn_end","was_in_flight":false,"ok":false,"subtype":"interrupted","duration_ms":0,"cost_usd":0.0,)"
              R"("num_turns":0,"stop_reason":null,"permission_denials":[],"final_text_tail":null,"transcript_bytes":null})");
    // Key order of the event itself.
    std::vector<std::string> keys;
    for (auto& [k, v] : all[1].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"term_id", "seq", "term_seq", "at_ms", "provider", "origin", "session_id",
                                              "conversation", "turn", "agent_id", "org_project", "edge"}));
}

// A shell whose first emit fails.
class FlakyShell final : public app_test::FakeShell {
public:
    // The first call reports an error and records nothing; later calls go through to the recording
    // fake. The emitted list therefore holds just what got past the failure.
    std::expected<void, std::string> emit(std::string_view event, std::string_view to, std::string payload) override {
        if (!failed_) {
            failed_ = true;
            return std::unexpected(std::string("no window"));
        }
        return FakeShell::emit(event, to, std::move(payload));
    }

private:
    // Set by the first call and not cleared again, so a single emit fails in the life of the
    // shell.
    bool failed_ = false;
};

TEST(Emitter, EventsKeepFlowingAfterAFailedEmit) {
    FlakyShell shell;
    auto emitter = std::make_shared<ss::Emitter>(shell);
    ss::Tracker tracker(emitter, {});
    tracker.emit_for("f", ss::edge::Spawned{});
    tracker.emit_for("f", ss::edge::Killed{});
    emitter->flush();
    std::lock_guard lock(shell.mu);
    // Two edges were emitted and one arrived: the event that failed is dropped, not tried again,
    // and the next one is still delivered.
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_NE(shell.emitted[0].payload.find(R"("kind":"killed")"), std::string::npos);
    emitter->close();
}

TEST_F(TrackerTest, EachTerminalCountsItsOwnEvents) {
    // Both trackers use the same emitter. seq is shared between them and keeps rising, while
    // term_seq belongs to one tracker: the three events below carry term_seq 1, 1 and 2.
    auto other = make("agent-7");
    spawn();
    other->emit_for("u", ss::edge::Spawned{});
    spawn();
    const auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["term_seq"], 1);
    // The agent id given to make() is what turns the origin into "org"; a tracker without one
    // reports "user".
    EXPECT_EQ(all[1]["origin"], "org");
    EXPECT_EQ(all[1]["agent_id"], "agent-7");
    EXPECT_EQ(all[2]["term_seq"], 2);
    EXPECT_LT(all[0]["seq"].get<std::uint64_t>(), all[1]["seq"].get<std::uint64_t>());
    EXPECT_LT(all[1]["seq"].get<std::uint64_t>(), all[2]["seq"].get<std::uint64_t>());
}

TEST_F(TrackerTest, AStartWithinNinetySecondsOfOutputMergesIntoTheOpenTurn) {
    spawn();
    user_turn();
    const auto first = tracker_->inner().turn_id;
    // No output line is read in this test, so the clock alone makes the gap. One millisecond short
    // of 90 seconds, the second start joins the open turn: it keeps the turn's id but moves its
    // start time to now.
    clock_.advance_ms(89'999);
    user_turn();
    EXPECT_EQ(tracker_->inner().turn_id, first);
    EXPECT_EQ(tracker_->inner().turn_started_ms, clock_.now_ms());
    // Exactly 90,000 ms is already too long: the limit itself opens a new turn.
    clock_.advance_ms(90'000);
    user_turn();
    EXPECT_NE(tracker_->inner().turn_id, first);
    EXPECT_EQ(tracker_->inner().pending_result_turn, first); // its result may still come
}

TEST_F(TrackerTest, TheLateResultOfAStoppedTurnBelongsToIt) {
    spawn();
    user_turn();
    const auto stopped = tracker_->inner().turn_id;
    // Stopping is what keeps the next start from merging. Only 100 ms go by, far below the 90
    // seconds, and without this edge the second start would join the first turn.
    tracker_->emit_for("t", ss::edge::Stopping{});
    clock_.advance_ms(100);
    user_turn();
    const auto fresh = tracker_->inner().turn_id;
    ASSERT_NE(fresh, stopped);
    line(RESULT_OK);
    const auto last = events().back();
    EXPECT_EQ(last["edge"]["kind"], "turn_end");
    // The result line names no turn. The tracker gives it to the stopped turn that still awaits
    // one, so the new turn is not closed by an answer that is not its own.
    EXPECT_EQ(last["turn"], stopped);
    EXPECT_TRUE(tracker_->inner().turn_open); // the new turn goes on
    EXPECT_EQ(tracker_->inner().turn_id, fresh);
}

TEST_F(TrackerTest, LinesOfAnOlderChildChangeNothing) {
    spawn();
    // Taken before the second spawn, which raises the generation and makes this number stale.
    const auto old = tracker_->generation();
    spawn();
    const auto before = events().size();
    tracker_->on_line("t", "stdout", R"({"type":"system","subtype":"init","session_id":"s-old","model":"opus"})", old);
    tracker_->on_line("t", "stdout", R"({"type":"stream_event","event":{"type":"message_start"},"parent_tool_use_id":null})", old);
    // From the current child, the first of these lines would name the session and the second would
    // open a turn. Late output of a replaced child must do neither, or it would overwrite the
    // state of its successor.
    EXPECT_EQ(events().size(), before);
    EXPECT_EQ(tracker_->inner().session_id, std::nullopt);
    EXPECT_FALSE(tracker_->inner().turn_open);
}

TEST_F(TrackerTest, TheCliOpensItsOwnTurnWithMessageStart) {
    spawn();
    // A parent_tool_use_id that is set marks a message made inside a tool call, so it does not
    // open a turn of the main conversation. The same line with null does.
    line(R"({"type":"stream_event","event":{"type":"message_start","message":{}},"parent_tool_use_id":"toolu_1"})");
    EXPECT_FALSE(tracker_->inner().turn_open); // a sub-agent's message
    line(R"({"type":"stream_event","event":{"type":"message_start","message":{}},"parent_tool_use_id":null})");
    const auto all = events();
    ASSERT_EQ(all.back()["edge"]["kind"], "turn_start");
    // No user start came before it, so the turn is put down to a tool result rather than to the
    // user.
    EXPECT_EQ(all.back()["edge"]["source"], "tool_result");
    EXPECT_TRUE(tracker_->inner().turn_open);
}

TEST_F(TrackerTest, UsageIsPacedAndTheResultFlushesTheLastValue) {
    spawn();
    user_turn();
    // The context size is the sum of the three input counts: 5 + 100 + 10 gives 115, and 7 + 100 +
    // 10 gives 117.
    auto usage = [](int input) {
        return R"({"type":"assistant","message":{"model":"claude-opus-4","content":[],"usage":{"input_tokens":)" +
               std::to_string(input) + R"(,"cache_read_input_tokens":100,"cache_creation_input_tokens":10}},"parent_tool_use_id":null})";
    };
    line(usage(5));
    clock_.advance_ms(200);
    line(usage(7));
    // A sub-agent's usage does not count.
    line(R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":9999,"cache_read_input_tokens":1}},"parent_tool_use_id":"toolu_9"})");
    // This result has no usage of its own, so 117 can only come from the last assistant line.
    // Whatever was held back in the 200 ms since the first value must go out by now.
    line(RESULT_OK);
    std::vector<std::uint64_t> seen;
    for (const auto& e : events())
        if (e["edge"]["kind"] == "usage") seen.push_back(e["edge"]["context_tokens"]);
    // Each value appears once: the result does not repeat one already sent, and the sub-agent's
    // line, which would add up to 10000, is absent.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{115, 117}));
}

TEST_F(TrackerTest, ACumulativeResultIsNeverTheNumerator) {
    spawn();
    user_turn();
    // With num_turns at 3 the usage adds up several calls and says nothing about how full the
    // context is now, so the numerator stays empty. With num_turns at 1, further down, the same
    // counts are taken: 50 + 50 = 100.
    line(R"({"type":"result","subtype":"success","num_turns":3,"usage":{"input_tokens":50,"cache_read_input_tokens":50}})");
    EXPECT_EQ(tracker_->inner().numerator, std::nullopt);
    user_turn();
    line(R"({"type":"result","subtype":"success","num_turns":1,"usage":{"input_tokens":50,"cache_read_input_tokens":50}})");
    EXPECT_EQ(tracker_->inner().numerator, 100u);
}

TEST_F(TrackerTest, TheWindowComesFromModelUsage) {
    struct Case {
        std::optional<std::string> model;
        std::string model_usage;
        std::optional<std::uint64_t> window;
    };
    // A known model picks its own entry, whatever the letter case, so the first case takes 1000000
    // and not haiku's 200000. With no known model, a window is taken when the entries agree and
    // left empty when they differ. In the last case the line gives no window, so 500000 comes from
    // what the app knows of the model.
    const std::vector<Case> cases{
        {"claude-opus-4", R"({"Claude-Opus-4":{"contextWindow":1000000},"haiku":{"contextWindow":200000}})", 1000000},
        {std::nullopt, R"({"a":{"contextWindow":200000},"b":{"contextWindow":200000}})", 200000},
        {std::nullopt, R"({"a":{"contextWindow":200000},"b":{"contextWindow":1000000}})", std::nullopt},
        {"grok-4", R"({"grok-4":{}})", 500000},
    };
    for (const auto& c : cases) {
        // A new tracker for each case, so that a model or window learned in one does not answer
        // for the next.
        tracker_ = make();
        spawn();
        // Without an init line the tracker has no model name, which is what the cases with an
        // empty model need.
        if (c.model) line(R"({"type":"system","subtype":"init","session_id":"s","model":")" + *c.model + "\"}");
        user_turn();
        line(R"({"type":"result","subtype":"success","num_turns":1,"modelUsage":)" + c.model_usage + "}");
        EXPECT_EQ(tracker_->inner().context_window, c.window) << c.model_usage;
    }
}

TEST_F(TrackerTest, ALearnedWindowIsRememberedAndSeedsTheNextTerminal) {
    spawn();
    line(R"({"type":"system","subtype":"init","session_id":"s-memo","model":"opus"})");
    user_turn();
    line(R"({"type":"result","subtype":"success","num_turns":1,"modelUsage":{"opus":{"contextWindow":1000000}}})");
    // The window is kept under the session id, outside the tracker, so it outlives the terminal
    // that learned it.
    EXPECT_EQ(app::window_memo::recall("s-memo"), 1000000u);
    auto next = make();
    // The new tracker has read no line. Naming the session is enough to bring back its window, so
    // the context can be measured before the first result.
    next->set_session_id("s-memo");
    EXPECT_EQ(next->inner().context_window, 1000000u);
}

TEST_F(TrackerTest, AModelChangeKeepsTheWindowOnlyForTheSameModel) {
    spawn();
    line(R"({"type":"system","subtype":"init","session_id":"s","model":"opus"})");
    user_turn();
    line(R"({"type":"result","subtype":"success","num_turns":1,"modelUsage":{"opus":{"contextWindow":200000}}})");
    // "opus" and "claude-opus-4-5" count as the same model, so the learned window still holds
    // after the resume.
    tracker_->emit_for("t", ss::edge::Spawned{.resume = true, .model = "claude-opus-4-5"});
    EXPECT_EQ(tracker_->inner().context_window, 200000u);
    // The [1m] suffix makes it another model. The old 200000 would be wrong for it, so the window
    // is emptied rather than carried over.
    tracker_->emit_for("t", ss::edge::Spawned{.resume = true, .model = "claude-opus-4-5[1m]"});
    EXPECT_EQ(tracker_->inner().context_window, std::nullopt);
}

TEST(SameModel, NamesAndAliases) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    // A short alias matches a full name of its family from either side, and spaces and letter case
    // are ignored. The [1m] suffix must be on both names or on neither. "claude-opus" is no alias,
    // and being the beginning of "claude-opus-4" does not make it the same model.
    for (const auto& c : std::vector<Case>{{"opus", "claude-opus-4-5", true},
                                           {" Opus ", "opus", true},
                                           {"claude-opus-4-5", "opus", true},
                                           {"sonnet", "claude-opus-4-5", false},
                                           {"opus[1m]", "claude-opus-4-5[1m]", true},
                                           {"opus", "opus[1m]", false},
                                           {"claude-opus", "claude-opus-4", false},
                                           {"", "opus", false}})
        EXPECT_EQ(ss::same_model(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(LineHelpers, TypeNumbersAndClips) {
    EXPECT_TRUE(ss::is_type(R"({"type":"result","x":1})", "result"));
    // A nested type must not count. If it did, a user message that quotes a result would end the
    // turn.
    EXPECT_FALSE(ss::is_type(R"({"type":"user","message":{"type":"result"}})", "result"));
    EXPECT_TRUE(ss::is_type(R"({"uuid":"x","type":"result"})", "result"));
    EXPECT_FALSE(ss::is_type(R"({"uuid":"x","message":{"type":"result"},"type":"user"})", "result"));
    // The key is passed with its quotes, which keeps it from matching inside a longer key, and a
    // space after the colon is accepted.
    EXPECT_EQ(ss::extract_u64(R"({"a":1,"output_tokens": 42})", R"("output_tokens")"), 42u);
    // A number too large for 64 bits gives 0, as does a value that is not a number: neither wraps
    // around nor throws.
    EXPECT_EQ(ss::extract_u64(R"({"output_tokens":99999999999999999999999})", R"("output_tokens")"), 0u);
    EXPECT_EQ(ss::extract_u64(R"({"output_tokens":"x"})", R"("output_tokens")"), 0u);
    // Runs of spaces, tabs and line breaks become one space, and both ends are trimmed.
    EXPECT_EQ(ss::clip("  a \n\t b  c ", 240), "a b c");
    // The limit counts characters, not bytes: "é" takes two bytes in UTF-8, and three of them are
    // kept whole. The ellipsis comes on top of the limit.
    EXPECT_EQ(ss::clip("ééééé", 3), "ééé…");
    // A key counts only when its value is a string, so the number under "command" is passed over.
    // "pattern" is then chosen before "url".
    EXPECT_EQ(ss::digest(nlohmann::json::parse(R"({"pattern":"*.rs","command":7,"url":"u"})")), "*.rs");
    EXPECT_EQ(ss::digest(nlohmann::json::parse(R"({"x":1})")), std::nullopt);
    // A sub-task's folder decides whose settings it runs with: the card names it.
    EXPECT_EQ(ss::digest(nlohmann::json::parse(R"({"prompt":"go","cwd":"/home/o/other"})")), "go\ncwd: /home/o/other");
    // With nothing else to show, the folder stands alone, with no empty line before it.
    EXPECT_EQ(ss::digest(nlohmann::json::parse(R"({"cwd":"/x"})")), "cwd: /x");
}

TEST_F(TrackerTest, AHeartbeatNeverMakesASilentSessionLookActive) {
    spawn();
    user_turn();
    const auto output = tracker_->inner().last_output_ms;
    // One millisecond before the 5 second pace the tick emits nothing, so the last edge is still
    // the turn's start. The next millisecond reaches the pace.
    clock_.advance_ms(4999);
    tracker_->tick_heartbeat("t");
    EXPECT_EQ(kinds().back(), "turn_start");
    clock_.advance_ms(1);
    tracker_->tick_heartbeat("t");
    EXPECT_EQ(kinds().back(), "heartbeat");
    // A heartbeat is the app's own sign of life, not the child's. If it moved this time, a silent
    // turn would be kept in flight by its own heartbeats.
    EXPECT_EQ(tracker_->inner().last_output_ms, output);
    clock_.advance_ms(90'000);
    // The silence is now 95,000 ms, counted from the start of the turn and not from the heartbeat.
    EXPECT_FALSE(tracker_->inner().turn_in_flight(clock_.now_ms()));
}

TEST_F(TrackerTest, PermissionsAreListedOnceAndRestoredOnce) {
    spawn();
    user_turn();
    const std::string ask =
        R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu1",)"
        R"("input":{"command":"ls   -la"},"description":"  list  "}})";
    line(ask);
    // The same request id comes twice, as when a line is repeated; the pending list must still
    // hold it once.
    line(ask);
    EXPECT_EQ(kinds().back(), "permission_asked");
    // The spaces inside the command are kept, unlike in clipped text: the card must show the
    // command exactly as it would run.
    EXPECT_EQ(events().back()["edge"]["input_digest"], "ls   -la");
    EXPECT_EQ(tracker_->pending_permission_request_ids(), std::vector<std::string>{"r1"});
    auto taken = tracker_->take_permission("r1");
    ASSERT_TRUE(taken);
    // Restoring puts back an ask that was taken but not settled. The second call finds r1 already
    // listed and adds nothing, so the owner is not shown the same question twice.
    tracker_->restore_permission(*taken);
    tracker_->restore_permission(*taken);
    EXPECT_EQ(tracker_->pending_permission_request_ids(), std::vector<std::string>{"r1"});
    line(R"({"type":"control_cancel_request","request_id":"r1"})");
    // The cancel line carries only the request id. The tool_use_id in the event comes from the ask
    // the tracker remembered.
    EXPECT_EQ(events().back()["edge"].dump(), R"({"kind":"permission_resolved","request_id":"r1","tool_use_id":"tu1","outcome":"withdrawn"})");
}

// Where every command of the chat asks (a link leads out of its folder), the app answers a plain
// read that stays home itself; a card names the path or the link that decided, and a command the
// owner allowed for the session runs again unasked. Where claude asked by itself, only the reason
// is the app's.
TEST_F(TrackerTest, ABashAskIsJudgedByWhatItReaches) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "outside");
    test_support::spit(dir_ / "outside" / "secret", "KEY=1\n");
    fs::create_directories(dir_ / "repo");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "repo" / ".venv");
    // The expectations below rest on the link out of the repo being known, so the test waits up to
    // 30 seconds for it to be found and stops here if it is not.
    ASSERT_TRUE(app::project_trust::links_out_found(dir_ / "repo", std::chrono::seconds(30)));
    const auto ask = [](std::string_view id, std::string_view command) {
        return nlohmann::json{{"type", "control_request"}, {"request_id", id},
                              {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", command}}}}}}.dump();
    };
    // Both passes send the same commands. What changes with judging is that the plain "ls -la" is
    // answered by the app itself, and that "npm test" is given a reason.
    for (const bool judged : {true, false}) {
        SCOPED_TRACE(judged);
        // A new tracker for each pass: what the first one allowed for the session must not carry
        // over, since the second pass expects "npm test" to be asked again as r3.
        tracker_ = std::make_shared<ss::Tracker>(emitter_, ss::Tracker::Options{.cwd = dir_ / "repo", .clock = &clock_});
        tracker_->judge_commands(judged);
        spawn();
        user_turn();
        // Returns the request ids that the app answered by itself on this line; an empty list
        // means the ask went to the owner.
        const auto on = [&](std::string_view id, std::string_view command) {
            return tracker_->on_line("t", "stdout", ask(id, command), tracker_->generation()).allowed_at_once;
        };
        const std::vector<std::string> none, r1{"r1"}, r4{"r4"};
        EXPECT_EQ(on("r1", "ls -la"), judged ? r1 : none);
        // An ask that was answered at once must not stay in the pending list, where it would wait
        // for an answer nobody owes.
        EXPECT_EQ(tracker_->pending_permission_request_ids(), judged ? none : r1);
        // The path is followed as the system would follow it. ".venv" leads to "outside", ".."
        // then goes to the parent of "outside" and not back to the repo, so the file reached is
        // dir_/outside/secret. Shortening the text alone would give repo/outside/secret, a path
        // that looks as if it stayed home.
        EXPECT_EQ(on("r2", "cat .venv/../outside/secret"), none);
        const auto reached = events().back()["edge"];
        EXPECT_EQ(reached["request_id"], "r2");
        EXPECT_NE(reached["decision_reason"].get<std::string>().find((dir_ / "outside" / "secret").native()), std::string::npos) << reached;
        // A command that reaches outside the folder is asked each time: the card offers no "Always
        // allow".
        EXPECT_EQ(reached["always_offered"], false);
        EXPECT_EQ(on("r3", "npm test"), none);
        EXPECT_EQ(events().back()["edge"]["decision_reason"].is_string(), judged) << events().back();
        auto taken = tracker_->take_permission("r3");
        // The session key travels with the taken ask. Without it there would be nothing to hand to
        // allow_for_session.
        ASSERT_TRUE(taken && taken->session_key);
        tracker_->allow_for_session(*taken->session_key);
        // The same command under a new request id passes with no card, in both passes: the
        // session's permission does not depend on judging.
        EXPECT_EQ(on("r4", "npm test"), r4);
        // The command names no outside path, but grep -R follows the links it meets, so searching
        // "." goes through ".venv". The reason must name that link.
        EXPECT_EQ(on("r5", "grep -R KEY ."), none);
        EXPECT_NE(events().back()["edge"]["decision_reason"].get<std::string>().find(".venv"), std::string::npos);
    }
}

// The ask shows what Allow lets run, whole: a tail past any width, the folder it runs in, and a
// mark that would reorder the text named rather than obeyed.
TEST_F(TrackerTest, APermissionShowsTheWholeInputThatDecidesWhatRuns) {
    spawn();
    user_turn();
    // The part that matters sits after more than 300 characters, where a shortened card would hide
    // it.
    const std::string command = "echo " + std::string(300, 'a') + " ; touch X";
    const nlohmann::json ask = {{"type", "control_request"},
                                {"request_id", "r2"},
                                {"request",
                                 {{"subtype", "can_use_tool"},
                                  {"tool_name", "Bash"},
                                  {"tool_use_id", "tu2"},
                                  {"input", {{"command", command + "\u202e\nrm -rf y"}, {"cwd", "/srv/other"}}}}}};
    line(ask.dump());
    // U+202E makes the text after it display from right to left, which could disguise the command.
    // It is written out as a visible name, while the real line break is kept and the folder is
    // added as a last line.
    EXPECT_EQ(events().back()["edge"]["input_digest"], command + "⟨U+202E⟩\nrm -rf y\ncwd: /srv/other");
}

// A card shows what Allow decides: Claude Code's own tools by the keys that decide what they run,
// any other tool by every argument it is given, whole. A tool that acts in the owner's name is not
// offered "Always allow" in a folder the owner has not trusted, and a decision it takes in the
// owner's name shows the item it decides, as the daemons hold it, and the answer.
TEST_F(TrackerTest, APermissionCardShowsEveryArgumentOfAToolItDoesNotKnowAndWhatADecisionDecides) {
    const std::string long_text = std::string(300, 'x') + "\u202e then the rest";
    const std::string shown_long = std::string(300, 'x') + "⟨U+202E⟩ then the rest";
    // The card shows agent_name, kind, masked and summary. The item's id, its expiry and its own
    // always_offered flag are left out of the text.
    const Json approval = {{"agent_name", "Bob"}, {"always_offered", true}, {"expires_ms", 99}, {"id", "ap:local:a1"},
                           {"kind", "approval"}, {"masked", false}, {"summary", "sudo reboot"}};
    // The hook has three answers, each with its own wording on the card: the item itself, an error
    // when the machine could not be asked, and nothing when no daemon holds the item. An error
    // must not read as "gone".
    ss::on_owner_decision([&](std::string_view id) -> ss::PendingItem {
        if (id == "ap:local:a1") return approval;
        if (id == "ap:vps:down") return std::unexpected(common::Error::upstream("dudove répond 502 : injoignable"));
        return std::nullopt;
    });
    struct Case {
        std::string tool;
        Json input;
        std::optional<std::string> digest;
        bool always_offered;
    };
    // Bash shows its command and leaves the description out, while tools the app does not know
    // show each argument, nested values as compact JSON. No argument at all gives null, not an
    // empty text. "Always allow" is withheld from the delete and the decisions, but not from
    // sending a message.
    const std::vector<Case> cases{
        {"Bash", {{"command", "ls"}, {"description", "list"}}, "ls", true},
        {"mcp__kestrune__agents_send", {{"agent", "bob"}, {"machine", "vps1"}, {"text", long_text}},
         "agent: bob\nmachine: vps1\ntext: " + shown_long, true},
        {"mcp__kestrune__agents_agent_delete", {{"agent", "bob"}, {"machine", "local"}}, "agent: bob\nmachine: local", false},
        {"mcp__other__fetch", {{"opts", {{"depth", 2}}}, {"url", "https://example.org/x"}},
         "opts: {\"depth\":2}\nurl: https://example.org/x", true},
        {"mcp__other__ping", Json::object(), std::nullopt, true},
        {"mcp__kestrune__agents_decide", {{"accept", true}, {"id", "ap:local:a1"}},
         "accept: true\nid: ap:local:a1\n\nIt decides:\nagent_name: Bob\nkind: approval\nmasked: false\nsummary: sudo reboot\nAnswer: accept", false},
        {"mcp__kestrune__agents_decide", {{"accept", true}, {"always", true}, {"id", "ap:local:gone"}},
         "accept: true\nalways: true\nid: ap:local:gone\n\nNo daemon holds the item it decides now.\nAnswer: accept, and always allow", false},
        {"mcp__kestrune__agents_decide", {{"accept", false}, {"id", "ap:vps:down"}},
         "accept: false\nid: ap:vps:down\n\nThe item it decides could not be read: dudove répond 502 : injoignable\nAnswer: refuse", false},
    };
    spawn();
    user_turn();
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs its own request id: an id already pending is listed once, and a repeated
        // one would not show the new card.
        const std::string id = "r" + std::to_string(++n);
        line(Json{{"type", "control_request"},
                  {"request_id", id},
                  {"request", {{"subtype", "can_use_tool"}, {"tool_name", c.tool}, {"input", c.input}}}}
                 .dump());
        const Json edge = events().back()["edge"];
        EXPECT_EQ(edge["input_digest"], c.digest ? Json(*c.digest) : Json()) << c.tool;
        EXPECT_EQ(edge["always_offered"], c.always_offered) << c.tool;
    }
    // The hook is shared by the whole process and refers to a local of this test, so it is removed
    // before that local goes away.
    ss::on_owner_decision({});

    // Where the owner trusts the folder, the owner's tools may be let through for the session.
    const auto trusted = dir_ / "trusted";
    std::filesystem::create_directories(trusted);
    // Trust belongs to the folder. The tool is the delete that was refused "Always allow" above,
    // so the changed answer comes from the trusted working folder.
    ASSERT_TRUE(app::project_trust::set_trusted(trusted, true).has_value());
    tracker_ = std::make_shared<ss::Tracker>(emitter_, ss::Tracker::Options{.cwd = trusted, .clock = &clock_});
    spawn();
    user_turn();
    line(R"({"type":"control_request","request_id":"t1","request":{"subtype":"can_use_tool","tool_name":"mcp__kestrune__agents_agent_delete","input":{"agent":"bob"}}})");
    EXPECT_EQ(events().back()["edge"]["always_offered"], true);
    // The pending entry carries the same flag as the event, so a card rebuilt from the state
    // offers the same choices.
    EXPECT_EQ(tracker_->inner().pending_permissions.back().always_offered, true);
}

TEST_F(TrackerTest, ANewSessionIdStartsANewConversation) {
    spawn();
    line(R"({"type":"system","subtype":"init","session_id":"s1"})");
    const auto conv = tracker_->inner().conversation;
    // The same id again, as a repeated init line gives, must not split one conversation in two.
    line(R"({"type":"system","subtype":"init","session_id":"s1"})");
    EXPECT_EQ(tracker_->inner().conversation, conv);
    line(R"({"type":"system","subtype":"init","session_id":"s2"})");
    EXPECT_NE(tracker_->inner().conversation, conv);
    // A resumed child keeps it; a fresh one does not.
    const auto resumed = tracker_->inner().conversation;
    tracker_->emit_for("t", ss::edge::Spawned{.resume = true});
    EXPECT_EQ(tracker_->inner().conversation, resumed);
    spawn();
    EXPECT_NE(tracker_->inner().conversation, resumed);
}

// What the app saved under a terminal's conversation is told of every other conversation the
// terminal takes up, before an event names it, and only then: not of its first id, nor of the
// same id again, nor of a fresh start that has no id yet.
TEST_F(TrackerTest, AnotherConversationIsToldFromTheLastOneNamed) {
    std::vector<std::pair<std::string, std::string>> moved;
    std::size_t events_when_told = 0;
    // The callback notes how many events the shell has received at that moment. It takes the
    // shell's lock because the list is shared with the emitter.
    ss::on_session_moved([&](std::string_view from, std::string_view to) {
        moved.emplace_back(from, to);
        std::lock_guard lock(shell_.mu);
        events_when_told = shell_.emitted.size();
    });
    spawn();
    line(R"({"type":"system","subtype":"init","session_id":"s-1","model":"opus"})");
    line(R"({"type":"system","subtype":"init","session_id":"s-1","model":"opus"})");
    // An id set by the app counts as a move just as one read from the child's line does.
    tracker_->set_session_id("s-2");
    // A fresh start clears the id; the child's own names the next one.
    tracker_->emit_for("t", ss::edge::Spawned{.resume = false});
    // events() flushes, so everything emitted so far has reached the shell before the next line is
    // read. The count taken in the callback can then be compared exactly.
    const auto before = events().size();
    line(R"({"type":"system","subtype":"init","session_id":"s-3","model":"opus"})");
    // The callback is removed before "s-4" is set, so that move is not recorded, and before the
    // locals it refers to go out of scope.
    ss::on_session_moved({});
    tracker_->set_session_id("s-4");
    // The second pair starts from "s-2" although the fresh start had cleared the id: the last
    // named conversation is remembered across it, or what was saved under "s-2" would be lost to
    // "s-3".
    const std::vector<std::pair<std::string, std::string>> want{{"s-1", "s-2"}, {"s-2", "s-3"}};
    EXPECT_EQ(moved, want);
    EXPECT_EQ(events_when_told, before) << "the new id was told after an event named it";
}

TEST_F(TrackerTest, StderrSpeaksOnlyOfApiErrorsInATurn) {
    spawn();
    // Outside a turn the same words emit nothing, so the last edge is still the spawn.
    line("boom api_error here", "stderr");
    EXPECT_EQ(kinds().back(), "spawned");
    user_turn();
    line("boom   api_error  here", "stderr");
    // Runs of spaces in the message are reduced to one before it is shown.
    EXPECT_EQ(events().back()["edge"]["message"], "boom api_error here");
}

TEST_F(TrackerTest, TwoIdenticalRejectionsGiveOneQuotaUpdate) {
    spawn();
    user_turn();
    const std::string limit =
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":4102444800,"rateLimitType":"five_hour",)"
        R"("unifiedWindows":{"five_hour":{"utilization":0.9731,"resetsAt":4102444800},"seven_day":{"utilization":0.5}}}})";
    line(limit);
    line(limit);
    const auto quotas = events("quota_update");
    // The second line changes nothing in the quota, so it sends no second update.
    ASSERT_EQ(quotas.size(), 1u);
    // The line gives its times in seconds and the event in milliseconds: 4102444800 becomes
    // 4102444800000. The seven day window has no reset time, which is written as null and not as
    // 0.
    EXPECT_EQ(quotas[0]["five_hour_resets_at_ms"], 4102444800000);
    EXPECT_EQ(quotas[0]["seven_day_resets_at_ms"], nullptr);
    const auto last = events().back();
    EXPECT_EQ(last["edge"].dump(), R"({"kind":"rate_limit","status":"rejected","resets_at_ms":4102444800000,"limit":"five_hour"})");
    EXPECT_TRUE(tracker_->inner().block.has_value());
    // The account that hit its limit is marked until its reset.
    EXPECT_NE(test_support::slurp(root() / "accounts-rotation.json").find("\"machine\": 4102444800000"), std::string::npos);
}

TEST_F(TrackerTest, ToolsOpenAndCloseWithTheirIds) {
    spawn();
    user_turn();
    // One line can carry both text and a tool call. The text becomes the tail, the tool opens
    // under its id, and since no init line was read, the model is learned from the message itself.
    line(R"({"type":"assistant","message":{"model":"claude-opus-4","content":[{"type":"text","text":"Je regarde."},)"
         R"({"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}}]},"parent_tool_use_id":null})");
    EXPECT_EQ(events().back()["edge"].dump(), R"({"kind":"tool_start","tool_use_id":"tu1","name":"Bash","input_digest":"ls"})");
    EXPECT_EQ(tracker_->inner().last_text_tail, "Je regarde.");
    EXPECT_EQ(tracker_->inner().model, "claude-opus-4");
    line(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","is_error":true}]}})");
    EXPECT_EQ(events().back()["edge"].dump(), R"({"kind":"tool_end","tool_use_id":"tu1","is_error":true})");
    // The end is matched by tool_use_id. A tool left open here would go on showing as running.
    EXPECT_TRUE(tracker_->inner().open_tools.empty());
    line(RESULT_OK);
    // The result has no text of its own, so the turn ends with the tail remembered from the
    // assistant's message.
    EXPECT_EQ(events().back()["edge"]["final_text_tail"], "Je regarde.");
    EXPECT_EQ(events().back()["edge"]["ok"], true);
}

TEST_F(TrackerTest, TaskLinesSendTheBoard) {
    spawn();
    // No turn is open: background tasks are followed outside turns as well.
    line(R"({"type":"system","subtype":"task_started","task_id":"b1","description":"build"})");
    const auto tasks = events("session_tasks");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["tasks"][0]["status"], "running");
    EXPECT_EQ(tracker_->inner().running_tasks, 1u);
    // When the child exits, its tasks can no longer report their end. The tracker marks them
    // stopped and sends the board once more, or they would show as running for good.
    tracker_->emit_for("t", ss::edge::Exit{.code = 0});
    EXPECT_EQ(events("session_tasks").back()["tasks"][0]["status"], "stopped");
}

} // namespace

namespace {

TEST_F(TrackerTest, TheSnapshotShowsASilentTurnHungUnlessItWaitsOnTheUser) {
    // The arguments after the terminal's name are facts the tracker is told by its caller: the
    // last activity, the last user input and whether the process lives. They come back unchanged
    // in the entry below.
    auto status = [&] { return Json(ss::to_json(tracker_->snapshot("t", 1, 2, true))).at("turn_status").dump(); };
    spawn();
    EXPECT_EQ(status(), R"({"kind":"idle"})");
    user_turn();
    clock_.advance_ms(89'999);
    EXPECT_EQ(status(), R"({"kind":"running"})");
    // The silence reaches 95,000 ms, past the 90 second limit. The heartbeat sent at this moment
    // must not shorten it.
    clock_.advance_ms(5'001);
    tracker_->tick_heartbeat("t"); // a heartbeat is no output
    EXPECT_EQ(status(), R"({"kind":"hung","silent_for_ms":95000})");
    // This ask is output, and it also leaves the turn waiting on the user. Ten minutes of silence
    // after it are the user's, so the turn shows as running and not as hung.
    line(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{}}})");
    clock_.advance_ms(600'000);
    EXPECT_EQ(status(), R"({"kind":"running"})");
    line(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000999,"rateLimitType":"five_hour"}})");
    const Json entry = ss::to_json(tracker_->snapshot("t", 1, 2, false));
    // The rejected limit comes before the open ask in the status; the ask itself stays listed in
    // the same entry.
    EXPECT_EQ(entry["turn_status"]["kind"], "throttled");
    EXPECT_EQ(entry["turn_status"]["resets_at_ms"], 1'700'000'999'000);
    EXPECT_EQ(entry["pending_permissions"][0]["request_id"], "r1");
    EXPECT_EQ(entry["turn_source"], "user");
    EXPECT_EQ(entry["last_activity_ms"], 1);
    EXPECT_EQ(entry["last_user_input_ms"], 2);
    EXPECT_EQ(entry["process_alive"], false);
    // The snapshot carries the number of the last event, so a reader can tell which events it
    // already includes.
    EXPECT_EQ(entry["seq"], events().back()["seq"]);
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"term_id", "seq", "term_seq", "provider", "origin", "session_id", "conversation", "agent_id",
                                              "org_project", "turn_status", "turn_id", "turn_started_ms", "turn_source", "phase",
                                              "open_tools", "pending_permissions", "context_tokens", "context_window", "output_tokens",
                                              "last_text_preview", "last_text_tail", "model", "last_activity_ms", "last_produce_ms",
                                              "last_output_ms", "last_user_input_ms", "unseen_finish", "tasks", "process_alive"}));
}

// The snapshot and the tasks event, every field set, byte for byte: what a front end that missed
// events reads.
TEST(SessionSnapshot, AFullEntryAndATasksEventAreWrittenByteForByte) {
    using K = ss::TurnStatus::Kind;
    // The fields are given values that differ from one another, so two fields written under each
    // other's key would show in the text.
    const app::session_tasks::TaskSnapshot task{.task_id = "k", .tool_use_id = "tu", .description = "d", .activity = "a",
                                                .subagent_type = "s", .task_type = "t", .backgrounded = true,
                                                .status = "completed", .started_ms = 5, .ended_ms = 6, .tool_uses = 7,
                                                .total_tokens = 8, .duration_ms = 9, .last_tool = "Bash",
                                                .summary = "ok", .error = "e"};
    const ss::SessionSnapshotEntry entry{
        .term_id = "t", .seq = 3, .term_seq = 2, .provider = ss::Provider::codex, .origin = ss::Origin::org,
        .session_id = "sid", .conversation = 4, .agent_id = "ag", .org_project = "op",
        .turn_status = {.kind = K::throttled, .since_ms = 10, .resets_at_ms = 11, .limit = "five_hour"},
        .turn_id = 12, .turn_started_ms = 13, .turn_source = ss::TurnSource::tool_result, .phase = "tool",
        .open_tools = {{.tool_use_id = "o1", .name = "Read", .input_digest = "dig", .started_ms = 14}},
        .pending_permissions = {{.request_id = "r1", .tool_name = "Bash", .tool_use_id = "tu2", .input_digest = "ls",
                                 .description = "list", .decision_reason = "why", .asked_ms = 15}},
        .context_tokens = 16, .context_window = 17, .output_tokens = 18, .last_text_preview = "pre",
        .last_text_tail = "tail", .model = "m", .last_activity_ms = 19, .last_produce_ms = 20, .last_output_ms = 21,
        .last_user_input_ms = 22, .unseen_finish = true, .tasks = {task}, .process_alive = true};
    // always_offered is true in the text though the entry above does not set it: that is its
    // default.
    EXPECT_EQ(ss::to_json(entry).dump(), R"({"term_id":"t","seq":3,"term_seq":2,"provider":"codex","origin":"org","session_id":"sid",)"
              R"("conversation":4,"agent_id":"ag","org_project":"op","turn_status":{"kind":"throttled","since_ms":10,)"
              R"("resets_at_ms":11,"limit":"five_hour"},"turn_id":12,"turn_started_ms":13,)"
              R"("turn_source":"tool_result","phase":"tool","open_tools":[{"tool_use_id":"o1","name":"Read",)"
              R"("input_digest":"dig","started_ms":14}],"pending_permissions":[{"request_id":"r1","tool_name":"Bash",)"
              R"("tool_use_id":"tu2","input_digest":"ls","description":"list","decision_reason":"why",)"
              R"("asked_ms":15,"always_offered":true}],"context_tokens":16,"context_window":17,"output_tokens":18,)"
              R"("last_text_preview":"pre","last_text_tail":"tail","model":"m","last_activity_ms":19,)"
              R"("last_produce_ms":20,"last_output_ms":21,"last_user_input_ms":22,"unseen_finish":true,)"
              R"("tasks":[{"task_id":"k","tool_use_id":"tu","description":"d","activity":"a","subagent_type":"s",)"
              R"("task_type":"t","backgrounded":true,"status":"completed","started_ms":5,"ended_ms":6,"tool_uses":7,)"
              R"("total_tokens":8,"duration_ms":9,"last_tool":"Bash","summary":"ok","error":"e"}],)"
              R"("process_alive":true})");
    // An empty entry still writes its full set of keys: unknown values as null, lists as [],
    // counts as 0. A reader need not handle a missing key, except in turn_status, where idle has
    // only its kind.
    EXPECT_EQ(ss::to_json(ss::SessionSnapshotEntry{}).dump(), R"({"term_id":"","seq":0,"term_seq":0,"provider":"claude","origin":"user","session_id":null,)"
              R"("conversation":0,"agent_id":null,"org_project":null,"turn_status":{"kind":"idle"},"turn_id":null,)"
              R"("turn_started_ms":null,"turn_source":null,"phase":null,"open_tools":[],"pending_permissions":[],)"
              R"("context_tokens":null,"context_window":null,"output_tokens":0,"last_text_preview":null,)"
              R"("last_text_tail":null,"model":null,"last_activity_ms":0,"last_produce_ms":0,"last_output_ms":0,)"
              R"("last_user_input_ms":0,"unseen_finish":false,"tasks":[],"process_alive":false})");
    // The second task is left at its defaults, which shows that it too is written with its full
    // set of keys.
    const ss::SessionTasksEvent event{.term_id = "t", .conversation = 4, .at_ms = 23, .tasks = {task, {}}};
    EXPECT_EQ(ss::to_json(event).dump(), R"({"term_id":"t","conversation":4,"at_ms":23,"tasks":[{"task_id":"k","tool_use_id":"tu",)"
              R"("description":"d","activity":"a","subagent_type":"s","task_type":"t","backgrounded":true,)"
              R"("status":"completed","started_ms":5,"ended_ms":6,"tool_uses":7,"total_tokens":8,"duration_ms":9,)"
              R"("last_tool":"Bash","summary":"ok","error":"e"},{"task_id":"","tool_use_id":null,"description":"",)"
              R"("activity":null,"subagent_type":null,"task_type":null,"backgrounded":false,"status":"",)"
              R"("started_ms":0,"ended_ms":null,"tool_uses":0,"total_tokens":0,"duration_ms":null,"last_tool":null,)"
              R"("summary":null,"error":null}]})");
}

TEST(SessionSnapshot, EachTurnStatusWritesOnlyItsOwnKeys) {
    using K = ss::TurnStatus::Kind;
    struct Case {
        ss::TurnStatus status;
        std::string_view json;
    };
    // The cases set fields that do not belong to their kind, to show that these are dropped: hung
    // keeps silent_for_ms but not its reset time. Throttled, on the other hand, writes a null for
    // a reset or limit it does not know.
    const std::vector<Case> cases{
        {{.kind = K::idle, .since_ms = 1, .silent_for_ms = 2}, R"({"kind":"idle"})"},
        {{.kind = K::running, .since_ms = 1, .silent_for_ms = 2}, R"({"kind":"running"})"},
        {{.kind = K::throttled, .since_ms = 1}, R"({"kind":"throttled","since_ms":1,"resets_at_ms":null,"limit":null})"},
        {{.kind = K::context_full, .since_ms = 1, .resets_at_ms = 3, .limit = "l", .silent_for_ms = 2}, R"({"kind":"context_full","since_ms":1})"},
        {{.kind = K::hung, .since_ms = 1, .resets_at_ms = 3, .silent_for_ms = 2}, R"({"kind":"hung","silent_for_ms":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(ss::to_json(c.status).dump(), c.json);
}

// The stdout reader notes the child's answer to a control request the app awaits, on its own
// thread; a closed pipe ends the wait at once.
TEST_F(TrackerTest, TheReaderHandsTheAnswerToAnAwaitedControlRequestToItsWaiter) {
    int fds[2];
    // O_CLOEXEC keeps the write end from being inherited by a program started meanwhile. A second
    // holder would keep the pipe open, and the reader would not see its end.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    common::UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto shared = std::make_shared<ss::ReaderShared>();
    auto reader = ss::spawn_reader(shell_, "t", std::move(read_end), true, -1, shared, tracker_, {}, clock_);
    ASSERT_TRUE(reader) << reader.error();
    auto say = [&](std::string_view line) {
        // The reader works by whole lines, so without the line break the text would not count as
        // one yet.
        const std::string text = std::string(line) + "\n";
        ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    // An id nobody announced has no answer to wait for, and a wait of 0 ms returns at once.
    EXPECT_FALSE(shared->wait_answer("never-asked", std::chrono::milliseconds(0)));
    // Both ids are announced before anything is written, so an answer that comes quickly is not
    // missed.
    shared->expect_answer("i-1");
    shared->expect_answer("i-2");
    // The answer is written from another thread after a short pause, so that the wait below is
    // normally under way by then. The answer to "other" comes first and must not end the wait for
    // "i-1".
    std::jthread child([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        say(R"({"type":"control_response","response":{"subtype":"success","request_id":"other"}})");
        say(R"({"type":"control_response","response":{"subtype":"success","request_id":"i-1"}})");
    });
    EXPECT_TRUE(shared->wait_answer("i-1", std::chrono::seconds(20)));
    // The thread writes to write_end, so it must be done before that end is closed below.
    child.join();
    EXPECT_FALSE(shared->wait_answer("i-1", std::chrono::milliseconds(0))); // forgotten once taken
    const auto t0 = std::chrono::steady_clock::now();
    // Closing the last write end gives the reader its end of file. "i-2" can then no longer be
    // answered, and its wait must end with false well before its 20 seconds.
    write_end.reset();
    EXPECT_FALSE(shared->wait_answer("i-2", std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The reader tells its engine the chat's session from the tracker's reading of the line, before
// any event of the line goes out: a tool that names another session earlier names nothing.
TEST_F(TrackerTest, TheReaderTellsTheLinesOwnSessionBeforeItsEvents) {
    spawn();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    common::UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> told;
    std::size_t naming_it = 0; // events that named the session when the engine was told it
    ss::ReaderHooks hooks{.session_id = [&](std::string_view, std::string_view sid) {
        // events() flushes the emitter, so an event of this line that had already been emitted
        // would be counted. It runs before the local lock is taken.
        std::size_t n = 0;
        for (const auto& e : events())
            if (e["session_id"] == sid) ++n;
        // The hook runs on the reader's thread, so the mutex guards what the test's own thread
        // reads later.
        std::lock_guard lock(mu);
        told.emplace_back(sid);
        naming_it = n;
        cv.notify_all();
    }};
    auto reader = ss::spawn_reader(shell_, "t", std::move(read_end), true, -1, std::make_shared<ss::ReaderShared>(), tracker_,
                                   std::move(hooks), clock_);
    ASSERT_TRUE(reader) << reader.error();
    // The first line names "s-other" inside a tool's result, the second is the session's own, and
    // the third moves to another session. Only the second may reach the hook.
    const std::string text =
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu-0","content":"ok"}]},"tool_use_result":{"session_id":"s-other"}})"
        "\n"
        R"({"type":"system","subtype":"init","session_id":"s-1","model":"opus"})"
        "\n"
        R"({"type":"system","subtype":"init","session_id":"s-2","model":"opus"})"
        "\n";
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    write_end.reset();
    {
        std::unique_lock lock(mu);
        // The predicate covers the case where the hook ran before this wait began, when the
        // notification would already be gone.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !told.empty(); }));
    }
    // The reader is let go before the final checks, and the lock of the block above is released by
    // then, so the hook could still take it.
    reader->reset();
    std::lock_guard lock(mu);
    // The engine is told once: "s-2" is not passed to the hook, while the tracker itself does move
    // on to it.
    EXPECT_EQ(told, std::vector<std::string>{"s-1"});
    EXPECT_EQ(naming_it, 0u);
    EXPECT_EQ(tracker_->inner().session_id, "s-2");
}

} // namespace
