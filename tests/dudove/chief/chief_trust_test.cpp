/*
 * Checks two things: the judgement on whether a tool call brings in outside content, and the mark
 * on disk that records it. The judgement depends on the tool's name, its JSON input and the
 * workspace folder, so the fixture builds a small workspace with a link leading out of it. The
 * mark is chief-taint.json in the home folder: taint writes a reason and keeps the time of the
 * last clear, while clear writes a new time and drops the reason. A last test covers the glob
 * patterns refused on their form alone.
 */
#include "chief/trust.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace trust = dudove::chief::trust;
using trust::Json;

class Trust : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (HasFatalFailure()) return;
        ws_ = dir_ / "ws";
        fs::create_directories(ws_ / "notes");
        fs::create_directories(ws_ / "inbox");
        fs::create_directories(ws_ / "jobs" / "j1");
        std::ofstream(ws_ / "notes" / "plan.md") << "plan";
        std::ofstream(ws_ / "inbox" / "message.txt") << "hi";
        // The link points to the workspace's parent, so "escape/secret" looks like an inside path
        // but resolves to a place outside.
        fs::create_directory_symlink(dir_, ws_ / "escape");
    }

    fs::path ws_;
};

TEST_F(Trust, OutsideContentByToolAndInput) {
    struct Case {
        std::string tool;
        Json input;
        bool untrusted;
    };
    const std::string abs_plan = (ws_ / "notes" / "plan.md").native();
    const std::vector<Case> cases{
        {"Read", {{"file_path", "notes/plan.md"}}, false},
        {"Read", {{"file_path", abs_plan}}, false},
        {"Read", {{"file_path", "notes/new/draft.md"}}, false}, // not there yet
        {"Read", {{"file_path", "inbox/message.txt"}}, true},
        {"Read", {{"file_path", "jobs/j1/in/a.txt"}}, true},
        {"Read", {{"file_path", "missing/../../secret"}}, true},
        {"Read", {{"file_path", "../secret"}}, true},
        {"Read", {{"file_path", "escape/secret"}}, true},
        {"Read", {{"file_path", "/etc/passwd"}}, true},
        {"Read", {{"file_path", "~/notes"}}, true},
        {"LS", Json::object(), true},
        {"LS", {{"path", nullptr}}, true},
        {"LS", {{"path", "notes"}}, false},
        {"LS", {{"path", "~/Documents"}}, true},
        {"Grep", {{"pattern", "x"}}, true},
        {"Grep", {{"path", "."}, {"glob", "*.md"}}, false},
        {"Grep", {{"path", "."}, {"glob", "{a,b}.md"}}, true},
        {"Grep", {{"path", "."}, {"glob", "../x"}}, true},
        {"Grep", {{"path", "."}, {"glob", "/etc/*"}}, true},
        {"Glob", {{"pattern", "*.md"}}, true},
        {"Glob", {{"pattern", "notes/*.md"}}, false},
        {"Glob", {{"pattern", "notes/*.md"}, {"path", "/etc"}}, true},
        {"Glob", {{"pattern", "/etc/*.conf"}}, true},
        {"Glob", {{"pattern", "inbox/*"}}, true},
        {"Glob", {{"pattern", 3}}, true},
        {"Write", {{"file_path", "/etc/passwd"}}, false},
        {"TodoWrite", Json::object(), false},
        {"mcp__kestrune-agent__memory_add", Json::object(), false},
        {"mcp__kestrune-agent__chief_session_send", Json::object(), false},
        {"mcp__kestrune-agent__mail_read", Json::object(), true},
        {"mcp__other__memory_add", Json::object(), true},
        {"Bash", {{"command", "cat notes/plan.md"}}, true},
        {"WebFetch", {{"url", "https://example.com"}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trust::untrusted_source(c.tool, c.input, ws_), c.untrusted) << c.tool << " " << c.input.dump();
}

TEST_F(Trust, AFolderThatDoesNotResolveHasNoInside) {
    // The workspace itself is missing, so no path can be shown to lie in it and even a plain
    // relative name counts as outside.
    EXPECT_TRUE(trust::untrusted_source("Read", {{"file_path", "a"}}, dir_ / "gone"));
}

TEST_F(Trust, RealFormOfMissingPaths) {
    const fs::path canonical = fs::canonical(ws_);
    // Only "notes" exists: the existing part is resolved and the missing rest is appended. The
    // expected value starts from the canonical folder because the temporary folder may itself be
    // reached through a link.
    EXPECT_EQ(trust::real(ws_ / "notes" / "a" / "b.md"), canonical / "notes" / "a" / "b.md");
    EXPECT_EQ(trust::real(ws_ / "escape" / "x"), fs::canonical(dir_) / "x");
    // Going up from a folder that does not exist has no defined result, so there is no answer
    // rather than a guess made on the text.
    EXPECT_EQ(trust::real(ws_ / "gone" / ".." / "x"), std::nullopt);
}

TEST_F(Trust, OnlyAWrittenClearLiftsTheMark) {
    dudove::home::Home home{dir_ / "home"};
    fs::create_directories(home.root);
    const fs::path file = home.root / "chief-taint.json";
    EXPECT_FALSE(trust::tainted(home));
    ASSERT_TRUE(trust::taint(home, "boîte du chef lue"));
    // A home that was never cleared has 0 as its "since".
    EXPECT_EQ(slurp(file), R"({"since":0,"why":"boîte du chef lue"})");

    // The mark file cannot be replaced: the session stays marked.
    fs::remove(file);
    // A folder with something in it cannot be replaced by a file. The written reason was removed
    // just before, so the mark still reported below comes from a file that cannot be read: failure
    // counts as marked.
    fs::create_directories(file / "x");
    EXPECT_FALSE(trust::clear(home, 1234));
    EXPECT_TRUE(trust::tainted(home));
    fs::remove_all(file);

    ASSERT_TRUE(trust::clear(home, 1234));
    EXPECT_FALSE(trust::tainted(home));
    EXPECT_EQ(slurp(file), R"({"since":1234})");
    EXPECT_EQ(trust::since(home), 1234);
    ASSERT_TRUE(trust::taint(home, "pièce jointe"));
    // The new reason is added next to 1234; losing that time would forget when the last clear took
    // place.
    EXPECT_EQ(slurp(file), R"({"since":1234,"why":"pièce jointe"})");
}

// Turns, the gateway and the API mark the session at once: every mark is written, whole.
TEST_F(Trust, MarksFromSeveralThreadsAtOnceAreAllWritten) {
    dudove::home::Home home{dir_ / "home"};
    fs::create_directories(home.root);
    // The starting time of 77 has to survive all 200 marks, which shows that each write carries
    // over what the file held.
    ASSERT_TRUE(trust::clear(home, 77));
    // Four threads share this counter, so it is atomic; it is compared only once they have all
    // been joined.
    std::atomic<int> failed{0};
    std::vector<std::thread> markers;
    for (int t = 0; t < 4; ++t)
        markers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (!trust::taint(home, "pièce jointe")) ++failed;
        });
    for (auto& m : markers) m.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(slurp(home.root / "chief-taint.json"), R"({"since":77,"why":"pièce jointe"})");
}

// Braces, a ".." step in any position, a leading "/" and a leading "~" are each enough to make a
// pattern risky, while "**" is not. An empty pattern is accepted.
TEST(RiskyGlob, Forms) {
    EXPECT_FALSE(trust::risky_glob(""));
    EXPECT_FALSE(trust::risky_glob("src/**/*.cpp"));
    EXPECT_TRUE(trust::risky_glob("{a,b}"));
    EXPECT_TRUE(trust::risky_glob("a/../b"));
    EXPECT_TRUE(trust::risky_glob("/etc"));
    EXPECT_TRUE(trust::risky_glob("~/x"));
}

} // namespace
