/*
 * Tests the single secondary window: the check of its entry, the choice between focusing, refusing
 * and creating, and the commands that act on it through a bridge. The commands share one
 * SecondaryWindowState, which holds the term shown and whether a build is under way, so that a
 * focus or close can act on a build that has not finished. The tests compare the replies with the
 * windows and events that the fake shell has recorded.
 */
#include "shell/windows.hpp"

#include <future>

#include <gtest/gtest.h>

#include "fake_shell.hpp"

namespace {

using namespace app::shell;
using namespace app::shell::windows;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(SecondaryPage, TheEntryIsCheckedBeforeAnythingElse) {
    const std::string entry = R"({"id":"t1","label":"A b"})";
    // The entry travels as a query value: the space in "A b" becomes a plus sign, and braces,
    // quotes, colons and commas are percent-encoded.
    EXPECT_EQ(secondary_page("t1", entry).value(),
              "index.html?window=secondary&entry=%7B%22id%22%3A%22t1%22%2C%22label%22%3A%22A+b%22%7D");
    EXPECT_EQ(secondary_page("  ", entry).error(), "secondary window: empty term id");
    // The JSON around the filler takes 18 bytes, 16 before it and 2 after, so the whole is exactly
    // as long as allowed.
    std::string exact = R"({"id":"t1","x":")" + std::string(MAX_ENTRY_BYTES - 18, 'a') + "\"}";
    ASSERT_EQ(exact.size(), MAX_ENTRY_BYTES);
    EXPECT_TRUE(secondary_page("t1", exact));
    // Offset 10 lies just after the id's closing quote, where a space keeps the JSON valid. Length
    // alone is then at fault, at 16384 + 1 = 16385 bytes.
    exact.insert(10, " ");
    EXPECT_EQ(secondary_page("t1", exact).error(), "secondary window: entry too large (16385 bytes)");
    EXPECT_TRUE(secondary_page("t1", "{").error().starts_with("secondary window: entry is not JSON: "));
    // An id that is not a string counts as no id, hence None.
    EXPECT_EQ(secondary_page("t1", R"({"id":7})").error(), "secondary window: entry id None does not match term t1");
    // Ids are compared untrimmed, so "t1 " does not match "t1", although a term id of nothing but
    // spaces counts as empty.
    EXPECT_EQ(secondary_page("t1 ", R"({"id":"t1"})").error(), "secondary window: entry id Some(\"t1\") does not match term t1 ");
}

TEST(SecondaryPage, TheDecisionTable) {
    struct Case {
        bool exists;
        Held held;
        OpenDecision want;
    };
    // The term asked for is "A". If the window exists, or the first flag of Held is set, the
    // answer is Focus when A is held and Occupied otherwise, also when no term is held. With
    // neither, a leftover term such as B does not stop a new window.
    const Case cases[] = {
        {true, {"A", false, false}, OpenDecision::Focus},   {true, {"B", false, false}, OpenDecision::Occupied},
        {true, {std::nullopt, false, false}, OpenDecision::Occupied}, {false, {"A", true, false}, OpenDecision::Focus},
        {false, {"B", true, false}, OpenDecision::Occupied}, {false, {std::nullopt, true, false}, OpenDecision::Occupied},
        {false, {"B", false, false}, OpenDecision::Create}, {false, {std::nullopt, false, false}, OpenDecision::Create},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_open(c.exists, c.held, "A"), c.want) << c.exists << c.held.term.value_or("-");
}

class Windows : public ::testing::Test {
protected:
    Windows()
        : table_{{"open_secondary_window", Runs::async,
                  {arg::text("termId"), arg::text("entryJson"), arg::state<SecondaryWindowState>("s")}, open_secondary_window},
                 {"focus_secondary_window", Runs::handler, {arg::text("termId"), arg::state<SecondaryWindowState>("s")},
                  focus_secondary_window},
                 {"close_secondary_window", Runs::handler, {arg::state<SecondaryWindowState>("s")}, close_secondary_window}},
          bridge_(table_, shell_, states_) {
        // Added before the bridge starts, since the commands receive it through arg::state. The
        // fixture keeps its own pointer so that tests can look at the state.
        states_.manage(state_);
        EXPECT_TRUE(bridge_.start(2));
    }
    std::future<Reply> send(std::string cmd, Json args) {
        // Shared with the callback because send returns before the reply has come, which lets a
        // test send more commands meanwhile.
        auto got = std::make_shared<std::promise<Reply>>();
        auto future = got->get_future();
        bridge_.call(Call{std::move(cmd), std::move(args)}, [got](Reply r) { got->set_value(std::move(r)); });
        return future;
    }
    Reply open(const std::string& term) {
        return send("open_secondary_window", Json{{"termId", term}, {"entryJson", R"({"id":")" + term + R"(","label":""})"}}).get();
    }

