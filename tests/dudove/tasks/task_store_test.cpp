// The task store on a real home: creation, change, deletion with its archive, the scheduler's
// claims and hand-backs, and re-timing after a change of the owner's zone.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/civil_time.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "store/owner_tz.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "tasks/store.hpp"

namespace {

using namespace dudove;
using common::ErrorKind;
using common::json::Json;
using tasks::NewTask;
using tasks::Task;
using test_support::slurp;

// The time of day matters to the tests: at 15:06 the daily tasks at 08:00 to 10:00 have passed, so
// their first run falls on the next day. The month matters as well, because Paris is then on
// summer time.
constexpr std::int64_t NOW = 1'750'000'000'000; // 2025-06-15 15:06:40 UTC
constexpr std::int64_t MINUTE = 60'000;

// Builds a zone from a POSIX rule, which keeps the expected times independent of the zone set on
// the machine.
std::shared_ptr<const clock::Tz> fixed(std::string_view rule) {
    auto z = std::make_shared<proactive::owner_tz::Zone>();
    z->rule = proactive::owner_tz::parse_posix(rule);
    return z;
}

NewTask daily_new_task(std::uint32_t h, std::uint32_t m, std::string title = "Veille") {
    return NewTask{std::move(title), "p", cadence::Cadence{cadence::DailyAt{h, m}}, {}, {}, {}};
}
NewTask once(std::int64_t at) { return NewTask{"Une fois", "p", cadence::Cadence{cadence::Once{at}}, {}, {}, {}}; }

class TaskStore : public store_test::HomeFixture {
protected:
    void SetUp() override {
        // The base set-up comes first because the agents are created inside its home.
        HomeFixture::SetUp();
        // Alpha is created before beta, and the search test relies on that order.
        alpha = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt})->id;
        beta = store::create(home_, {"Beta", "aide", std::nullopt, std::nullopt})->id;
    }
    // Uses EXPECT because the ASSERT macros need a function returning void. After a refusal the
    // failure is reported and the test goes on with an empty task.
    Task create(const NewTask& t, std::int64_t now = NOW, bool owner_time = false) {
        auto r = tasks::create_with(home_, alpha, t, "app", now, *utc, owner_time);
        EXPECT_TRUE(r) << r.error().text;
        return r ? *r : Task{};
    }
    // Reads the file again at each call, so checks made through it see what was saved rather than
    // what a call returned.
    std::vector<Task> stored(const std::string& agent) { return tasks::list(home_, agent).value(); }

    std::shared_ptr<const clock::Tz> utc = fixed("UTC0");
    std::string alpha, beta;
};

// A missing file is an empty list, but an unknown agent is an error. A file that exists and cannot
// be parsed is a third case, and a creation must then fail instead of replacing it with a list of
// one task.
TEST_F(TaskStore, MissingFileListsEmptyAndUnreadableFileIsLeftAlone) {
    EXPECT_TRUE(stored(alpha).empty());
    auto bad = tasks::list(home_, "nobody");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::not_found);
    EXPECT_FALSE(tasks::list(home_, "../x"));

    // Leaves a file of zero bytes, which is not valid JSON and so differs from having no file.
    std::ofstream(tasks::path(home_, alpha)).flush();
    auto empty = tasks::list(home_, alpha);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text.starts_with("tasks.json de alpha illisible : ")) << empty.error().text;
    auto r = tasks::create_with(home_, alpha, daily_new_task(8, 0), "app", NOW, *utc, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::unreadable);
    EXPECT_EQ(slurp(tasks::path(home_, alpha)), "");
}

