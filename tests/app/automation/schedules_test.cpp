/*
 * Checks the schedule store from three sides: the live list held by SchedulesState, the
 * schedules.json file behind it, and the argument checks that run on incoming JSON. The fixture
 * tests work in a home folder under a manual clock, so a next run time can be compared exactly
 * instead of within a margin. Changes go through create, update or remove, then the tests compare
 * the returned schedule, the listed one and the one loaded back from disk. Tests about damaged
 * files write the file first and load afterwards, since the state read at load decides what the
 * first save does with the old bytes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "../base/home_fixture.hpp"
#include "log_capture.hpp"
#include "automation/schedules.hpp"
#include "common/clock.hpp"

namespace schedules_t {

namespace fs = std::filesystem;
using app::automation::schedules::Cadence;
using app::automation::schedules::CreateArgs;
using app::automation::schedules::SchedulesState;
using app::automation::schedules::UpdateArgs;
using test_support::slurp;
using test_support::spit;

// Starting time of the manual clock, in milliseconds. It is signed, while schedule times are
// unsigned, hence the casts in the comparisons.
constexpr std::int64_t T = 1'800'000'000'000;

class Schedules : public app_test::HomeTest {
protected:
    fs::path file() const { return root() / "schedules.json"; }
    // Builds interval arguments that differ only in length and name. The prompt keeps its outer
    // space and newline on purpose, so a test can tell a stored prompt from a trimmed one.
    CreateArgs every(std::uint64_t seconds, std::string name = "n") {
        return {.name = std::move(name), .target_session_id = "sess", .target_project_id = "proj", .prompt = " go\n",
                .cadence = {Cadence::Kind::interval, seconds}};
    }
    // Time moves only through advance_ms. The store reads this same object, so a test can create a
    // schedule, move the clock and see later calls use the new time.
    common::ManualClock clock_{T};
};

TEST_F(Schedules, AnIntervalCountsFromCreationAndTheFileShowsNoRunYet) {
    SchedulesState state({}, clock_);
    auto s = state.create(every(3600, "  Morning  "));
    ASSERT_TRUE(s) << s.error();
    // The name is trimmed but the prompt is stored exactly as given.
    EXPECT_EQ(s->name, "Morning");
    EXPECT_EQ(s->prompt, " go\n");
    // 3600 seconds become 3'600'000 ms, added to the creation time T.
    EXPECT_EQ(s->next_run_ms, static_cast<std::uint64_t>(T) + 3'600'000);
    EXPECT_EQ(s->created_ms, static_cast<std::uint64_t>(T));
    EXPECT_FALSE(s->paused);
    const std::string text = slurp(file());
    EXPECT_NE(text.find("\"last_run_ms\": null"), std::string::npos) << text;
    // Pins the written layout too: two spaces per level, and the kind before its value.
    EXPECT_NE(text.find("\"cadence\": {\n      \"kind\": \"interval\",\n      \"every_seconds\": 3600\n    }"), std::string::npos) << text;
    EXPECT_EQ(app::automation::schedules::load_from_disk(), state.list());
}

TEST_F(Schedules, AHugeIntervalSaturatesInsteadOfComingDueAtOnce) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    SchedulesState state({}, clock_);
    // Three ways past 64 bits. With max / 1000 + 1 the conversion to milliseconds itself overflows
    // and would wrap to 384. With max / 1000 the product still fits, 615 below the maximum, but
    // adding T does not. With max - 1 both steps would wrap, ending 2000 ms before T. A wrapped
    // time would lie in the past and be due at the next pass.
    for (std::uint64_t seconds : {max / 1000 + 1, max - 1, max / 1000}) {
        auto s = state.create(every(seconds));
        ASSERT_TRUE(s) << s.error();
        EXPECT_GT(s->next_run_ms, static_cast<std::uint64_t>(T)) << seconds;
        EXPECT_TRUE(state.due(static_cast<std::uint64_t>(T) + 1).empty()) << seconds;
    }
}

TEST_F(Schedules, AnUnknownIdIsRefusedAndTheFileIsLeftAsItWas) {
    SchedulesState state({}, clock_);
    ASSERT_TRUE(state.create(every(60)));
    const std::string before = slurp(file());
    // The time is compared as well as the text, because a rewrite with the same bytes would leave
    // the text equal.
    const auto mtime = fs::last_write_time(file());
    EXPECT_EQ(state.update({.id = "X"}).error(), common::Error::not_found("schedule not found: X"));
    EXPECT_EQ(state.remove("X").error(), common::Error::not_found("schedule not found: X"));
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(fs::last_write_time(file()), mtime);
}

TEST_F(Schedules, UnpausingCountsAMissedIntervalFromNowButKeepsAOnceTime) {
    SchedulesState state({}, clock_);
    auto hourly = state.create(every(3600));
    // A once cadence holds an absolute time. 5 ms is long before T, so this schedule is overdue
    // from the start.
    auto once = state.create({.name = "o", .target_session_id = "s", .target_project_id = "p", .prompt = "x",
                              .cadence = {Cadence::Kind::once, 5}});
    ASSERT_TRUE(hourly && once);
    for (const auto& id : {hourly->id, once->id}) {
        auto paused = state.update({.id = id, .paused = true});
        ASSERT_TRUE(paused);
        EXPECT_TRUE(paused->paused);
    }
    EXPECT_EQ(state.list()[0].next_run_ms, hourly->next_run_ms); // pausing keeps the time
    // Ten hours pass while the hourly run was planned for T plus one hour, so that run has been
    // missed.
    clock_.advance_ms(10 * 3'600'000);
    auto back = state.update({.id = hourly->id, .paused = false});
    ASSERT_TRUE(back);
    // Counted from now, the next run is T plus eleven hours. Keeping the old time would fire the
    // prompt the moment the schedule is resumed.
    EXPECT_EQ(back->next_run_ms, static_cast<std::uint64_t>(clock_.now_ms()) + 3'600'000);
    auto once_back = state.update({.id = once->id, .paused = false});
    ASSERT_TRUE(once_back);
    // A once time is the moment the user chose, so resuming does not move it, even when it is
    // past.
    EXPECT_EQ(once_back->next_run_ms, 5u);
    // The overdue once schedule is the one counted; the hourly one is an hour away.
    EXPECT_EQ(state.due(static_cast<std::uint64_t>(clock_.now_ms())).size(), 1u);
    // A new interval given with the unpause counts from now.
    auto changed = state.update({.id = once->id, .cadence = Cadence{Cadence::Kind::interval, 10}});
    ASSERT_TRUE(changed);
    // The schedule was already running again here, so the new cadence alone replaces the old time
    // of 5 with now plus 10'000 ms.
    EXPECT_EQ(changed->next_run_ms, static_cast<std::uint64_t>(clock_.now_ms()) + 10'000);
}

TEST_F(Schedules, AFailedSaveIsReturnedYetTheScheduleStaysListed) {
    // A plain file takes the path where the store needs its folder, which makes the save fail.
    spit(dir_ / ".kestrune", "not a folder");
    SchedulesState state({}, clock_);
    // The store takes 0 seconds; the one-minute minimum belongs to the argument checks tested
    // further down. The next run is T + 0, so due(T) below also shows that the comparison includes
    // the exact moment.
    auto s = state.create(every(0));
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().text.empty());
    // An error from create therefore does not mean that nothing was added: the entry is in memory
    // and can come due.
    ASSERT_EQ(state.list().size(), 1u);
    EXPECT_EQ(state.due(static_cast<std::uint64_t>(T)).size(), 1u); // an interval of 0 is due at every pass
}

TEST_F(Schedules, TheFileLoadsWholeOrNotAtAll) {
    fs::create_directories(root());
    // Leaves out last_run_ms and adds an unknown field. Neither stops the file from loading.
    const std::string good = R"({"id":"a","name":"n","target_session_id":"s","target_project_id":"p","prompt":"x",
        "cadence":{"kind":"once","at_ms":7},"paused":false,"next_run_ms":7,"created_ms":1,"extra":true})";
    spit(file(), "[" + good + "]");
    auto list = app::automation::schedules::load_from_disk();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].last_run_ms, std::nullopt);
    EXPECT_EQ(list[0].cadence, (Cadence{Cadence::Kind::once, 7}));
    std::string unpaused = good;
    // 15 is the length of the text "paused":false, with its quotes and comma, so what remains is
    // valid JSON that lacks one required field.
    unpaused.replace(unpaused.find("\"paused\":false,"), 15, "");
    // Not JSON at all, a second entry with just an id, and a second entry without its paused flag.
    // In the last two the first entry is good, yet it must not be loaded alone: the next save
    // would then drop the others for good.
    for (std::string bad : {std::string("not json"), "[" + good + R"(,{"id":"b"}])", "[" + good + "," + unpaused + "]"}) {
        spit(file(), bad);
        EXPECT_TRUE(app::automation::schedules::load_from_disk().empty()) << bad;
    }
}

// A file that does not parse is not wiped by the next change: it is logged at start-up and set
// aside, whole, before the first save writes the new list.
TEST_F(Schedules, AnUnreadableFileIsLoggedAndSetAsideBeforeTheFirstSave) {
    fs::create_directories(root());
    const std::string bad = R"([{"id":"a","name":"n"}, not json)";
    spit(file(), bad);
    // Must exist before the load, which writes the first log line.
    test_support::LogCapture logs;
    // load() reads the file, unlike the constructor used above, which is handed its starting list.
    auto state = SchedulesState::load();
    EXPECT_TRUE(state->list().empty());
    EXPECT_EQ(logs.count("schedules.json unreadable — starting from an empty list, the file is set aside at the next save"), 1u);
    EXPECT_EQ(slurp(file()), bad); // nothing written by the load
    // The state keeps the reason as text for the user, apart from the log.
    ASSERT_TRUE(state->told());
    EXPECT_TRUE(state->told()->starts_with("schedules.json cannot be read (")) << *state->told();
    auto s = state->create(every(60));
    ASSERT_TRUE(s) << s.error();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().native().starts_with("schedules.json.unreadable-")) aside.push_back(e.path());
    // Exactly one copy, found by prefix because the rest of its name varies.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), bad);
    // The copy holds the same prompts as the original, so it is readable by its owner alone.
    EXPECT_EQ(test_support::mode_of(aside[0]), 0600u);
    EXPECT_EQ(logs.count("unreadable schedules.json set aside"), 1u);
    EXPECT_EQ(app::automation::schedules::load_from_disk(), state->list());
    // Only once: the file written since is the store's own.
    ASSERT_TRUE(state->create(every(120)));
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(root()))
        copies += e.path().filename().native().starts_with("schedules.json.unreadable-");
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(app::automation::schedules::load_from_disk().size(), 2u);
}

TEST_F(Schedules, AMissingFileStartsEmptyWithoutAWord) {
    test_support::LogCapture logs;
    // An absent file and an unreadable one both give an empty list; the unreadable field is what
    // tells them apart, and it decides whether a copy is set aside.
    auto loaded = app::automation::schedules::read_from_disk();
    EXPECT_TRUE(loaded.list.empty());
    EXPECT_EQ(loaded.unreadable, std::nullopt);
    auto state = SchedulesState::load();
    ASSERT_TRUE(state->create(every(60)));
    EXPECT_EQ(logs.count("unreadable schedules.json set aside"), 0u);
}

TEST(ScheduleArgs, ACadenceOfAnotherKindOrWithoutItsValueIsRefused) {
    using app::automation::schedules::is_create_args;
    // Puts the given cadence text into otherwise complete arguments, so a refusal can come only
    // from the cadence.
    auto args = [](const char* cadence) {
        return nlohmann::ordered_json::parse(std::string(R"({"name":"n","target_session_id":"s","target_project_id":"p","prompt":"x","cadence":)") +
                                             cadence + "}");
    };
    EXPECT_EQ(is_create_args(args(R"({"kind":"interval","every_seconds":60})")), std::nullopt);
    EXPECT_EQ(is_create_args(args(R"({"kind":"daily","hour":3})")), "unknown variant `daily`, expected `once` or `interval`");
    EXPECT_EQ(is_create_args(args(R"({"kind":"once"})")), "missing field `at_ms`");
    // Without a kind the value cannot be interpreted, even though every_seconds is present.
    EXPECT_EQ(is_create_args(args(R"({"every_seconds":60})")), "missing field `kind`");
    EXPECT_EQ(is_create_args(args(R"({"kind":"interval","every_seconds":-1})")),
              "invalid type for field `every_seconds`: expected a non-negative integer");
    // Several fields are missing here, and the message names one of them.
    EXPECT_EQ(is_create_args(nlohmann::ordered_json::parse(R"({"name":"n"})")), "missing field `target_session_id`");
    // Under a minute, typed 0 included, would flood the session with prompts.
    const std::string short_one = "the interval is under one minute: a schedule runs at most once a minute";
    EXPECT_EQ(is_create_args(args(R"({"kind":"interval","every_seconds":0})")), short_one);
    EXPECT_EQ(is_create_args(args(R"({"kind":"interval","every_seconds":59})")), short_one);
    // The one-minute rule concerns intervals; a once time of 0 passes.
    EXPECT_EQ(is_create_args(args(R"({"kind":"once","at_ms":0})")), std::nullopt);
    using app::automation::schedules::update_args;
    EXPECT_EQ(update_args(nlohmann::ordered_json::parse(R"({"id":"a","cadence":{"kind":"interval","every_seconds":5}})")).error(), common::Error::invalid(short_one));
    // 60 is the smallest interval accepted, here as in create; 59 is refused above.
    EXPECT_TRUE(update_args(nlohmann::ordered_json::parse(R"({"id":"a","cadence":{"kind":"interval","every_seconds":60}})")));
}

} // namespace schedules_t