    std::vector<Command> table_;
    app_test::FakeShell shell_;
    States states_;
    std::shared_ptr<SecondaryWindowState> state_ = std::make_shared<SecondaryWindowState>();
    Bridge bridge_;
};

TEST_F(Windows, OneWindowForOneTerminal) {
    EXPECT_EQ(open("A"), Reply("\"opened\""));
    ASSERT_EQ(shell_.built.size(), 1u);
    EXPECT_EQ(shell_.built[0].title, "Kestrune Agent");
    EXPECT_EQ(shell_.built[0].min_width, 420);
    EXPECT_EQ(open("A"), Reply("\"focused\""));
    // A second terminal neither gets a window of its own nor takes over the one that A holds.
    EXPECT_EQ(open("B"), Reply("\"occupied\""));
    EXPECT_EQ(send("focus_secondary_window", Json{{"termId", "A"}}).get(), Reply("\"focused\""));
    // Closed by hand: the main window hears of it, and the term is gone.
    ASSERT_TRUE(shell_.destroy_window(SECONDARY));
    // The fake tells nobody that a window is gone, so the test reports it here.
    on_window_destroyed(shell_, states_, SECONDARY);
    ASSERT_EQ(shell_.emitted.size(), 1u);
    EXPECT_EQ(shell_.emitted[0], (app_test::FakeShell::Emitted{"secondary_window_closed", "main", R"({"term_id":"A"})"}));
    EXPECT_EQ(send("focus_secondary_window", Json{{"termId", "A"}}).get(), Reply("\"gone\""));
}

TEST_F(Windows, ACloseDuringTheBuildCancelsIt) {
    shell_.build_delay = 300ms;
    auto opening = send("open_secondary_window", Json{{"termId", "A"}, {"entryJson", R"({"id":"A"})"}});
    // Waits about 400 ms at most until the build is marked as begun, so that the focus and the
    // close land inside the 300 ms that build_window sleeps.
    for (int i = 0; i < 200 && !state_->held().creating; ++i) std::this_thread::sleep_for(2ms);
    // A build under way for the same term already answers as focused, though no window exists yet.
    EXPECT_EQ(send("focus_secondary_window", Json{{"termId", "A"}}).get(), Reply("\"focused\""));
    // There is no window to close yet, hence false; the effect shows in the reply to the open.
    EXPECT_EQ(send("close_secondary_window", Json::object()).get(), Reply("false"));
    EXPECT_EQ(opening.get(), Reply("\"cancelled\""));
    EXPECT_FALSE(shell_.window_exists(SECONDARY));
    // The build is not cut short: the window is made and then destroyed, which is why its label is
    // recorded here.
    EXPECT_EQ(shell_.destroyed, std::vector<std::string>{"secondary"});
}

TEST_F(Windows, AFailedBuildLeavesNoTerm) {
    shell_.build_failure = "no display";
    EXPECT_EQ(open("A"), Reply(std::unexpected(std::string("secondary window: no display"))));
    // By the time the error is returned, the term taken for the build has to be given up again.
    EXPECT_EQ(state_->held().term, std::nullopt);
}

TEST_F(Windows, TheMainWindowTakesTheSecondaryWithIt) {
    EXPECT_EQ(open("A"), Reply("\"opened\""));
    // Only the end of the main window is reported. The secondary is still in the fake's set at
    // this point and has to be removed by this call.
    on_window_destroyed(shell_, states_, MAIN);
    EXPECT_FALSE(shell_.window_exists(SECONDARY));
}

} // namespace
