/*
 * Tests how a line of notifications.jsonl becomes a Notification, how the latest ones are read
 * back, and how a running watcher hands new lines to the shell, both as an event and as a notice.
 * The fixture writes the file under root(), and the watcher test appends to it and then waits
 * until the fake shell has recorded something.
 */
#include "shell/notifications.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::shell;
using namespace app::shell::notifications;
using namespace std::chrono_literals;

TEST(Notification, ALineNeedsATitleAndAKnownKind) {
    // A missing kind becomes Info, the other missing fields stay empty or 0, and the unknown key x
    // is ignored. An unknown kind, in contrast, rejects the whole line.
    auto n = parse(R"({"title":"Build done","x":1})");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, (Notification{"Build done", "", NotifKind::Info, "", 0}));
    EXPECT_FALSE(parse(R"({"title":"x","kind":"fatal"})"));
    EXPECT_FALSE(parse(R"({"body":"x"})"));
    EXPECT_FALSE(parse("garbage"));
    EXPECT_EQ(common::json::compact(to_json(Notification{"t", "b", NotifKind::Warn, "s", 5})),
              R"({"title":"t","body":"b","kind":"warn","source":"s","ts_ms":5})");
}

class Notifications : public app_test::HomeTest {
protected:
    void write_lines(int n, std::string_view last = {}) {
        fs::create_directories(root());
        std::string text;
        for (int i = 0; i < n; ++i) text += R"({"title":"n)" + std::to_string(i) + "\"}\n";
        text += last;
        spit(root() / "notifications.jsonl", text);
    }
};

TEST_F(Notifications, TheRecentOnesOldestFirst) {
    EXPECT_TRUE(recent(std::nullopt).empty());
    write_lines(30, "garbage\n");
    // Without a count the last 20 are given. The garbage line does not use up a place, so n0 to
    // n29 leave n10 to n29.
    auto last = recent(std::nullopt);
    ASSERT_EQ(last.size(), 20u);
    EXPECT_EQ(last.front().title, "n10");
    EXPECT_EQ(last.back().title, "n29");
    write_lines(250);
    // The count is capped at 200, though 500 are asked for and 250 are there.
    EXPECT_EQ(recent(500).size(), 200u);
    EXPECT_TRUE(recent(0).empty());
}

TEST_F(Notifications, OnlyLinesAppendedAfterTheStartAreShown) {
    // These lines are in the file before the watcher starts, so they must not reach the shell.
    write_lines(2);
    app_test::FakeShell shell;
    States states;
    states.manage(std::make_shared<NotificationsWatcher>());
    common::ManualClock clock(42);
    start_watcher(shell, states, clock, 10ms);
    {
        std::ofstream out(root() / "notifications.jsonl", std::ios::app);
        out << R"({"title":"Build done"})" << "\n" << R"({"title":"x","kind":"fatal"})" << "\n";
    }
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(shell.mu);
        return !shell.emitted.empty();
    }, 5s));
    // Done before the mutex is taken, because the watcher's calls to emit and notify need that
    // mutex.
    states.get<NotificationsWatcher>()->replace(std::nullopt);
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].event, "kestrune-notification");
    EXPECT_EQ(shell.emitted[0].to, "*");
    // The line gave neither a source nor a time, so "mcp" and the manual clock's 42 are filled in.
    EXPECT_EQ(shell.emitted[0].payload, R"({"title":"Build done","body":"","kind":"info","source":"mcp","ts_ms":42})");
    EXPECT_EQ(shell.notified, std::vector<std::string>{"Build done|"});
}

} // namespace
