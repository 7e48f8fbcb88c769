#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../base/home_fixture.hpp"
#include "sessions/terminals.hpp"

namespace {

using namespace app::sessions;
using namespace std::chrono_literals;

class Terminals : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        ::setenv("SHELL", "/bin/sh", 1);
    }
    DataCallback collect() {
        return [this](const std::string& id, std::string_view bytes, std::stop_token) {
            std::lock_guard lock(mu_);
            out_[id].append(bytes);
            cv_.notify_all();
        };
    }
    bool saw(const std::string& id, std::string_view text, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return out_[id].find(text) != std::string::npos; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::string> out_;
};

TEST_F(Terminals, KillAllSignalsEveryTerminalAndSharesOneGrace) {
    TerminalManager m;
    for (int i = 0; i < 5; ++i) {
        const std::string id = "t" + std::to_string(i);
        ASSERT_TRUE(m.spawn_shell(id, dir_, 80, 24, collect()));
        // A child that ignores the hang-up holds its terminal for the whole grace.
        ASSERT_TRUE(m.write(id, "trap '' HUP; echo armed-$((1+1))\n"));
        ASSERT_TRUE(saw(id, "armed-2"));
    }
    const auto t0 = std::chrono::steady_clock::now();
    m.kill_all_blocking();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 600ms);
    EXPECT_GE(took, 150ms);
    EXPECT_EQ(m.size(), 0u);
    const auto t1 = std::chrono::steady_clock::now();
    m.kill_all_blocking();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 10ms);
}

TEST_F(Terminals, AHandleOutlivesItsChildUntilKilled) {
    TerminalManager m;
    ASSERT_TRUE(m.spawn_shell("a", dir_, 80, 24, collect()));
    ASSERT_TRUE(m.write("a", "exit\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_FALSE(m.get_session_id("a"));
    m.kill("a");
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.write("a", "x").error(), common::Error::not_found("no such terminal"));
    EXPECT_FALSE(m.find_term_by_session("nobody"));
}

// A consumer that never takes the output (a hung page): the reader waits in the callback, the
// child blocks on its writes, and still neither kind of kill waits for the consumer.
TEST_F(Terminals, AReaderWaitingForItsConsumerHoldsNoKill) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "kill_all_blocking" : "kill");
        TerminalManager m;
        std::atomic<int> waiting{0};
        ASSERT_TRUE(m.spawn_shell("hung", dir_, 80, 24, [&](const std::string&, std::string_view, std::stop_token stop) {
            ++waiting;
            std::mutex mu;
            std::condition_variable_any never;
            std::unique_lock lock(mu);
            never.wait(lock, stop, [] { return false; });
        }));
        ASSERT_TRUE(m.write("hung", "yes kestrune\n"));
        for (int i = 0; i < 500 && waiting == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(waiting, 1);
        const auto t0 = std::chrono::steady_clock::now();
        if (all) m.kill_all_blocking();
        else m.kill("hung");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, TerminalManager::KILL_GRACE + 400ms);
        EXPECT_EQ(m.size(), 0u);
        EXPECT_EQ(waiting, 1);
    }
}

} // namespace
