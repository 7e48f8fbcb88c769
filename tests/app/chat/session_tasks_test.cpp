// The task board: what one session's task_* lines make of its background tasks.
#include <gtest/gtest.h>

#include <string>

#include "chat/session_tasks.hpp"
#include "common/json_view.hpp"

namespace {

using app::session_tasks::TaskBoard;
// A fixed time in milliseconds that the tests pass as now, with offsets from it, so expected start
// and end times are exact numbers and do not depend on the real clock.
constexpr std::int64_t T0 = 1'700'000'000'000;

// As the tracker hands it a line: parsed only when it may concern the board.
bool observe(TaskBoard& b, std::string_view line, std::int64_t now) {
    // The check runs on the raw text, so a line it turns down is not parsed at all. It yields
    // false just like a line that changed nothing, so tests also look at tasks() to tell what
    // happened.
    if (!TaskBoard::concerns(line)) return false;
    const common::json_view::Document doc(line);
    return b.observe(doc, now);
}

// Here rest is raw JSON members without a leading comma; the comma is added when rest is not
// empty. task("task_started", "t1") gives
// {"type":"system","subtype":"task_started","task_id":"t1"}. Nothing is escaped, and no space
// follows a colon, which the board's matching depends on.
std::string task(std::string_view subtype, std::string_view id, std::string_view rest = "") {
    return std::string(R"({"type":"system","subtype":")") + std::string(subtype) + R"(","task_id":")" + std::string(id) + "\"" +
           (rest.empty() ? "" : ",") + std::string(rest) + "}";
}

TEST(TaskBoard, AStartWithABlankDescriptionIsNamedByItsId) {
    TaskBoard b;
    EXPECT_TRUE(observe(b, task("task_started", " t1 ", R"("description":"  ","is_backgrounded":true,"tool_use_id":"tu")"), T0));
    ASSERT_EQ(b.tasks().size(), 1u);
    const auto& t = b.tasks()[0];
    EXPECT_EQ(t.task_id, "t1");
    EXPECT_EQ(t.description, "t1");
    EXPECT_TRUE(t.backgrounded);
    EXPECT_EQ(t.status, "running");
    EXPECT_EQ(t.tool_use_id, "tu");
    EXPECT_EQ(t.started_ms, T0);
    // A repeated start changes nothing.
    const auto v = b.version();
    // The id comes without its padding this time, so it must match the trimmed "t1" already
    // stored; otherwise a second task would appear and the version would move.
    EXPECT_FALSE(observe(b, task("task_started", "t1"), T0 + 5));
    EXPECT_EQ(b.version(), v);
}

TEST(TaskBoard, AProgressLineCanBeTheFirstSighting) {
    TaskBoard b;
    EXPECT_TRUE(observe(b, task("task_progress", "p", R"("usage":{"duration_ms":5000,"tool_uses":2,"total_tokens":90})"), T0));
    const auto& t = b.tasks().at(0);
    // With no start line seen, the start is worked back from the reported duration: now minus 5000
    // ms.
    EXPECT_EQ(t.started_ms, T0 - 5000);
    EXPECT_EQ(t.duration_ms, 5000);
    EXPECT_EQ(t.tool_uses, 2u);
    EXPECT_EQ(t.total_tokens, 90u);
    // The same line again changes nothing.
    EXPECT_FALSE(observe(b, task("task_progress", "p", R"("usage":{"duration_ms":5000,"tool_uses":2,"total_tokens":90})"), T0 + 1));
}

TEST(TaskBoard, ALongProgressDescriptionIsClipped) {
    TaskBoard b;
    const std::string d(200, 'x');
    observe(b, task("task_progress", "p", R"("description":")" + d + "\""), T0);
    // The limit is 160 characters with the ellipsis counted as one: 200 x become 159 x and the
    // mark.
    EXPECT_EQ(b.tasks().at(0).activity, std::string(159, 'x') + "…");
}

TEST(TaskBoard, UpdatesNeverCreateAndStatusesFinishOnce) {
    TaskBoard b;
    EXPECT_FALSE(observe(b, task("task_updated", "u", R"("patch":{"status":"completed"})"), T0));
    EXPECT_TRUE(b.tasks().empty());
    observe(b, task("task_started", "u"), T0);
    // A notification without a status counts as completed, and without an end time the moment of
    // observation is used.
    EXPECT_TRUE(observe(b, task("task_notification", "u"), T0 + 10));
    EXPECT_EQ(b.tasks()[0].status, "completed");
    EXPECT_EQ(b.tasks()[0].ended_ms, T0 + 10);
    // A final status stays; "pending" reopens.
    observe(b, task("task_updated", "u", R"("patch":{"status":"failed","end_time":5})"), T0 + 20);
    EXPECT_EQ(b.tasks()[0].status, "completed");
    // Reopening must also clear the end time, or a running task would still look finished.
    EXPECT_TRUE(observe(b, task("task_updated", "u", R"("patch":{"status":"pending"})"), T0 + 30));
    EXPECT_EQ(b.tasks()[0].status, "running");
    EXPECT_EQ(b.tasks()[0].ended_ms, std::nullopt);
}

