// A window's queue of messages: batches in order, a few with the page at once, and what it holds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtk/message_queue.hpp"

namespace {

using app::gtk::MessageQueue;

TEST(MessageQueue, BatchesGoInOrderAFewAtATimeAndCountWhatTheyHold) {
    MessageQueue q;
    std::vector<std::string> sent;
    std::vector<MessageQueue::Batch> flying;
    // The sum of all messages added and not yet done. `held` is compared with it, so it must count
    // those with the page as well as those waiting.
    std::size_t bytes = 0;
    // One batch of one message each while there is room with the page.
    for (unsigned i = 0; i < MessageQueue::IN_FLIGHT; ++i) {
        sent.push_back("[\"e\",\"first" + std::to_string(i) + "\",null]");
        bytes += sent.back().size();
        q.add(sent.back());
        auto b = q.take();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->messages, (std::vector<std::string>{sent.back()}));
        flying.push_back(std::move(*b));
    }
    // The rest waits, and goes together once one comes back.
    const std::vector<std::string> later = {"[\"e\",\"later1\",1]", "[\"e\",\"later2\",2]", "[\"e\",\"later3\",3]"};
    for (const auto& s : later) {
        q.add(s);
        bytes += s.size();
    }
    // Every place with the page is taken, so nothing is handed out though three messages wait.
    EXPECT_FALSE(q.take());
    EXPECT_EQ(q.in_flight(), MessageQueue::IN_FLIGHT);
    EXPECT_EQ(q.held(), bytes);
    q.done(flying.front().id);
    // The answer frees one place and the bytes of that batch alone.
    EXPECT_EQ(q.held(), bytes - sent.front().size());
    auto next = q.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->messages, later);
    // The new batch took the freed place, so the queue is full again, and nothing waits either.
    EXPECT_FALSE(q.take());
    for (std::size_t i = 1; i < flying.size(); ++i) q.done(flying[i].id);
    q.done(next->id);
    EXPECT_EQ(q.held(), 0u);
    EXPECT_EQ(q.in_flight(), 0u);
}

TEST(MessageQueue, ABatchStopsGrowingAtItsSizeButCarriesOneMessageAtLeast) {
    MessageQueue q;
    const std::string half(MessageQueue::BATCH_BYTES / 2, 'a'), huge(MessageQueue::BATCH_BYTES * 2, 'b');
    // Two halves fill a batch exactly. The third would need 2.5 times the limit together with the
    // huge one, so it goes alone; the huge one is over the limit by itself and still goes, which
    // gives 2, 1, 1.
    for (const auto& s : {half, half, half, huge}) q.add(s);
    std::vector<std::size_t> sizes;
    while (auto b = q.take()) {
        sizes.push_back(b->messages.size());
        // Answered at once, so that the limit on batches in flight does not end the loop before
        // the queue is empty.
        q.done(b->id);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
    EXPECT_EQ(q.held(), 0u);
}

TEST(MessageQueue, WhatAnEndedPageHadIsForgottenAndItsLateAnswersChangeNothing) {
    MessageQueue q;
    q.add("[\"e\",\"lost\",null]");
    auto lost = q.take();
    ASSERT_TRUE(lost);
    q.add("[\"e\",\"kept\",null]");
    q.forget_in_flight();
    // Only what was with the page is dropped; the message still waiting keeps its bytes and its
    // turn.
    EXPECT_EQ(q.held(), std::string("[\"e\",\"kept\",null]").size());
    EXPECT_EQ(q.in_flight(), 0u);
    // Neither a forgotten id nor an unknown one may lower the count, or bytes would be taken off
    // twice.
    q.done(lost->id);
    q.done(12345);
    EXPECT_EQ(q.held(), std::string("[\"e\",\"kept\",null]").size());
    auto next = q.take();
    ASSERT_TRUE(next);
    // The id is not used again, so a late answer for the old batch cannot settle the new one.
    EXPECT_NE(next->id, lost->id);
}

} // namespace
