// Sub-agent watching: the condensed steps, the tracker's reading of transcripts and description
// files, and the watch threads.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "ctx.hpp"
#include "eventually.hpp"
#include "workspace/subagents.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = app::workspace::subagents;
using namespace std::chrono_literals;
using Plain = nlohmann::json;

// Whole milliseconds, the fraction cut off. Tests pass a transcript's own time as the tracker's
// "now", which makes its age zero whatever the clock says.
std::int64_t mtime_ms(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// One transcript line as an assistant writes it, with its line feed: without that the tracker
// would hold the line back as unfinished.
std::string text_line(std::string_view text) {
    return Plain{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump() + "\n";
}

TEST(Clip, CutsLongTextsByCharacters) {
    // Each "é" takes two bytes in UTF-8, so this is 250 characters in 500 bytes. The limit of 200
    // characters then falls at byte 400, which a count by bytes would miss.
    const std::string e250 = [] { std::string s; for (int i = 0; i < 250; ++i) s += "é"; return s; }();
    EXPECT_EQ(sa::clip_start(e250), e250.substr(0, 400) + "…");
    EXPECT_EQ(sa::clip_start(e250.substr(0, 400)), e250.substr(0, 400));
    const std::string thousand = std::string(400, 'a') + std::string(600, 'b');
    // The end is kept here: of 1000 characters the 400 leading ones go, and the ellipsis stands in
    // front of the last 600.
    EXPECT_EQ(sa::clip_end(thousand), "…" + std::string(600, 'b'));
    EXPECT_EQ(sa::clip_end(std::string(600, 'c')), std::string(600, 'c'));
}

TEST(Condense, KeepsOnlyTheStepsOfAssistantAndUserLines) {
    const std::string command(250, 'x');
    // Shows four reductions at once: the command of 250 characters is cut to 200 plus an ellipsis,
    // `timeout` is dropped, the blank text vanishes as a block, and "done" loses the spaces around
    // it.
    const Plain tool{{"type", "assistant"},
                    {"message",
                     {{"content",
                       {{{"type", "tool_use"}, {"id", "tu1"}, {"name", "Bash"}, {"input", {{"command", command}, {"timeout", 5}}}},
                        {{"type", "text"}, {"text", "  \n "}},
                        {{"type", "text"}, {"text", "  done  "}}}}}}};
    EXPECT_EQ(sa::condense(tool.dump())->dump(),
              R"({"message":{"content":[{"id":"tu1","input":{"command":")" + std::string(200, 'x') +
                  R"(…"},"name":"Bash","type":"tool_use"},{"text":"done","type":"text"}]},"type":"assistant"})");
    // A result without a `tool_use_id` is kept, and the missing id is written as null.
    const Plain result{{"type", "user"}, {"message", {{"content", {{{"type", "tool_result"}, {"is_error", true}}}}}}};
    EXPECT_EQ(sa::condense(result.dump())->dump(),
              R"({"message":{"content":[{"is_error":true,"tool_use_id":null,"type":"tool_result"}]},"type":"user"})");
    // None of these gives a step: a user's plain text, a line of another type, content that is a
    // string and not an array, text that is no JSON, and a byte that is not UTF-8.
    for (std::string none : {R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})",
                             R"({"type":"system","message":{"content":[{"type":"text","text":"hi"}]}})",
                             R"({"type":"assistant","message":{"content":"plain"}})", "not json", "\xff"})
        EXPECT_FALSE(sa::condense(none)) << none;
}

TEST(SessionId, OneTo128LettersDigitsAndHyphens) {
    EXPECT_TRUE(sa::session_id_ok("0b6f-AZ-9"));
    EXPECT_TRUE(sa::session_id_ok(std::string(128, 'a')));
    // The id becomes a folder name in the path of the transcripts, so dots and slashes, which
    // could lead out of it, are refused along with the empty and the 129-character id.
    for (const std::string& bad : std::vector<std::string>{"", std::string(129, 'a'), "../x", "a_b", "a.b", "a b"})
        EXPECT_FALSE(sa::session_id_ok(bad)) << bad;
}

class TrackerTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        agents_ = dir_ / "subagents";
        fs::create_directories(agents_);
    }
    fs::path transcript(const std::string& id) { return agents_ / ("agent-" + id + ".jsonl"); }
    // Adds exactly these bytes and no line feed, so a test can leave a line half written.
    void append(const std::string& id, std::string_view bytes) {
        std::FILE* f = std::fopen(transcript(id).c_str(), "ab");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // The time is set by hand, in seconds, so that a second version written at once still differs
    // from the first by its time.
    void meta(const std::string& id, const Plain& value, std::int64_t mtime_s) {
        const fs::path p = agents_ / ("agent-" + id + ".meta.json");
        spit(p, value.dump());
        const timespec t{mtime_s, 0}, both[2] = {t, t};
        ::utimensat(AT_FDCWD, p.c_str(), both, 0);
    }
    // Takes the first content block of each line, which is enough for the lines `text_line` makes.
    static std::vector<std::string> texts(const nlohmann::ordered_json& update) {
        std::vector<std::string> out;
        for (const auto& l : update["lines"]) out.push_back(l["message"]["content"][0]["text"]);
        return out;
    }
    fs::path agents_;
};

TEST_F(TrackerTest, ABigTranscriptShowsOnlyWholeLinesOfItsLast512KiB) {
    std::string all;
    const std::size_t count = 3300; // lines of 617 bytes: 2 MB
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = text_line(fmt::format("{} {:05}", std::string(560, 'p'), i));
        all += line;
    }
    // The numbers are padded to five digits, so all lines have the same length and the division is
    // exact.
    const std::size_t length = all.size() / count;
    append("big", all);
    sa::DirTracker tracker(agents_);
    const std::int64_t NOW = mtime_ms(transcript("big"));
    const auto first = tracker.poll(NOW);
    ASSERT_EQ(first.size(), 1u);
    const auto lines = texts(first[0]);
    const std::size_t offset = all.size() - sa::TAIL_BYTES;
    // The tail has to begin inside a line. On a boundary that line would be whole, and adding one
    // below would skip it.
    ASSERT_NE(offset % length, 0u);
    const std::size_t first_whole = offset / length + 1;
    ASSERT_EQ(lines.size(), count - first_whole);
    EXPECT_TRUE(lines.front().ends_with(fmt::format(" {:05}", first_whole)));
    EXPECT_TRUE(lines.back().ends_with(fmt::format(" {:05}", count - 1)));
    EXPECT_EQ(first[0]["agentId"], "big");
    EXPECT_EQ(first[0]["stale"], false);
    // Nothing new: no news.
    EXPECT_TRUE(tracker.poll(NOW).empty());
}

TEST_F(TrackerTest, ALineIsCondensedOnceWhenItsLineFeedArrives) {
    const std::string line = text_line("step one");
    append("a", line.substr(0, 20));
    const std::int64_t NOW = mtime_ms(transcript("a"));
    sa::DirTracker tracker(agents_);
    auto first = tracker.poll(NOW);
    ASSERT_EQ(first.size(), 1u);
    // A newly seen agent is news by itself, even while its only line is unfinished.
    EXPECT_TRUE(first[0]["lines"].empty());
    // The missing rest and its line feed arrive. The text comes out whole only if the tracker
    // joins them to the 20 bytes of the first poll.
    append("a", line.substr(20));
    auto second = tracker.poll(NOW);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(texts(second[0]), std::vector<std::string>{"step one"});
    EXPECT_TRUE(tracker.poll(NOW).empty());
    // A rewritten, shorter file is read again from its start.
    spit(transcript("a"), text_line("again"));
    EXPECT_EQ(texts(tracker.poll(NOW).at(0)), std::vector<std::string>{"again"});
}

TEST_F(TrackerTest, AFinishedAgentIsReadOnceFromItsTranscriptThenLookedAtEvery15Polls) {
    append("done", text_line("old"));
    // Two values that do not fit: "Background" with a capital is not taken as background, and an
    // agent type that is a number is given as an empty string.
    meta("done", {{"finished", true}, {"description", "d"}, {"requestShape", "Background"}, {"agentType", 3}}, 1000);
    sa::DirTracker tracker(agents_);
    const std::int64_t NOW = mtime_ms(transcript("done"));
    auto first = tracker.poll(NOW);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(texts(first[0]), std::vector<std::string>{"old"});
    EXPECT_EQ(first[0]["finished"], true);
    EXPECT_EQ(first[0]["background"], false);
    EXPECT_EQ(first[0]["agentType"], "");
    // The transcript has grown, but a finished agent is passed over for 14 polls, and the
    // fifteenth brings the new line.
    append("done", text_line("late"));
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(tracker.poll(NOW).empty()) << i;
    auto looked = tracker.poll(NOW);
    ASSERT_EQ(looked.size(), 1u);
    EXPECT_EQ(texts(looked[0]), std::vector<std::string>{"late"});
}