TEST(TaskBoard, AFailureAfterTheProcessEndedKeepsTheEndTime) {
    TaskBoard b;
    observe(b, task("task_started", "f"), T0);
    EXPECT_TRUE(b.process_ended(T0 + 100));
    EXPECT_EQ(b.tasks()[0].status, "stopped");
    // Stopped, set when the process ended, gives way to a later reported failure, unlike completed
    // above. The first end time stays, because the task could not outlive its process.
    observe(b, task("task_notification", "f", R"("status":"failed","summary":"  boom  ")"), T0 + 200);
    EXPECT_EQ(b.tasks()[0].status, "failed");
    EXPECT_EQ(b.tasks()[0].ended_ms, T0 + 100);
    EXPECT_EQ(b.tasks()[0].summary, "boom");
    EXPECT_FALSE(b.process_ended(T0 + 300));
}

TEST(TaskBoard, OnlyTheExactSpellingIsRead) {
    TaskBoard b;
    // This one is valid JSON and differs by a single space after the colon, so the match is on the
    // spelling and not on the parsed value. The next lines fail on the type, on an id that is
    // blank once trimmed, and on a missing brace.
    EXPECT_FALSE(observe(b, R"({"type":"system","subtype": "task_started","task_id":"s"})", T0));
    EXPECT_FALSE(observe(b, R"({"type":"user","subtype":"task_started","task_id":"s"})", T0));
    EXPECT_FALSE(observe(b, R"({"type":"system","subtype":"task_started","task_id":"  "})", T0));
    EXPECT_FALSE(observe(b, R"({"type":"system","subtype":"task_started","task_id":"s")", T0)); // not JSON
    EXPECT_TRUE(b.tasks().empty());
}

TEST(TaskBoard, AboveTwentyFourTheOldestFinishedGoesAtTheNextChange) {
    TaskBoard b;
    for (int i = 0; i < 25; ++i) observe(b, task("task_started", "t" + std::to_string(i)), T0 + i);
    EXPECT_EQ(b.tasks().size(), 25u); // all running: all kept
    // t3 is the only finished task, so it is the one to go although t0, t1 and t2 are older;
    // running tasks are not dropped to meet the limit.
    observe(b, task("task_notification", "t3"), T0 + 100);
    EXPECT_EQ(b.tasks().size(), 24u);
    for (const auto& t : b.tasks()) EXPECT_NE(t.task_id, "t3");
}

TEST(TaskBoard, AFinishedTaskIsShownForTenMinutes) {
    TaskBoard b;
    observe(b, task("task_started", "r"), T0);
    observe(b, task("task_notification", "r"), T0);
    // The task ended at T0, so its age equals the offset: 599,999 ms is still shown, 600,000 ms is
    // not. The snapshot filters by age and leaves the stored list as it is.
    EXPECT_EQ(b.snapshot(T0 + 599'999).size(), 1u);
    EXPECT_TRUE(b.snapshot(T0 + 600'000).empty());
    EXPECT_EQ(b.tasks().size(), 1u); // removed only at the next change
    observe(b, task("task_started", "other"), T0 + 600'000);
    ASSERT_EQ(b.tasks().size(), 1u);
    EXPECT_EQ(b.tasks()[0].task_id, "other");
}

TEST(TaskBoard, TheSnapshotHasSixteenKeysInOrder) {
    TaskBoard b;
    observe(b, task("task_started", "k"), T0);
    // Comparing the dumped text makes key order part of the contract. Unset texts and times are
    // null, while the counters start at 0.
    EXPECT_EQ(app::session_tasks::to_json(b.tasks()[0]).dump(),
              R"({"task_id":"k","tool_use_id":null,"description":"k","activity":null,"subagent_type":null,"task_type":null,)"
              R"("backgrounded":false,"status":"running","started_ms":1700000000000,"ended_ms":null,"tool_uses":0,)"
              R"("total_tokens":0,"duration_ms":null,"last_tool":null,"summary":null,"error":null})");
}

} // namespace
