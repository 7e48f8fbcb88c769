// A window's queue of scripts: batches in order, a few with the page at once, and what it holds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtk/script_queue.hpp"

namespace {

using app::gtk::ScriptQueue;

// The scripts a batch carries, in order, found in its body.
std::vector<std::string> carried(const ScriptQueue::Batch& b, const std::vector<std::string>& among) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (const auto& s : among)
        if (auto at = b.body.find(s, from); at != std::string::npos) {
            out.push_back(s);
            from = at + s.size();
        }
    return out;
}

TEST(ScriptQueue, BatchesGoInOrderAFewAtATimeAndCountWhatTheyHold) {
    ScriptQueue q;
    const std::vector<std::string> scripts = {"one()", "two()", "three()", "four()"};
    q.add(scripts[0]);
    auto first = q.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(carried(*first, scripts), (std::vector<std::string>{"one()"}));
    q.add(scripts[1]);
    auto second = q.take();
    ASSERT_TRUE(second);
    q.add(scripts[2]);
    q.add(scripts[3]);
    // Two with the page: the rest waits, and goes together once one comes back.
    EXPECT_FALSE(q.take());
    EXPECT_EQ(q.in_flight(), 2u);
    EXPECT_EQ(q.held(), std::string("one()two()three()four()").size());
    q.done(first->id);
    EXPECT_EQ(q.held(), std::string("two()three()four()").size());
    auto third = q.take();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->scripts, 2u);
    EXPECT_EQ(carried(*third, scripts), (std::vector<std::string>{"three()", "four()"}));
    EXPECT_FALSE(q.take());
    q.done(second->id);
    q.done(third->id);
    EXPECT_EQ(q.held(), 0u);
    EXPECT_EQ(q.in_flight(), 0u);
}

TEST(ScriptQueue, ABatchStopsGrowingAtItsSizeButCarriesOneScriptAtLeast) {
    ScriptQueue q;
    const std::string half(ScriptQueue::BATCH_BYTES / 2, 'a'), huge(ScriptQueue::BATCH_BYTES * 2, 'b');
    for (const auto& s : {half, half, half, huge}) q.add(s);
    std::vector<std::size_t> sizes;
    while (auto b = q.take()) {
        sizes.push_back(b->scripts);
        q.done(b->id);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
    EXPECT_EQ(q.held(), 0u);
}

TEST(ScriptQueue, WhatAnEndedPageHadIsForgottenAndItsLateAnswersChangeNothing) {
    ScriptQueue q;
    q.add("lost()");
    auto lost = q.take();
    ASSERT_TRUE(lost);
    q.add("kept()");
    q.forget_in_flight();
    EXPECT_EQ(q.held(), std::string("kept()").size());
    EXPECT_EQ(q.in_flight(), 0u);
    q.done(lost->id);
    q.done(12345);
    EXPECT_EQ(q.held(), std::string("kept()").size());
    auto next = q.take();
    ASSERT_TRUE(next);
    EXPECT_NE(next->id, lost->id);
}

} // namespace