TEST_F(TrackerTest, StaleAfterHalfAnHourWithoutWritesAndFinishedFromItsDescription) {
    append("s", text_line("x"));
    meta("s", {{"description", "work"}, {"requestShape", "background"}}, 1000);
    sa::DirTracker tracker(agents_);
    const std::int64_t written = mtime_ms(transcript("s"));
    auto first = tracker.poll(written + 1000);
    EXPECT_EQ(first.at(0)["background"], true);
    EXPECT_EQ(first.at(0)["description"], "work");
    // Exactly 1800 s after the last write is not stale yet; one second more is. The change of that
    // flag alone makes an update, with no lines in it.
    EXPECT_TRUE(tracker.poll(written + 1800 * 1000).empty());
    auto stale = tracker.poll(written + 1801 * 1000);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0]["stale"], true);
    EXPECT_TRUE(stale[0]["lines"].empty());
    // The description alone changes: news, even with the transcript untouched.
    meta("s", {{"description", "work"}, {"requestShape", "background"}, {"finished", true}}, 2000);
    std::vector<nlohmann::ordered_json> finished;
    // The changed description may be noticed only at a later poll, so up to 15 are made, stopping
    // at the first that brings news.
    for (int i = 0; i < 15 && finished.empty(); ++i) finished = tracker.poll(written + 1802 * 1000);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["finished"], true);
    // The last write is 1802 s old, but a finished agent is not called stale.
    EXPECT_EQ(finished[0]["stale"], false);
}

class WatchTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // The commands use the watchers held in the caller's states. A period of 10 ms keeps the
        // waits below short.
        c.states.manage(std::make_shared<sa::SubagentWatchers>(sa::WatchOptions{.period = 10ms}));
    }
    sa::SubagentWatchers& watchers() { return *c.states.get<sa::SubagentWatchers>(); }
    app_test::Caller c;
};

TEST_F(WatchTest, AWatchSendsItsFirstEventAtOnceThenOnlyNews) {
    const nlohmann::ordered_json args{{"watchId", "w1"}, {"projectCwd", (dir_ / "proj").native()}, {"sessionId", "abc-1"}};
    ASSERT_TRUE(c.call(sa::subagents_watch, args));
    ASSERT_TRUE(test_support::eventually([&] { return c.events(sa::EVENT).size() == 1; }));
    // The first event comes even with no agent to show: the session's folder is created only
    // further down, and the running watch then picks it up.
    EXPECT_EQ(c.events(sa::EVENT)[0].payload, R"({"watchId":"w1","sessionId":"abc-1","initial":true,"agents":[]})");
    const fs::path dir = sa::subagents_dir(dir_ / "proj", "abc-1");
    EXPECT_EQ(dir.filename(), "subagents");
    EXPECT_EQ(dir.parent_path().filename(), "abc-1");
    fs::create_directories(dir);
    spit(dir / "agent-x.jsonl", text_line("hello"));
    ASSERT_TRUE(test_support::eventually([&] { return c.events(sa::EVENT).size() == 2; }));
    const auto second = Plain::parse(c.events(sa::EVENT)[1].payload);
    EXPECT_EQ(second["initial"], false);
    EXPECT_EQ(second["agents"][0]["lines"][0]["message"]["content"][0]["text"], "hello");
    // The same id again replaces the watch; one thread stays.
    ASSERT_TRUE(c.call(sa::subagents_watch, args));
    EXPECT_EQ(watchers().size(), 1u);
    ASSERT_TRUE(c.call(sa::subagents_unwatch, {{"watchId", "w1"}}));
    EXPECT_EQ(watchers().size(), 0u);
    // The replacing watch may have sent a first event of its own, so the count is taken after the
    // unwatch and compared with itself 50 ms later, about five periods.
    const auto after = c.events(sa::EVENT).size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.events(sa::EVENT).size(), after);
    // Ending a watch that does not exist succeeds, so a caller may unwatch twice.
    EXPECT_TRUE(c.call(sa::subagents_unwatch, {{"watchId", "never"}}));
}

TEST_F(WatchTest, BlankIdsAndUnsafeSessionIdsAreRefusedBeforeAnyWatch) {
    // A single space counts as blank. The session id is well formed here, so the refusal comes
    // from the watch id, though the message names both.
    auto blank = c.call(sa::subagents_watch, {{"watchId", " "}, {"projectCwd", "/p"}, {"sessionId", "s"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), common::Error::invalid("session_id / watch_id vides"));
    auto unsafe = c.call(sa::subagents_watch, {{"watchId", "w"}, {"projectCwd", "/p"}, {"sessionId", "../../etc"}});
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(), common::Error::invalid(R"(invalid session id: "../../etc")"));
    EXPECT_EQ(watchers().size(), 0u);
}

} // namespace
