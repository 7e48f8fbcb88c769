#include "common/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/owned_mutex.hpp"

namespace {

std::string os_name_of_thread_named(std::string name) {
    std::promise<std::string> seen;
    auto t = common::spawn_named(std::move(name), [&] {
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen.set_value(buf);
    });
    EXPECT_TRUE(t.has_value());
    t->join();
    return seen.get_future().get();
}

TEST(Thread, OsNameIsCutTo15BytesOnACharacterBoundary) {
    EXPECT_EQ(os_name_of_thread_named("court"), "court");
    EXPECT_EQ(os_name_of_thread_named("abcdefghijklmnopqrs"), "abcdefghijklmno");
    // "é" takes bytes 15 and 16: it goes whole rather than leaving half a character.
    EXPECT_EQ(os_name_of_thread_named("abcdefghijklmn\xC3\xA9z"), "abcdefghijklmn");
    // A 4-byte character across the cut.
    EXPECT_EQ(os_name_of_thread_named("abcdefghijkl\xF0\x9F\x98\x80z"), "abcdefghijkl");
}

TEST(Thread, AnEscapingExceptionEndsOnlyTheThread) {
    for (auto body : {std::function<void()>([] { throw std::runtime_error("boom"); }),
                      std::function<void()>([] { throw 42; })}) {
        auto t = common::spawn_named("lanceur", body);
        ASSERT_TRUE(t.has_value());
        t->join(); // std::terminate would have ended the test process
    }
    int ticks = 0;
    EXPECT_FALSE(common::run_guarded("tick", [&] {
        ++ticks;
        throw std::logic_error("x");
    }));
    EXPECT_TRUE(common::run_guarded("tick", [&] { ++ticks; }));
    EXPECT_EQ(ticks, 2);
}

TEST(OwnedMutex, TryByTheHolderAnswersFalseAndOthersWait) {
    common::OwnedMutex mu;
    EXPECT_FALSE(mu.held_by_me());
    mu.lock();
    EXPECT_TRUE(mu.held_by_me());
    EXPECT_FALSE(mu.try_lock());
    EXPECT_TRUE(mu.held_by_me()); // a refused try leaves the lock with us
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock() || mu.held_by_me(); }).get());
    mu.unlock();
    EXPECT_FALSE(mu.held_by_me());
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    bool got = mu.try_lock();
                    bool mine = mu.held_by_me();
                    if (got) mu.unlock();
                    return got && mine;
                }).get());
}

} // namespace
