#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "../base/home_fixture.hpp"
#include "common/text.hpp"
#include "sessions/scrollback.hpp"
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
    // As the terminal commands do: the output kept, then handed on.
    DataCallback keeping(std::shared_ptr<OutputReplay> replay) {
        return [this, replay, out = collect()](const std::string& id, std::string_view bytes, std::stop_token stop) {
            replay->add(bytes, [&](std::string_view kept) { out(id, kept, stop); });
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
            if (other != c.runs) {
                EXPECT_EQ(m.find_running(TerminalKind::claude, other), std::nullopt) << other;
            }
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

// What a pane is sent again: the last lines asked for, and once the ring has dropped output, from
// a line's start (or a character's, when no line is kept whole).
TEST(OutputReplay, KeepsTheLastLinesFromALineStart) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::size_t lines;
        std::string want_start; // what the replay begins with
        std::size_t want_size;
    };
    const std::string full(OutputReplay::KEPT, 'x');
    const std::string lined = [] {
        std::string s;
        for (int i = 0; s.size() < OutputReplay::KEPT + 1000; ++i) s += "line-" + std::to_string(i) + "\r\n";
        return s;
    }();
    // é, two bytes each, one past the ring: it drops the first é's first byte.
    std::string accents;
    while (accents.size() < OutputReplay::KEPT) accents += "\xc3\xa9";
    accents += "b";
    const std::vector<Case> cases = {
        {"all kept", {"a\nb\nc"}, 0, "a\nb\nc", 5},
        {"last two lines", {"a\nb\nc"}, 2, "b\nc", 3},
        {"a final line feed ends a line", {"a\nb\nc\n"}, 2, "b\nc\n", 4},
        {"fewer lines than asked", {"a\nb"}, 9, "a\nb", 3},
        {"across chunks", {"a\nb", "c\nd\n"}, 1, "d\n", 2},
        {"the ring cuts at a line", {"partial", full, "\nnext\n"}, 0, "next\n", 5},
        {"a chunk larger than the ring", {lined}, 0, "line-", 0},
        {"no line kept whole", {accents}, 0, "\xc3\xa9", OutputReplay::KEPT - 1},
        // The ring's end falls inside the last line, the line before it in the ring's first half.
        {"the last line across the ring's end",
         {std::string(OutputReplay::KEPT - 20, 'x') + "\n" + std::string(9, 'x'), "p\nq" + std::string(17, 'r')}, 1,
         "qrrr", 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputReplay r;
        for (const auto& chunk : c.chunks) r.add(chunk, [](std::string_view) {});
        const std::string kept = r.kept(c.lines);
        EXPECT_TRUE(kept.starts_with(c.want_start)) << kept.substr(0, 40);
        if (c.want_size) {
            EXPECT_EQ(kept.size(), c.want_size);
        }
        EXPECT_LE(kept.size(), OutputReplay::KEPT);
        EXPECT_TRUE(common::text::is_valid_utf8(kept));
    }
}

// A full replay costs each chunk its own size: 80 MiB through a full one is a copy of 80 MiB,
// where moving the whole kept output per chunk would move 80 GiB.
TEST(OutputReplay, AFullReplayCostsAChunkItsOwnSize) {
    OutputReplay r(std::string(OutputReplay::KEPT, 'x'));
    const std::string chunk = std::string(4095, 'y') + "\n";
    std::size_t sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20'000; ++i) r.add(chunk, [&](std::string_view s) { sent += s.size(); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(sent, 20'000u * chunk.size());
    const std::string kept = r.kept();
    EXPECT_EQ(kept.size() % chunk.size(), 0u);
    EXPECT_GE(kept.size(), OutputReplay::KEPT - chunk.size());
    EXPECT_TRUE(kept.starts_with("yyy"));
}

// The history written is what the ring keeps, from a line's start, wherever the ring's end and
// its first line fall.
TEST_F(Terminals, TheHistoryWrittenIsWhatTheRingKeeps) {
    const std::string most(OutputReplay::KEPT - 10, 'x');
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"whole", {"a\nb", "c\n"}},
        {"the first line in the first half", {most, "\n" + std::string(20, 'z')}},
        {"the first line in the second half", {most, std::string(20, 'w') + "\nend\n"}},
        {"the ring's end at a line's", {most, std::string(9, 'w') + "\n" + "tail"}},
    };
    for (const auto& [name, chunks] : cases) {
        SCOPED_TRACE(name);
        OutputReplay r;
        for (const auto& chunk : chunks) r.add(chunk, [](std::string_view) {});
        r.store_as("p1", "tab-w");
        ASSERT_TRUE(r.unsaved());
        ASSERT_TRUE(r.save());
        EXPECT_FALSE(r.unsaved());
        const auto stored = scrollback::load("p1", "tab-w").value();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), r.kept().size());
        EXPECT_TRUE(*stored == r.kept()) << stored->substr(0, 40);
    }
}

// The history follows a Claude terminal's conversation, is written when the terminal ends, and a
// deleted one is written no more.
TEST_F(Terminals, TheHistoryIsWrittenUnderTheTabItRunsAndNoMoreOnceDeleted) {
    const auto bin = dir_ / "claude";
    std::ofstream(bin) << "#!/bin/sh\nexec sleep 60\n";
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    ::setenv("KESTRUNE_CLAUDE_BIN", bin.c_str(), 1);
    const std::string x = "aaaaaaaa-0000-4000-8000-00000000000a";
    const std::string y = "bbbbbbbb-0000-4000-8000-00000000000b";
    {
        TerminalManager m;
        auto replay = std::make_shared<OutputReplay>("before\r\n");
        replay->store_as("p1", x);
        ASSERT_TRUE(m.spawn_claude("t", dir_, 80, 24, false, x, collect(), replay));
        m.follow_session(x, y);
        m.kill("t");
    }
    EXPECT_EQ(scrollback::load("p1", y).value(), std::optional<std::string>("before\r\n"));
    EXPECT_EQ(scrollback::load("p1", x).value(), std::nullopt);
    {
        TerminalManager m;
        auto replay = std::make_shared<OutputReplay>();
        replay->store_as("p1", "tab-s");
        ASSERT_TRUE(m.spawn_shell("s", dir_, 80, 24, keeping(replay), replay));
        // Written once the output rests, the terminal running on.
        ASSERT_TRUE(m.write("s", "echo rested-$((2*3))\n"));
        std::optional<std::string> stored;
        for (int i = 0; i < 1000 && !(stored && stored->find("rested-6") != std::string::npos); ++i) {
            std::this_thread::sleep_for(10ms);
            stored = scrollback::load("p1", "tab-s").value();
        }
        ASSERT_TRUE(stored && stored->find("rested-6") != std::string::npos);
        EXPECT_EQ(m.size(), 1u);
        m.forget_history("p1", "tab-s");
        ASSERT_TRUE(scrollback::clear("p1", "tab-s"));
        ASSERT_TRUE(m.write("s", "echo after-$((3*3))\n"));
        ASSERT_TRUE(saw("s", "after-9"));
    }
    EXPECT_EQ(scrollback::load("p1", "tab-s").value(), std::nullopt);
    ::unsetenv("KESTRUNE_CLAUDE_BIN");
}

} // namespace
