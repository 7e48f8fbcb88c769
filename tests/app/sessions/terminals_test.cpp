#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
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
    constexpr int terminals = 5;
    for (int i = 0; i < terminals; ++i) {
        const std::string id = "t" + std::to_string(i);
        ASSERT_TRUE(m.spawn_shell(id, dir_, 80, 24, collect()));
        // A child that ignores the hang-up holds its terminal for the whole grace.
        ASSERT_TRUE(m.write(id, "trap '' HUP; echo armed-$((1+1))\n"));
        ASSERT_TRUE(saw(id, "armed-2"));
    }
    const auto t0 = std::chrono::steady_clock::now();
    m.kill_all_blocking();
    const auto took = std::chrono::steady_clock::now() - t0;
    // One grace each, one after another, takes at least all of them; a shared one, one.
    EXPECT_LT(took, terminals * TerminalManager::KILL_GRACE);
    EXPECT_GE(took, TerminalManager::KILL_GRACE);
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

// A Claude terminal is known by the conversation it runs now: a tab that followed its move finds
// it, the old id does not, and a move of another conversation leaves it be.
TEST_F(Terminals, AClaudeTerminalIsFoundByTheConversationItMovedTo) {
    const auto bin = dir_ / "claude";
    std::ofstream(bin) << "#!/bin/sh\nexec sleep 60\n";
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    const char* was = std::getenv("KESTRUNE_CLAUDE_BIN");
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("KESTRUNE_CLAUDE_BIN", bin.c_str(), 1);
    struct Case {
        std::vector<std::pair<std::string, std::string>> moves;
        std::string runs;
    };
    const std::string x = "aaaaaaaa-0000-4000-8000-00000000000a";
    const std::string y = "bbbbbbbb-0000-4000-8000-00000000000b";
    const std::string z = "cccccccc-0000-4000-8000-00000000000c";
    for (const auto& c : {Case{{{x, y}}, y}, Case{{{x, y}, {y, z}}, z}, Case{{{z, y}}, x}}) {
        TerminalManager m;
        ASSERT_TRUE(m.spawn_claude("t", dir_, 80, 24, false, x, collect()));
        for (const auto& [from, to] : c.moves) m.follow_session(from, to);
        SCOPED_TRACE(c.runs);
        EXPECT_EQ(m.find_running(TerminalKind::claude, c.runs), std::optional<std::string>("t"));
        EXPECT_EQ(m.get_session_id("t"), std::optional<std::string>(c.runs));
        for (const auto& other : {x, y, z})
            if (other != c.runs) EXPECT_EQ(m.find_running(TerminalKind::claude, other), std::nullopt) << other;
        m.kill_all_blocking();
    }
    if (saved) ::setenv("KESTRUNE_CLAUDE_BIN", saved->c_str(), 1);
    else ::unsetenv("KESTRUNE_CLAUDE_BIN");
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
