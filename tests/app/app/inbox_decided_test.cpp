/*
 * Checks the commands that note a decided entry and list the noted ones, calling each through its
 * row in app::table() with a fake shell. The calls of one test share states_, which holds a single
 * InboxDecided, so what one run notes the next run lists. A note also emits an event, and the fake
 * shell keeps it in emitted, where the test compares it with the list.
 */
#include <algorithm>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "../shell/fake_shell.hpp"
#include "app/core.hpp"
#include "app/inbox_decided.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The two commands as the page calls them, on one run's list.
class InboxDecided : public ::testing::Test {
protected:
    InboxDecided() { states_.manage(std::make_shared<app::InboxDecided>()); }
    Json run(std::string_view name, const Json& args = Json::object()) {
        const auto rows = app::table();
        const auto row = std::ranges::find(rows, name, &app::shell::Command::name);
        EXPECT_NE(row, rows.end()) << name;
        app::shell::Args decoded;
        // Args gets the address of each value, so args must outlive the op call. The keys go into
        // a deque because its growth leaves references to earlier strings valid, which a vector's
        // would not.
        for (const auto& [key, value] : args.items()) decoded.put(keys_.emplace_back(key), &value);
        app::shell::Ctx ctx{shell_, states_, row->name, "main"};
        auto answered = row->op(ctx, decoded);
        EXPECT_TRUE(answered) << answered.error();
        return answered ? *answered : Json();
    }
    Json note(const std::string& key, const std::string& outcome) {
        return run("inbox_decided_note", {{"key", key}, {"title", "Bash : " + key}, {"outcome", outcome}});
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const auto& e : run("inbox_decided")) out.push_back(e["key"].get<std::string>());
        return out;
    }
    app_test::FakeShell shell_;
    app::shell::States states_;
    std::deque<std::string> keys_;
};

TEST_F(InboxDecided, EachDecisionIsKeptNewestFirstAndToldToEveryWindow) {
    EXPECT_TRUE(run("inbox_decided").empty());
    const Json first = note("approvals|local|a1", "Autorisée");
    EXPECT_EQ(first["title"], "Bash : approvals|local|a1");
    EXPECT_GT(first["ms"].get<std::int64_t>(), 0);
    note("telegram|kt|4242", "Laissé entrer");
    // The daemon's word after the page's: one row, with the last words, first again.
    note("approvals|local|a1", "Autorisée : l'agent a sa réponse");
    EXPECT_EQ(keys(), (std::vector<std::string>{"approvals|local|a1", "telegram|kt|4242"}));
    EXPECT_EQ(run("inbox_decided")[0]["outcome"], "Autorisée : l'agent a sa réponse");

    // Three notes make three events, though the list ends with two rows: replacing a row is told
    // too, and listing emits nothing.
    ASSERT_EQ(shell_.emitted.size(), 3u);
    EXPECT_EQ(shell_.emitted[2].event, app::INBOX_DECIDED_EVENT);
    EXPECT_EQ(shell_.emitted[2].to, app::shell::ALL_WINDOWS);
    EXPECT_EQ(Json::parse(shell_.emitted[2].payload), run("inbox_decided")[0]);
}

TEST_F(InboxDecided, TheListIsBoundedAndItsTextsCut) {
    // The keys run from a0 to a(KEPT + 9), so the ten oldest, a0 to a9, fall out and a10 is the
    // last one left.
    for (std::size_t i = 0; i < app::InboxDecided::KEPT + 10; ++i) note("approvals|local|a" + std::to_string(i), "Refusée");
    const auto kept = keys();
    ASSERT_EQ(kept.size(), app::InboxDecided::KEPT);
    EXPECT_EQ(kept.front(), "approvals|local|a" + std::to_string(app::InboxDecided::KEPT + 9));
    EXPECT_EQ(kept.back(), "approvals|local|a10");
    const Json long_one = run("inbox_decided_note", {{"key", "k"}, {"title", std::string(5000, 'x')}, {"outcome", "Refusée"}});
    EXPECT_LE(long_one["title"].get<std::string>().size(), app::InboxDecided::TEXT_MAX + 3);
}

} // namespace
