// The report cards: which files are cards, which polls announce them, and their texts handed over.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "ctx.hpp"
#include "eventually.hpp"
#include "common/thread.hpp"
#include "workspace/report.hpp"

namespace {

namespace fs = std::filesystem;
namespace report = app::workspace::report;
using namespace std::chrono_literals;

// Each test stores its cards in the `reports` folder under the fixture's root. The caller `c`
// gives the commands their context and collects the events they emit.
class ReportTest : public app_test::HomeTest {
protected:
    fs::path reports() { return root() / "reports"; }
    // A card as kestrune-mcp stores it: whole, through a temporary renamed over it.
    // With `mtime_ms`, the card arrives with that time already set, as one change.
    void store(const std::string& term, std::string_view text, std::optional<std::int64_t> mtime_ms = std::nullopt) {
        fs::create_directories(reports());
        spit(reports() / (term + ".json.tmp"), text);
        if (mtime_ms) set_file_mtime_ms(term + ".json.tmp", *mtime_ms);
        fs::rename(reports() / (term + ".json.tmp"), reports() / (term + ".json"));
    }
    void set_mtime_ms(const std::string& term, std::int64_t ms) { set_file_mtime_ms(term + ".json", ms); }
    void set_file_mtime_ms(const std::string& name, std::int64_t ms) {
        // Splits milliseconds into the seconds and nanoseconds of a timespec: 1'000'001 becomes
        // 1000 s and 1'000'000 ns.
        const timespec t{ms / 1000, (ms % 1000) * 1'000'000};
        const timespec both[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, (reports() / name).c_str(), both, 0), 0);
    }
    app_test::Caller c;
};

TEST_F(ReportTest, OnlyLowerCaseJsonFilesWithATextAreListed) {
    EXPECT_TRUE(report::list_reports()->empty());
    store("t-1", R"({"a":1})");
    // A card's text is handed over as a string and is not parsed, so one that is no JSON is listed
    // too.
    store("t_2", "not json at all");
    spit(reports() / "x.JSON", "{}");
    spit(reports() / "y.json.tmp", "{}");
    // The byte 0xff is not valid UTF-8, so this card is missing from the listing, yet the scan
    // below counts it with `t-1` and `t_2`. The upper-case name, the temporary and the folder
    // count in neither.
    spit(reports() / "bad.json", "\xff");
    fs::create_directory(reports() / "dir.json");
    auto listed = c.call(report::list_reports_command);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->dump(), R"({"t-1":"{\"a\":1}","t_2":"not json at all"})");
    // The invalid text is still a card to announce.
    EXPECT_EQ(report::scan(reports()).size(), 3u);
}

TEST_F(ReportTest, APollAnnouncesAddedAndChangedCardsOnly) {
    store("a", "1");
    store("b", "1");
    set_mtime_ms("a", 1'000'000);
    set_mtime_ms("b", 1'000'000);
    const auto first = report::scan(reports());
    EXPECT_EQ(report::changed({}, first), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(report::changed(first, report::scan(reports())).empty());
    store("c", "1");
    // One millisecond is enough to make `a` a changed card, as its text and size stay the same.
    set_mtime_ms("a", 1'000'001);
    // A removed card is not announced: `b` is in the first scan only and is missing from the
    // result.
    fs::remove(reports() / "b.json");
    EXPECT_EQ(report::changed(first, report::scan(reports())), (std::vector<std::string>{"a", "c"}));
}

TEST_F(ReportTest, TheWatcherSendsOneEventPerCardWithItsTermId) {
    store("t1", "{}");
    store("t2", "{}");
    store("t3", "{}");
    spit(reports() / "x.JSON", "{}");
    auto thread = common::spawn_owned("reports-watch", [&](std::stop_token stop) {
        report::poll_loop(stop, c.shell, reports(), 10ms);
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(test_support::eventually([&] { return c.events(report::EVENT).size() == 3; }));
    // Text and time arrive in one rename. Setting the time afterwards would let a 10 ms poll see
    // two changes and send a fifth event.
    store("t2", R"({"v":2})", 2'000'000);
    ASSERT_TRUE(test_support::eventually([&] { return c.events(report::EVENT).size() == 4; }));
    // Leaves time for several more polls, so that a repeated event would show in the count below.
    std::this_thread::sleep_for(50ms);
    // The loop uses `c` by reference, so the thread is stopped and joined before the final reading
    // of the events.
    thread->request_stop();
    thread->join();
    const auto events = c.events(report::EVENT);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload, R"({"term_id":"t1"})");
    EXPECT_EQ(events[3].payload, R"({"term_id":"t2"})");
    EXPECT_EQ(events[3].to, "*");
}

} // namespace
