/*
 * Exercises the line splitter on in-memory chunks and the file watcher on a real file in a
 * temporary directory. Lines reach the test through a callback while the test body goes on
 * running, so they are collected under a mutex or counted in an atomic. A test writes to the file,
 * then polls for up to five seconds until the expected count is there, and only then compares
 * contents. Anything a callback captures has to outlive the watcher that calls it.
 */
#include "base/jsonl_watcher.hpp"

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::jsonl_watcher;
using namespace std::chrono_literals;

// Runs the chunks through one shared pending buffer, so what one chunk leaves unfinished is
// completed by the next. Lines are copied out of their views, and rest receives the bytes still
// waiting for a newline.
std::vector<std::string> split_all(std::vector<std::string_view> chunks, std::string* rest = nullptr) {
    std::vector<std::string> out;
    std::string pending;
    for (auto c : chunks) split_lines(pending, c, [&](std::string_view l) { out.emplace_back(l); });
    if (rest) *rest = pending;
    return out;
}

TEST(JsonlLines, CompleteLinesOnlyInOrder) {
    std::string rest;
    // Four newlines give two lines: the carriage return before a newline is dropped, and a line
    // left empty by that is skipped.
    EXPECT_EQ(split_all({"a\r\n\n\r\nb\n"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_all({"{\"ti", "tle\":1}\nnext"}, &rest), (std::vector<std::string>{"{\"title\":1}"}));
    EXPECT_EQ(rest, "next");
    // A character cut between two reads is whole once both halves are in.
    EXPECT_EQ(split_all({"\xc3", "\xa9\n"}), (std::vector<std::string>{"é"}));
    // Bytes that never become UTF-8 no longer hold back the lines after them.
    EXPECT_EQ(split_all({"a\xff" "b\nc\n"}), (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "c"}));
}

class Watcher : public test_support::TempDirFixture {
protected:
    // The stream closes on return, so the bytes are in the file before the caller starts to poll.
    void append(std::string_view text) {
        std::ofstream out(file(), std::ios::app | std::ios::binary);
        out << text;
    }
    fs::path file() const { return dir_ / "n.jsonl"; }
    // Returns a copy made under the lock, so a comparison cannot race with a callback adding a
    // line.
    std::vector<std::string> seen() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The callback keeps a pointer to the fixture. Watchers are locals of the test body and so end
    // before the members it writes to.
    JsonlWatcher::Callback collect() {
        return [this](std::string_view l) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(l);
        };
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(Watcher, AFileMadeLaterIsFollowedFromItsStart) {
    auto w = JsonlWatcher::start(file(), collect(), From::Beginning, 10ms);
    ASSERT_TRUE(w);
    append("one\ntwo\nthr");
    // "thr" has no newline yet, so the count stops at two until "ee" completes it.
    ASSERT_TRUE(test_support::eventually([&] { return seen().size() == 2; }, 5s));
    append("ee\n");
    ASSERT_TRUE(test_support::eventually([&] { return seen().size() == 3; }, 5s));
    EXPECT_EQ(seen(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(Watcher, FromTheEndOnlyWhatIsAppended) {
    append("old\n");
    // Held in an optional so that the test can end the watcher while the fixture and the file live
    // on.
    std::optional<JsonlWatcher> w(*JsonlWatcher::start(file(), collect(), From::End, 10ms));
    append("new\n");
    ASSERT_TRUE(test_support::eventually([&] { return seen().size() == 1; }, 5s));
    EXPECT_EQ(seen(), std::vector<std::string>{"new"});
    w.reset();
    append("after\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen(), std::vector<std::string>{"new"});
}

TEST_F(Watcher, FromTheEndTheLineUnderWayComesWhole) {
    struct Case {
        const char* what;
        std::string at_start;
        std::string line;
    };
    // Longer than one read back from the end.
    const std::string long_line = "{\"title\":\"" + std::string(9000, 'x') + "\"}";
    // The long line is 9012 bytes: 8500 are there at the start and 512 come later.
    const std::vector<Case> cases{
        {"after whole lines", "old\n{\"tit", "{\"title\":\"Build done\"}"},
        {"the only line", "{\"tit", "{\"title\":\"Build done\"}"},
        {"a long one", "old\n" + long_line.substr(0, 8500), long_line},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(file(), ec);
        append(c.at_start);
        std::vector<std::string> got;
        std::mutex mu;
        // got and mu are declared before the watcher, so they are destroyed after it.
        auto w = JsonlWatcher::start(
            file(), [&](std::string_view l) { std::lock_guard lock(mu); got.emplace_back(l); }, From::End, 10ms);
        ASSERT_TRUE(w) << c.what;
        std::this_thread::sleep_for(30ms); // a pass or two over the unfinished line
        // For "old\n{\"tit" the newline is at 3, so the partial line is the 5 bytes after it and
        // only the rest of the line is appended.
        const auto nl = c.at_start.rfind('\n');
        const std::string partial = nl == std::string::npos ? c.at_start : c.at_start.substr(nl + 1);
        ASSERT_TRUE(c.line.starts_with(partial)) << c.what;
        append(c.line.substr(partial.size()) + "\nnext\n");
        ASSERT_TRUE(test_support::eventually([&] { std::lock_guard lock(mu); return got.size() == 2; }, 5s)) << c.what;
        // Declared after the watcher, so the lock is released before the watcher ends and a
        // callback waiting for it can finish.
        std::lock_guard lock(mu);
        // Not EXPECT_EQ: a long line would fill the report.
        EXPECT_TRUE(got[0] == c.line) << c.what << ": the first line starts with " << got[0].substr(0, 30);
        EXPECT_EQ(got[1], "next") << c.what;
    }
}

// Dropping the watcher of a terminal that is replaying a long transcript (kill_terminal) ends the
// pass in progress instead of waiting for the rest of the file.
TEST_F(Watcher, DroppingItDuringALongPassReturnsAtOnceAndDeliversNothingMore) {
    constexpr int LINES = 40'000;
    {
        std::ofstream out(file(), std::ios::binary);
        const std::string line = "{\"type\":\"assistant\",\"text\":\"" + std::string(60, 'x') + "\"}\n";
        // At 100us or more a line, 40,000 lines take at least four seconds, far beyond the 250ms
        // allowed below.
        for (int i = 0; i < LINES; ++i) out << line;
    }
    std::atomic<int> delivered{0};
    // Each line costs the consumer a little, as the events of a replay do: the whole pass takes seconds.
    auto w = std::make_unique<JsonlWatcher>(*JsonlWatcher::start(file(), [&](std::string_view) {
        delivered.fetch_add(1);
        std::this_thread::sleep_for(100us);
    }));
    ASSERT_TRUE(test_support::eventually([&] { return delivered.load() > 0; }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    w.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LE(took, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const int at_drop = delivered.load();
    // Fewer than all the lines shows that the drop cut the pass short; after a finished pass the
    // time measured would prove nothing.
    EXPECT_LT(at_drop, LINES);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(delivered.load(), at_drop);
}

} // namespace
