/*
 * Folds the task lines of one session into a list of task records. observe reads the subtype of a
 * parsed line, finds or creates the record, and then prunes, raises version_ and returns true if
 * something differed; process_ended closes what still runs. snapshot filters by age without
 * altering the board, so an expired task can stay stored until a later change prunes it. The
 * records sit in a vector, so what find and ensure return holds only until the next insertion or
 * erasure.
 */
#include "chat/session_tasks.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "common/json_view.hpp"
#include "common/text.hpp"

namespace app::session_tasks {

namespace {

namespace jv = common::json_view;
using jv::Value;
constexpr std::string_view TARGET = "kestrune::tasks";

// A string that is not blank, trimmed.
std::optional<std::string> text(Value obj, std::string_view key) {
    const auto v = jv::string(obj[key]);
    if (!v) return std::nullopt;
    auto trimmed = common::text::trim(*v);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint64_t> count(Value obj, std::string_view key) { return jv::unsigned_integer(obj[key]); }

std::optional<std::int64_t> millis(Value obj, std::string_view key) { return jv::integer(obj[key]); }

bool running(const TaskSnapshot& t) { return t.status == "running"; }

// An outcome already recorded stays: a "failed" task is not renamed by a later notification.
// "stopped" does give way, so a task stopped by process_ended at 1000 and reported "completed" at
// 1500 ends as "completed", still with ended_ms 1000.
void finish(TaskSnapshot& task, std::string status, std::int64_t at) {
    if (task.status == "running" || task.status == "stopped") task.status = std::move(status);
    if (!task.ended_ms) task.ended_ms = at;
}

} // namespace

nlohmann::ordered_json to_json(const TaskSnapshot& t) { return common::record::to_json(t); }

std::string clip(std::string_view text, std::size_t max) { return common::text::cut_with(common::text::trim(text), max, "…"); }

TaskSnapshot* TaskBoard::find(const std::string& id) {
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const TaskSnapshot& t) { return t.task_id == id; });
    return it == tasks_.end() ? nullptr : &*it;
}

// Creates the record from whichever line names the task first, so a task whose start was not seen
// appears with its first progress or notification.
TaskSnapshot& TaskBoard::ensure(const jv::Document& doc, const std::string& id, std::int64_t now) {
    if (TaskSnapshot* found = find(id)) return *found;
    const Value line = doc.root();
    TaskSnapshot t;
    t.task_id = id;
    t.tool_use_id = text(line, "tool_use_id");
    t.subagent_type = text(line, "subagent_type");
    t.task_type = text(line, "task_type");
    t.description = text(line, "description").value_or(id);
    t.backgrounded = jv::boolean(line["is_backgrounded"]).value_or(false);
    t.status = "running";
    t.duration_ms = millis(line["usage"], "duration_ms");
    // Reckoned back from the time already spent: now 10000 with a duration_ms of 4000 gives a
    // start of 6000.
    t.started_ms = t.duration_ms ? now - *t.duration_ms : now;
    tasks_.push_back(std::move(t));
    return tasks_.back();
}