TEST_F(TaskStore, CreationWritesThePrettyFilePrivately) {
    const Task t = create(daily_new_task(8, 30, "  Veille  "));
    // Creation trims the title before storing it, after which the stored title may differ from the
    // one in the approved text.
    EXPECT_EQ(t.title, "Veille");
    // NOW minus its remainder by one day is midnight UTC; one day plus 8 h 30 later is tomorrow at
    // 08:30. This holds because the zone is UTC.
    EXPECT_EQ(t.next_run_ms, NOW - (NOW % 86'400'000) + 86'400'000 + 8 * 3'600'000 + 30 * MINUTE);
    EXPECT_TRUE(t.id.starts_with("t-"));
    // The "t-" prefix and twelve lowercase hex digits.
    EXPECT_EQ(t.id.size(), 14u);
    EXPECT_EQ(t.id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    const std::string text = slurp(tasks::path(home_, alpha));
    // The expected text is the pretty form of the single task with two spaces added after each
    // line feed, since it sits one level deep in the array.
    EXPECT_EQ(text, "[\n  " + [&] {
        std::string one = t.to_pretty();
        std::string out;
        for (char c : one) {
            out += c;
            if (c == '\n') out += "  ";
        }
        return out;
    }() + "\n]");
    struct stat st {};
    ASSERT_EQ(::stat(tasks::path(home_, alpha).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(stored(alpha), std::vector<Task>{t});
}

// A single run may be up to one minute late at creation: 59,999 ms passes and keeps its past date
// as due time, 60,000 ms is refused.
TEST_F(TaskStore, OnceGraceAndCap) {
    const Task late = create(once(NOW - 59'999));
    EXPECT_EQ(late.next_run_ms, NOW - 59'999);
    auto refused = tasks::create_with(home_, alpha, once(NOW - 60'000), "app", NOW, *utc, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "once : date passée");

    // Adds 49 tasks to the one already stored, which reaches the limit of 50.
    for (int i = 1; i < 50; ++i) create(daily_new_task(8, 0));
    auto full = tasks::create_with(home_, alpha, daily_new_task(8, 0), "app", NOW, *utc, false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text, "50 tâches au plus par agent");
    EXPECT_EQ(stored(alpha).size(), 50u);
    // The limit counts stored tasks, so a deletion makes room for one more.
    ASSERT_TRUE(tasks::remove(home_, alpha, late.id));
    EXPECT_TRUE(tasks::create_with(home_, alpha, daily_new_task(8, 0), "app", NOW, *utc, false));
}

TEST_F(TaskStore, ChangesKeepOrRecomputeTheDueTime) {
    const Task t = create(daily_new_task(8, 30));
    const Task other = create(daily_new_task(9, 0));
    // Three days on, a recomputed due time differs from the stored one, so an unchanged value
    // proves that it was kept.
    const std::int64_t later = NOW + 3 * 86'400'000LL;

    auto titled = tasks::update(home_, alpha, t.id, Json::parse(R"({"title":"  Nouveau  "})"), later, *utc);
    ASSERT_TRUE(titled) << titled.error().text;
    // A change stores the title with its padding, whereas creation trims it.
    EXPECT_EQ(titled->title, "  Nouveau  ");
    EXPECT_EQ(titled->next_run_ms, t.next_run_ms);

    // The cadence is compared by value: the same hour and minute in another key order is no
    // change, and the due time stays.
    auto same = tasks::update(home_, alpha, t.id, Json::parse(R"({"cadence":{"kind":"daily_at","minute":30,"hour":8}})"),
                              later, *utc);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->next_run_ms, t.next_run_ms);

    auto moved = tasks::update(home_, alpha, t.id, Json::parse(R"({"cadence":{"kind":"daily_at","hour":9,"minute":0}})"),
                               later, *utc);
    ASSERT_TRUE(moved);
    // The new time is computed from later, 18 June at 15:06, which gives 19 June at 09:00. The
    // other task was due on 16 June at 09:00, hence the three days.
    EXPECT_EQ(moved->next_run_ms, *other.next_run_ms + 3 * 86'400'000LL);

    // Fields outside the patchable set stay.
    auto ignored = tasks::update(home_, alpha, t.id,
                                 Json::parse(R"({"id":"t-ffffffffffff","next_run_ms":1,"owner_time":true,
                                                 "created_by":"beta","last_status":"ok"})"),
                                 later, *utc);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(*ignored, *moved);
    // The changed task keeps its place in the file and its neighbour is untouched.
    EXPECT_EQ(stored(alpha)[0], *moved);
    EXPECT_EQ(stored(alpha)[1], other);

    struct Bad {
        const char* patch;
        ErrorKind kind;
        const char* want;
    };
    const Bad bad[] = {
        {R"({"paused":"yes"})", ErrorKind::invalid, "champ invalide : invalid type for field `paused`: expected a boolean"},
        {R"({"deliver":"all"})", ErrorKind::invalid,
         "champ invalide : unknown variant \"all\" for field `deliver`, expected one of `group`, `private`, `none`"},
        {R"({"title":"a\nb"})", ErrorKind::invalid, "title : ni retour à la ligne ni caractère de contrôle"},
        {R"({"cadence":{"kind":"cron","expr":"0 0 31 2 *"}})", ErrorKind::invalid,
         "cron : aucun jour possible (ex. 31 février)"},
    };
    for (const Bad& b : bad) {
        auto r = tasks::update(home_, alpha, t.id, Json::parse(b.patch), later, *utc);
        ASSERT_FALSE(r) << b.patch;
        EXPECT_EQ(r.error().kind, b.kind) << b.patch;
        EXPECT_EQ(r.error().text, b.want) << b.patch;
    }
    auto missing = tasks::update(home_, alpha, "t-000000000000", Json::object(), later, *utc);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing.error().text, "tâche t-000000000000 introuvable");
    // None of the refused patches reached the file.
    EXPECT_EQ(stored(alpha)[0], *moved);
}

// Claiming a single run pauses the task and clears its due time. Unpausing it alone would leave an
// active task with nothing to run, so the store asks for a new date.
TEST_F(TaskStore, SpentOnceCannotResumeWithoutANewTime) {
    const Task t = create(once(NOW + MINUTE));
    auto claimed = tasks::mark_fired(home_, alpha, t.id, true, NOW + MINUTE, *utc);
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->second, (tasks::Due{tasks::Due::Kind::Run, NOW + MINUTE}));
    // The claim returns the task as it was before, due time included, while the file already holds
    // the state after it.
    EXPECT_EQ((*claimed)->first.next_run_ms, NOW + MINUTE);
    EXPECT_TRUE(stored(alpha)[0].paused);
    EXPECT_EQ(stored(alpha)[0].next_run_ms, std::nullopt);

    test_support::LogCapture logs;
    auto refused = tasks::update(home_, alpha, t.id, Json::parse(R"({"paused":false})"), NOW + 2 * MINUTE, *utc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "once : date passée — tâche non réactivable (change la date)");
    EXPECT_EQ(logs.count("tâche « une fois » à date passée : réactivation refusée"), 1u);

    // Both fields go in one patch: the resumption is judged against the new date, eight minutes
    // ahead of the current time, and not the spent one.
    const std::string patch = R"({"paused":false,"cadence":{"kind":"once","at_ms":)" + std::to_string(NOW + 10 * MINUTE) + "}}";
    auto resumed = tasks::update(home_, alpha, t.id, Json::parse(patch), NOW + 2 * MINUTE, *utc);
    ASSERT_TRUE(resumed) << resumed.error().text;
    EXPECT_FALSE(resumed->paused);
    EXPECT_EQ(resumed->next_run_ms, NOW + 10 * MINUTE);
}

// The boolean of mark_fired says what the caller decided, true for a run and false for a skip. The
// store works out the same choice again from the stored due time and the current time, and claims
// nothing if they disagree.
TEST_F(TaskStore, ClaimsCompareAndSetTheDueTime) {
    const Task t = create(daily_new_task(8, 30));
    const std::int64_t due = *t.next_run_ms;
    // Six hours in milliseconds, the greatest delay at which a late run still takes place.
    constexpr std::int64_t LIMIT = 21'600'000;

    EXPECT_EQ(*tasks::mark_fired(home_, alpha, t.id, true, due - 1, *utc), std::nullopt); // not due yet
    test_support::LogCapture logs;
    // One millisecond past the limit the pass has become a skip, so a claim for a run is dropped
    // and logged. The due time stays, and the skip below can still claim it.
    EXPECT_EQ(*tasks::mark_fired(home_, alpha, t.id, true, due + LIMIT + 1, *utc), std::nullopt);
    EXPECT_EQ(logs.count("passage abandonné : échéance changée entre-temps"), 1u);
    EXPECT_NE(logs.text().find("d=\"Skip { due_ms: " + std::to_string(due) + " }\""), std::string::npos) << logs.text();

    auto skipped = tasks::mark_fired(home_, alpha, t.id, false, due + LIMIT + 1, *utc);
    ASSERT_TRUE(skipped && *skipped);
    EXPECT_EQ((*skipped)->second, (tasks::Due{tasks::Due::Kind::Skip, due}));
    const std::int64_t next = *stored(alpha)[0].next_run_ms;
    EXPECT_EQ(next, due + 86'400'000);

    // A delay of exactly the limit is still a run, so the bound is inclusive.
    auto run = tasks::mark_fired(home_, alpha, t.id, true, next + LIMIT, *utc);
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->second, (tasks::Due{tasks::Due::Kind::Run, next}));
    // The first claim moved the due time to the next day, so the same call finds nothing due. This
    // is what keeps one pass from running twice.
    EXPECT_EQ(*tasks::mark_fired(home_, alpha, t.id, true, next + LIMIT, *utc), std::nullopt); // claimed once

    // Hand-back: only while the stored due time is the one the claim left.
    const std::int64_t after_claim = *stored(alpha)[0].next_run_ms;
    // The last two arguments are the due time to restore and the one expected in the file. A
    // difference of one millisecond means that something else changed the task, and the hand-back
    // gives way.
    EXPECT_EQ(tasks::requeue(home_, alpha, t.id, next, after_claim - 1), false);
    EXPECT_EQ(tasks::requeue(home_, alpha, t.id, next, after_claim), true);
    EXPECT_EQ(stored(alpha)[0].next_run_ms, next);
    // An unknown task gives false, not an error.
    EXPECT_EQ(tasks::requeue(home_, alpha, "t-000000000000", next, after_claim), false);

    // A paused task and a deleted one are not claimed.
    ASSERT_TRUE(tasks::update(home_, alpha, t.id, Json::parse(R"({"paused":true})"), next, *utc));
    // The hand-back restored next as due time, so at next + 1 the task would run if it were not
    // paused.
    EXPECT_EQ(*tasks::mark_fired(home_, alpha, t.id, true, next + 1, *utc), std::nullopt);
    ASSERT_TRUE(tasks::remove(home_, alpha, t.id));
    EXPECT_EQ(*tasks::mark_fired(home_, alpha, t.id, true, next + 1, *utc), std::nullopt);
}

TEST_F(TaskStore, ClaimedOnceIsHandedBackAndUnpaused) {
    const Task t = create(once(NOW + MINUTE));
    ASSERT_TRUE(*tasks::mark_fired(home_, alpha, t.id, true, NOW + MINUTE, *utc));
    // Claiming a single run leaves no due time, so the expected value is nullopt. The hand-back
    // must also lift the pause set by the claim, or the restored run would never start.
    EXPECT_EQ(tasks::requeue(home_, alpha, t.id, NOW + MINUTE, std::nullopt), true);
    const Task back = stored(alpha)[0];
    EXPECT_FALSE(back.paused);
    EXPECT_EQ(back.next_run_ms, NOW + MINUTE);
}

TEST_F(TaskStore, RecordAndInterruptedPasses) {
    const Task a = create(daily_new_task(8, 0));
    const Task b = create(daily_new_task(9, 0));
    ASSERT_TRUE(tasks::record(home_, alpha, a.id, NOW, tasks::RunStatus::running));
    ASSERT_TRUE(tasks::record(home_, alpha, b.id, NOW, tasks::RunStatus::ok));
    // Recording a status for a task that no longer exists succeeds, so a deletion during a run is
    // no error.
    ASSERT_TRUE(tasks::record(home_, alpha, "t-000000000000", NOW, tasks::RunStatus::running));
    test_support::LogCapture logs;
    // Just the task still marked as running is changed; the finished one keeps its "ok". The time
    // of the last run is kept too.
    EXPECT_EQ(tasks::mark_interrupted(home_, alpha), 1u);
    EXPECT_EQ(stored(alpha)[0].last_status, "interrompue");
    EXPECT_EQ(stored(alpha)[0].last_run_ms, NOW);
    EXPECT_EQ(stored(alpha)[1].last_status, "ok");
    EXPECT_EQ(logs.count("tâches interrompues par un arrêt d'dudove agent=\"alpha\" count=1"), 1u) << logs.text();
    // The status is no longer "running" after the first pass, so a second one changes nothing and
    // logs nothing.
    EXPECT_EQ(tasks::mark_interrupted(home_, alpha), 0u);
    EXPECT_EQ(logs.count("tâches interrompues"), 1u);
}

// Each deletion appends the compact record as one line to the agent's archive in the trash, and
// the remaining tasks keep their order.
TEST_F(TaskStore, DeletionArchivesTheWholeTask) {
    const Task a = create(daily_new_task(8, 0));
    const Task b = create(daily_new_task(9, 0));
    const Task c = create(daily_new_task(10, 0));
    auto removed = tasks::remove(home_, alpha, b.id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, b);
    EXPECT_EQ(stored(alpha), (std::vector<Task>{a, c}));
    const auto archive = home_.trash_dir() / "tasks-alpha.jsonl";
    EXPECT_EQ(slurp(archive), b.to_compact() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(tasks::remove(home_, alpha, a.id));
    EXPECT_EQ(slurp(archive), b.to_compact() + "\n" + a.to_compact() + "\n");

    auto again = tasks::remove(home_, alpha, b.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "tâche " + b.id + " introuvable");

    // Without the trash folder the archive cannot be written. The deletion still goes through, and
    // the loss of the copy is logged.
    std::filesystem::remove_all(home_.trash_dir());
    test_support::LogCapture logs;
    ASSERT_TRUE(tasks::remove(home_, alpha, c.id));
    EXPECT_TRUE(stored(alpha).empty());
    EXPECT_EQ(logs.count("tâche supprimée non archivée"), 1u);
}

TEST_F(TaskStore, FindTakesTheFirstAgentAndSkipsUnreadableFiles) {
    const Task t = create(daily_new_task(8, 0));
    // The same id in beta's file: alpha was created first and wins.
    ASSERT_TRUE(tasks::write(home_, beta, {t}));
    auto found = tasks::find(home_, t.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, alpha);
    EXPECT_EQ(found->second, t);
    // Truncates alpha's file to a lone brace that does not parse. The search passes over it and
    // reaches the copy held by beta.
    std::ofstream(tasks::path(home_, alpha)) << "{";
    found = tasks::find(home_, t.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, beta);
    EXPECT_FALSE(tasks::find(home_, "t-000000000000"));
}

TEST_F(TaskStore, RetimeMovesOnlyFutureRecurringOwnerTimeTasks) {
    // POSIX offsets count westwards, so CET-1CEST is one hour ahead of UTC, and two in summer.
    const auto paris = fixed("CET-1CEST,M3.5.0,M10.5.0/3");
    // Four tasks, of which the first alone meets the conditions: the second does not follow the
    // owner's zone, the third is paused, and the fourth is a fixed instant that no zone can move.
    const Task owner = create(daily_new_task(8, 0), NOW, true);
    const Task local = create(daily_new_task(8, 0), NOW, false);
    const Task paused = create(daily_new_task(8, 0), NOW, true);
    ASSERT_TRUE(tasks::update(home_, alpha, paused.id, Json::parse(R"({"paused":true})"), NOW, *utc));
    const Task one = tasks::create_with(home_, alpha, once(NOW + 10 * MINUTE), "app", NOW, *utc, true).value();

    test_support::LogCapture logs;
    EXPECT_EQ(tasks::retime_owner_time(home_, alpha, NOW, *paris), 1u);
    const auto after = stored(alpha);
    EXPECT_EQ(after[0].next_run_ms, *owner.next_run_ms - 2 * 3'600'000); // 08:00 in summer Paris is 06:00 UTC
    EXPECT_EQ(after[1].next_run_ms, local.next_run_ms);
    EXPECT_EQ(after[2].next_run_ms, paused.next_run_ms);
    EXPECT_EQ(after[3].next_run_ms, one.next_run_ms);
    EXPECT_EQ(logs.count("[team] tâches à l'heure du propriétaire recalculées agent=\"alpha\" retimed=1"), 1u)
        << logs.text();
    // Beta has no task file, which counts as nothing to move rather than an error.
    EXPECT_EQ(tasks::retime_owner_time(home_, beta, NOW, *paris), 0u);
}

} // namespace
