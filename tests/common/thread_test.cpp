/*
 * Checks how the threads of common are named, guarded, stopped and grouped, along with OwnedMutex
 * and StoppableRead. Thread bodies report back through promises, atomics or counters under a
 * mutex, and a stop reaches them through std::stop_token. Several bodies wait on a predicate that
 * is always false, so only a stop request can end them.
 */
#include "common/thread.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/owned_mutex.hpp"

namespace {

// Starts a thread under the given name and returns the name the system holds for it, read by the
// thread itself. The join comes before the return, so the locals that the lambda captures by
// reference outlive the thread.
std::string os_name_of_thread_named(std::string name) {
    std::promise<std::string> seen;
    auto t = common::spawn_owned(std::move(name), [&](std::stop_token) {
        // Larger than the 16 bytes, terminator included, that Linux gives a thread name, so this
        // buffer is not what cuts it.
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
    // One body throws a std::exception type and the other an int, so a guard that caught only
    // std::exception would fail here. The two lambdas differ in type, and std::function gives the
    // list a single one.
    for (auto body : {std::function<void(std::stop_token)>([](std::stop_token) { throw std::runtime_error("boom"); }),
                      std::function<void(std::stop_token)>([](std::stop_token) { throw 42; })}) {
        auto t = common::spawn_owned("lanceur", body);
        ASSERT_TRUE(t.has_value());
        t->join(); // std::terminate would have ended the test process
    }
    int ticks = 0;
    // run_guarded answers false when the body throws. The count made before the throw stands, so
    // ticks is 2 after the second run.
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
    // On a std::mutex, a try_lock by the thread that already holds it is undefined behaviour; here
    // it must answer false.
    EXPECT_FALSE(mu.try_lock());
    EXPECT_TRUE(mu.held_by_me()); // a refused try leaves the lock with us
    // launch::async forces a second thread. While this one holds the lock, the other can neither
    // take it nor be told that it is the holder.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock() || mu.held_by_me(); }).get());
    mu.unlock();
    EXPECT_FALSE(mu.held_by_me());
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    bool got = mu.try_lock();
                    // Read before the unlock, and on the thread that took the lock, since the
                    // answer depends on the calling thread.
                    bool mine = mu.held_by_me();
                    if (got) mu.unlock();
                    return got && mine;
                }).get());
}

} // namespace

namespace {

TEST(StoppableRead, AStopEndsAReadWaitingOnAnOpenPipeAfterWhatWasWritten) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // w must stay open until the reader has ended: closing it would give the reader an end of
    // file, and the test would pass without any stop.
    common::UniqueFd r(fds[0]), w(fds[1]);
    ASSERT_EQ(::write(w.get(), "abc", 3), 3);
    std::promise<std::string> got;
    std::jthread reader([&](std::stop_token stop) {
        common::StoppableRead read(stop);
        std::string bytes;
        char buf[16];
        for (;;) {
            ssize_t n = read(r.get(), buf, sizeof buf);
            // With the writer open there is no end of file, so a result of zero or less stands for
            // the stop here.
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        got.set_value(bytes);
    });
    auto answer = got.get_future();
    // The writer stays open: only the stop can end the reader.
    reader.request_stop();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The stop may come before the first read. The bytes already in the pipe must still be
    // delivered, so the answer is "abc" and not an empty string.
    EXPECT_EQ(answer.get(), "abc");
}

TEST(Thread, AnOwnedThreadStopsWhenItsOwnerGoes) {
    std::atomic<bool> ended{false};
    {
        auto t = common::spawn_owned("possede", [&](std::stop_token stop) {
            std::mutex mu;
            // condition_variable_any is the standard condition variable whose wait takes a stop
            // token.
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            cv.wait(lock, stop, [] { return false; });
            ended = true;
        });
        ASSERT_TRUE(t.has_value());
    }
    // Leaving the scope destroyed the std::jthread, which asks for the stop and then joins, so
    // ended is already set and no wait is needed.
    EXPECT_TRUE(ended.load());
}

// The group's life: a thread may start another from inside (no self-join), refuse_new lets the
// running ones finish, close stops and joins them, and a failed spawn gives its reason.
TEST(ThreadGroup, StartsFromWithinRefusesWhenClosingAndJoinsOnClose) {
    std::atomic<int> stopped{0};
    std::promise<void> inner_started;
    auto inner_started_f = inner_started.get_future();
    auto group = std::make_unique<common::ThreadGroup>();
    const auto wait_stop = [&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        ++stopped;
    };
    ASSERT_TRUE(group->start(common::spawn_owned, "outer", [&](std::stop_token) {
        auto inner = group->start(common::spawn_owned, "inner", wait_stop, "fermé");
        EXPECT_TRUE(inner.has_value());
        inner_started.set_value();
    }, "fermé"));
    // The inner thread must be started before refuse_new is called, or it could be turned away
    // too.
    ASSERT_EQ(inner_started_f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(group->start(common::spawn_owned, "waiting", wait_stop, "fermé"));

    group->refuse_new();
    // The last argument is the text that start returns as its error when the group takes no more
    // threads.
    auto refused = group->start(common::spawn_owned, "late", wait_stop, "arrêt en cours");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "arrêt en cours");
    // Still zero: refuse_new turns new threads away without asking the running ones to stop.
    EXPECT_EQ(stopped.load(), 0);

    group->close();
    // "inner" and "waiting" count one each. "outer" ended by itself and "late" was refused, so
    // neither adds to it.
    EXPECT_EQ(stopped.load(), 2);

    common::ThreadGroup failing;
    // This spawner fails each time, so the error must be its own text and not the "fermé" kept for
    // a closed group.
    const common::Spawner no_threads = [](std::string, std::function<void(std::stop_token)>)
        -> std::expected<std::jthread, std::string> { return std::unexpected(std::string("plus de fils")); };
    auto failed = failing.start(no_threads, "x", [](std::stop_token) {}, "fermé");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "plus de fils");
}

// An exit joins every thread of a group: all are asked to stop before the first is joined, so
// the exit waits for the slowest of them, not for each one's wake-up in turn.
TEST(ThreadGroup, CloseAsksEveryThreadBeforeJoiningOne) {
    constexpr int N = 3;
    std::mutex m;
    std::condition_variable cv;
    int asked = 0, saw_all = 0, started = 0;
    common::ThreadGroup group;
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(group.start(common::spawn_owned, "stopping", [&](std::stop_token stop) {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            std::condition_variable_any until_stop;
            until_stop.wait(lock, stop, [] { return false; });
            // If close joined each thread before asking the next, the first would see asked at 1,
            // wait out its two seconds and leave saw_all short of N.
            ++asked;
            cv.notify_all();
            // The others were asked too while this one ends.
            if (cv.wait_for(lock, std::chrono::seconds(2), [&] { return asked == N; })) ++saw_all;
        }, "fermé"));
    }
    {
        std::unique_lock lock(m);
        // Each thread holds m from its count until its wait releases it, so once N is seen under
        // the lock, all of them are waiting for the stop.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == N; }));
    }
    group.close();
    // The threads have been joined, so saw_all can be read without the lock.
    EXPECT_EQ(saw_all, N);
}

} // namespace
