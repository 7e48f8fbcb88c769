#include "chat/session_tasks.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::session_tasks {

namespace {

using nlohmann::json;
constexpr std::string_view TARGET = "kestrune::tasks";

const json* member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A string that is not blank, trimmed.
std::optional<std::string> text(const json& obj, std::string_view key) {
    const json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    auto trimmed = common::text::trim(v->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint64_t> count(const json& obj, std::string_view key) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> millis(const json& obj, std::string_view key) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

const json& object_at(const json& obj, std::string_view key) {
    static const json none = json::object();
    const json* v = member(obj, key);
    return v && v->is_object() ? *v : none;
}

bool running(const TaskSnapshot& t) { return t.status == "running"; }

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

TaskSnapshot& TaskBoard::ensure(const json& line, const std::string& id, std::int64_t now) {
    if (TaskSnapshot* found = find(id)) return *found;
    TaskSnapshot t;
    t.task_id = id;
    t.tool_use_id = text(line, "tool_use_id");
    t.subagent_type = text(line, "subagent_type");
    t.task_type = text(line, "task_type");
    t.description = text(line, "description").value_or(id);
    const json* bg = member(line, "is_backgrounded");
    t.backgrounded = bg && bg->is_boolean() && bg->get<bool>();
    t.status = "running";
    t.duration_ms = millis(object_at(line, "usage"), "duration_ms");
    t.started_ms = t.duration_ms ? now - *t.duration_ms : now;
    tasks_.push_back(std::move(t));
    return tasks_.back();
}

bool TaskBoard::observe(std::string_view raw, std::int64_t now) {
    // Exactly as claude writes it: no parse for the lines of every other kind.
    if (!common::text::contains(raw, R"("subtype":"task_)")) return false;
    auto parsed = common::json::parse(raw);
    if (!parsed || !parsed->is_object()) return false;
    const json& line = *parsed;
    if (common::json::text_at(line, "type") != "system") return false;
    const json* raw_id = member(line, "task_id");
    if (!raw_id || !raw_id->is_string()) return false;
    const std::string id(common::text::trim(raw_id->get_ref<const std::string&>()));
    if (id.empty()) return false;
    const std::string subtype = common::json::text_at(line, "subtype");

    bool changed = false;
    if (subtype == "task_started") {
        if (!find(id)) {
            TaskSnapshot& t = ensure(line, id, now);
            t.started_ms = now;
            t.duration_ms.reset();
            changed = true;
        }
    } else if (subtype == "task_updated") {
        if (TaskSnapshot* t = find(id)) {
            const TaskSnapshot before = *t;
            const json& patch = object_at(line, "patch");
            if (auto d = text(patch, "description")) t->description = *d;
            if (auto e = text(patch, "error")) t->error = clip(*e, 400);
            if (auto s = text(patch, "status")) {
                if (*s == "running" || *s == "pending") {
                    t->status = "running";
                    t->ended_ms.reset();
                } else {
                    finish(*t, *s, millis(patch, "end_time").value_or(now));
                }
            }
            changed = !(*t == before);
        }
    } else if (subtype == "task_progress" || subtype == "task_notification") {
        const bool existed = find(id) != nullptr;
        TaskSnapshot& t = ensure(line, id, now);
        const TaskSnapshot before = t;
        const json& usage = object_at(line, "usage");
        if (subtype == "task_progress") {
            if (auto d = text(line, "description")) t.activity = clip(*d, 160);
            if (auto n = count(usage, "tool_uses")) t.tool_uses = *n;
            if (auto n = count(usage, "total_tokens")) t.total_tokens = *n;
            if (auto d = millis(usage, "duration_ms")) t.duration_ms = *d;
            if (auto l = text(line, "last_tool_name")) t.last_tool = *l;
            if (auto s = text(line, "summary")) t.summary = clip(*s, 400);
        } else {
            finish(t, text(line, "status").value_or("completed"), now);
            if (auto s = text(line, "summary")) t.summary = clip(*s, 400);
            if (auto n = count(usage, "total_tokens")) t.total_tokens = *n;
            if (auto n = count(usage, "tool_uses")) t.tool_uses = *n;
        }
        changed = !existed || !(t == before);
    }
    if (!changed) return false;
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
    std::erase_if(tasks_, [&](const TaskSnapshot& t) { return !running(t) && t.ended_ms && now - *t.ended_ms >= RETENTION_MS; });
    while (tasks_.size() > MAX_TASKS) {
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
