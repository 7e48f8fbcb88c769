// The context-window memo: one file, one entry per session id, at most 256.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../base/home_fixture.hpp"
#include "chat/window_memo.hpp"
#include "common/json.hpp"

namespace {

namespace memo = app::window_memo;
using MemoTest = app_test::HomeTest;

TEST_F(MemoTest, RemembersAndRecallsOneEntryPerSession) {
    EXPECT_EQ(memo::recall("s1"), std::nullopt);
    memo::remember("s1", "opus", 200000, 10);
    EXPECT_EQ(memo::recall("s1"), 200000u);
    // A second call replaces the whole entry instead of merging: the model "opus" becomes null
    // along with the new window and time.
    memo::remember("s1", std::nullopt, 1000000, 20);
    EXPECT_EQ(test_support::slurp(root() / "context-windows.json"),
              "{\n  \"s1\": {\n    \"model\": null,\n    \"window\": 1000000,\n    \"at_ms\": 20\n  }\n}");
}

TEST_F(MemoTest, TheOldestEntryGoesPastTwoHundredFiftySix) {
    // Ids run from s1000 to s1255, all four digits, so text order equals number order. s1000 and
    // s1001 share time 5 and the rest have 102 to 355, which leaves a tie for the oldest that the
    // id must settle.
    for (int i = 0; i < 256; ++i) memo::remember("s" + std::to_string(1000 + i), "m", 1, i < 2 ? 5 : 100 + i);
    memo::remember("new", "m", 7, 1000);
    auto doc = common::json::parse(test_support::slurp(root() / "context-windows.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), 256u);
    EXPECT_FALSE(doc->contains("s1000")); // smallest id among the two oldest
    EXPECT_TRUE(doc->contains("s1001"));
    EXPECT_EQ(memo::recall("new"), 7u);
}

TEST_F(MemoTest, AnEntryWithoutItsTimeSpoilsTheFileUntilTheNextWrite) {
    std::filesystem::create_directories(root());
    test_support::spit(root() / "context-windows.json", R"({"a":{"window":5},"b":{"window":6,"at_ms":1}})");
    // "b" is complete, but "a" lacks at_ms and the file is accepted or turned down as a whole.
    EXPECT_EQ(memo::recall("b"), std::nullopt);
    // Writing starts again from an empty memo, so only "c" is in the new file and "b" is not
    // carried over.
    memo::remember("c", std::nullopt, 9, 2);
    auto doc = common::json::parse(test_support::slurp(root() / "context-windows.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), 1u);
    EXPECT_EQ(memo::recall("c"), 9u);
    // The spoilt file is kept aside whole.
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(root()))
        if (e.path().filename().native().starts_with("context-windows.json.unreadable-")) kept.push_back(test_support::slurp(e.path()));
    EXPECT_EQ(kept, (std::vector<std::string>{R"({"a":{"window":5},"b":{"window":6,"at_ms":1}})"}));
}

TEST_F(MemoTest, ConcurrentRemembersLoseNothing) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // The 80 ids are distinct and stay below the limit of 256, so a missing entry can only
            // mean that one write overwrote another's.
            for (int i = 0; i < 10; ++i) memo::remember("t" + std::to_string(t) + "-" + std::to_string(i), "m", 100, t * 10 + i);
        });
    // Destroying the jthreads joins them, so the file is read after the last write.
    threads.clear();
    auto doc = common::json::parse(test_support::slurp(root() / "context-windows.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), 80u);
}

} // namespace
