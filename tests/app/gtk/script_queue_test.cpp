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
    std::vector<std::string> scripts;
    std::vector<ScriptQueue::Batch> flying;
    std::size_t bytes = 0;
    // One batch of one script each while there is room with the page.
    for (unsigned i = 0; i < ScriptQueue::IN_FLIGHT; ++i) {
        scripts.push_back("first" + std::to_string(i) + "()");
        bytes += scripts.back().size();
        q.add(scripts.back());
        auto b = q.take();
        ASSERT_TRUE(b);
        EXPECT_EQ(carried(*b, scripts), (std::vector<std::string>{scripts.back()}));
        flying.push_back(std::move(*b));
    }
    // The rest waits, and goes together once one comes back.
    const std::vector<std::string> later = {"later1()", "later2()", "later3()"};
    for (const auto& s : later) {
        q.add(s);
        bytes += s.size();
    }
    EXPECT_FALSE(q.take());
    EXPECT_EQ(q.in_flight(), ScriptQueue::IN_FLIGHT);
    EXPECT_EQ(q.held(), bytes);
    q.done(flying.front().id);
    EXPECT_EQ(q.held(), bytes - scripts.front().size());
    auto next = q.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->scripts, later.size());
    EXPECT_EQ(carried(*next, later), later);
    EXPECT_FALSE(q.take());
    for (std::size_t i = 1; i < flying.size(); ++i) q.done(flying[i].id);
    q.done(next->id);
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
