#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/core.hpp"

namespace {

using app::shell::Runs;

TEST(CommandTable, EveryCommandOnceWithWhereItRuns) {
    const auto rows = app::table();
    // The listed commands, follow_project_tasks (the task count's watch, so an idle window polls no
    // file) and replay_terminal (a terminal drawn again in its own window, from the core).
    ASSERT_EQ(rows.size(), 185u);
    std::set<std::string_view> names;
    std::size_t async = 0;
    std::map<std::string_view, std::set<std::string_view>> lanes;
    for (const auto& row : rows) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_GE(row.name.size(), 8u) << row.name;
        EXPECT_LE(row.name.size(), 31u) << row.name;
        EXPECT_FALSE(row.name.size() >= 28 && row.name.size() <= 30) << row.name;
        EXPECT_NE(row.op, nullptr) << row.name;
        async += row.runs == Runs::async;
        if (row.runs == Runs::store) lanes[row.lane].insert(row.name);
        else EXPECT_TRUE(row.lane.empty()) << row.name;
    }
    // Each store's commands in a lane of their own, so a save never waits for another store's.
    EXPECT_EQ(lanes.size(), 7u);
    EXPECT_EQ(lanes["layout"], (std::set<std::string_view>{"load_layout", "save_layout"}));
    EXPECT_EQ(lanes["schedules"], (std::set<std::string_view>{"create_schedule", "delete_schedule", "list_schedules", "update_schedule"}));
    EXPECT_TRUE(lanes["sessions"].contains("save_sessions"));
    EXPECT_TRUE(lanes["scrollback"].contains("save_terminal_scrollback"));
    // agents_browser_refresh only wakes the relay: it answers in the handler.
    EXPECT_EQ(async, 44u);
    EXPECT_TRUE(names.contains("list_dir"));
    EXPECT_TRUE(names.contains("chat_send_user_with_attachments"));
    // The async ones of a few groups, as they are listed.
    const std::map<std::string_view, Runs> some{{"open_secondary_window", Runs::async}, {"focus_secondary_window", Runs::handler},
                                                {"read_claude_usage_limits", Runs::async}, {"agents_machine_plan_running", Runs::handler},
                                                {"agents_events_stop", Runs::async}, {"agents_bot_pending", Runs::handler},
                                                {"project_icon", Runs::async}, {"codex_models", Runs::async},
                                                {"grok_usage", Runs::handler}, {"list_conversations", Runs::async},
                                                {"browser_panel_input", Runs::async}};
    for (const auto& row : rows) {
        if (auto it = some.find(row.name); it != some.end()) {
            EXPECT_EQ(row.runs, it->second) << row.name;
        }
    }
}

} // namespace