// A substring test without parsing, so a hit is a hint: observe checks the type and the subtype
// itself.
bool TaskBoard::concerns(std::string_view line) { return common::text::contains(line, R"("subtype":"task_)"); }

bool TaskBoard::observe(const jv::Document& doc, std::int64_t now) {
    const Value line = doc.root();
    if (jv::string(line["type"]) != "system") return false;
    const auto raw_id = jv::string(line["task_id"]);
    if (!raw_id) return false;
    const std::string id(common::text::trim(*raw_id));
    if (id.empty()) return false;
    const std::string subtype(jv::string(line["subtype"]).value_or(""));

    bool changed = false;
    if (subtype == "task_started") {
        // A repeated start for a known id changes nothing and leaves the version as it is.
        if (!find(id)) {
            TaskSnapshot& t = ensure(doc, id, now);
            // This line is the start itself, so the start that ensure may have reckoned back from
            // the usage is replaced.
            t.started_ms = now;
            t.duration_ms.reset();
            changed = true;
        }
    } else if (subtype == "task_updated") {
        if (TaskSnapshot* t = find(id)) {
            // Compared after the patch, so a line that repeats known values does not raise the
            // version.
            const TaskSnapshot before = *t;
            const Value patch = line["patch"];
            if (auto d = text(patch, "description")) t->description = *d;
            if (auto e = text(patch, "error")) t->error = clip(*e, 400);
            if (auto s = text(patch, "status")) {
                if (*s == "running" || *s == "pending") {
                    t->status = "running";
                    // finish keeps an end time that is already set, so a task that resumes must
                    // lose its old one or its next end would carry the earlier time.
                    t->ended_ms.reset();
                } else {
                    finish(*t, *s, millis(patch, "end_time").value_or(now));
                }
            }
            changed = !(*t == before);
        }
    } else if (subtype == "task_progress" || subtype == "task_notification") {
        // Read before ensure, which inserts the task: a new one counts as a change even when the
        // line adds nothing to it.
        const bool existed = find(id) != nullptr;
        TaskSnapshot& t = ensure(doc, id, now);
        const TaskSnapshot before = t;
        const Value usage = line["usage"];
        if (subtype == "task_progress") {
            if (auto d = text(line, "description")) t.activity = clip(*d, 160);
            if (auto n = count(usage, "tool_uses")) t.tool_uses = *n;
            if (auto n = count(usage, "total_tokens")) t.total_tokens = *n;
            if (auto d = millis(usage, "duration_ms")) t.duration_ms = *d;
            if (auto l = text(line, "last_tool_name")) t.last_tool = *l;
            if (auto s = text(line, "summary")) t.summary = clip(*s, 400);
        } else {
            // A notification closes the task even when it carries no status; it then counts as
            // "completed".
            finish(t, text(line, "status").value_or("completed"), now);
            if (auto s = text(line, "summary")) t.summary = clip(*s, 400);
            if (auto n = count(usage, "total_tokens")) t.total_tokens = *n;
            if (auto n = count(usage, "tool_uses")) t.tool_uses = *n;
        }
        changed = !existed || !(t == before);
    }
    if (!changed) return false;
    // Comes after the last use of the references above, since erasing can move or destroy the
    // records they point to.
    prune(now);
    ++version_;
    if (log::enabled(log::Level::debug, TARGET))
        log::debug(TARGET, "task board changed", {{"subtype", subtype}, {"running", running_count()}, {"total", tasks_.size()}});
    return true;
}

bool TaskBoard::process_ended(std::int64_t now) {
    bool changed = false;
    for (auto& t : tasks_)
        if (running(t)) {
            t.status = "stopped";
            t.ended_ms = now;
            changed = true;
        }
    if (!changed) return false;
    ++version_;
    log::info(TARGET, "process ended — running tasks marked stopped");
    return true;
}

void TaskBoard::prune(std::int64_t now) {
    // A task ended at 1000000 goes once now reaches 1600000. A running task is not erased by age,
    // nor is one without an end time.
    std::erase_if(tasks_, [&](const TaskSnapshot& t) { return !running(t) && t.ended_ms && now - *t.ended_ms >= RETENTION_MS; });
    while (tasks_.size() > MAX_TASKS) {
        // The first finished task in insertion order goes, whatever its end time. With 26 tasks of
        // which 3 are finished, the first two of those are erased; when all are running the loop
        // stops and the board stays above MAX_TASKS.
        auto it = std::find_if(tasks_.begin(), tasks_.end(), [](const TaskSnapshot& t) { return !running(t); });
        if (it == tasks_.end()) break;
        tasks_.erase(it);
    }
}

std::vector<TaskSnapshot> TaskBoard::snapshot(std::int64_t now) const {
    std::vector<TaskSnapshot> out;
    for (const auto& t : tasks_)
        if (running(t) || !t.ended_ms || now - *t.ended_ms < RETENTION_MS) out.push_back(t);
    return out;
}

std::size_t TaskBoard::running_count() const {
    return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), running));
}

} // namespace app::session_tasks
