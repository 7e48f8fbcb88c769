/*
 * Stores workflows in one JSON catalog and their runs in a separate line-based log per workflow.
 * Catalog changes load the whole list, edit it and save it whole, so a failed load or an unknown
 * id leaves the file as it was. Runs are only appended: a run may appear on several lines as it
 * progresses, and `runs_of` folds these into one entry when reading. The workflow id ties both
 * together, because it also names the folder of the log. The shell handlers at the end convert
 * arguments and results around these functions.
 */
#include "automation/workflows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "automation/record.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace app::automation::workflows {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::workflows";

std::expected<fs::path, common::Error> catalog_path() {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    return *root / "workflows.json";
}

// True for the empty text too, since trimming leaves nothing of either.
bool blank(std::string_view text) { return common::text::trim(text).empty(); }

} // namespace

// The ordered object writes the fields in the order they are set here.
Ordered to_json(const Workflow& w) {
    Ordered o = Ordered::object();
    o["id"] = w.id;
    o["name"] = w.name;
    o["description"] = w.description;
    o["prompt"] = w.prompt;
    o["tags"] = w.tags;
    o["created_ms"] = w.created_ms;
    o["updated_ms"] = w.updated_ms;
    return o;
}

// The optional fields stay in the object as null when unset, so a run that has not ended is still
// written with an "ended_ms" key.
Ordered to_json(const WorkflowRun& r) {
    Ordered o = Ordered::object();
    o["run_id"] = r.run_id;
    o["workflow_id"] = r.workflow_id;
    o["started_ms"] = r.started_ms;
    o["ended_ms"] = common::json::or_null(r.ended_ms);
    o["target_session_id"] = common::json::or_null(r.target_session_id);
    o["target_project_id"] = common::json::or_null(r.target_project_id);
    o["prompt"] = r.prompt;
    o["status"] = r.status;
    return o;
}

// id, name and prompt must be present; description, tags and both times fall back to "", an empty
// list and 0. The first field that fails ends the reading with its error.
std::expected<Workflow, common::Error> workflow_from_json(const Ordered& o) {
    if (auto bad = record::not_object(o, "struct Workflow")) return std::unexpected(common::Error::invalid(*bad));
    Workflow w;
    for (auto [key, field] : {std::pair{"id", &w.id}, {"name", &w.name}}) {
        auto v = record::text(o, key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    auto description = record::opt_text(o, "description");
    if (!description) return std::unexpected(description.error());
    w.description = description->value_or("");
    auto prompt = record::text(o, "prompt");
    if (!prompt) return std::unexpected(prompt.error());
    w.prompt = std::move(*prompt);
    auto tags = record::opt_texts(o, "tags");
    if (!tags) return std::unexpected(tags.error());
    w.tags = tags->value_or(std::vector<std::string>{});
    auto created = record::opt_u64(o, "created_ms");
    if (!created) return std::unexpected(created.error());
    w.created_ms = created->value_or(0);
    auto updated = record::opt_u64(o, "updated_ms");
    if (!updated) return std::unexpected(updated.error());
    w.updated_ms = updated->value_or(0);
    return w;
}

// Both ids, the start time and the status are required, as merging and sorting in `runs_of` depend
// on the run id and the start. The status is taken as any text, with no list of allowed values. A
// missing end time stays unset, which marks the run as not ended.
std::expected<WorkflowRun, common::Error> run_from_json(const Ordered& o) {
    if (auto bad = record::not_object(o, "struct WorkflowRun")) return std::unexpected(common::Error::invalid(*bad));
    WorkflowRun r;
    for (auto [key, field] : {std::pair{"run_id", &r.run_id}, {"workflow_id", &r.workflow_id}}) {
        auto v = record::text(o, key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    auto started = record::u64(o, "started_ms");
    if (!started) return std::unexpected(started.error());
    r.started_ms = *started;
    auto ended = record::opt_u64(o, "ended_ms");
    if (!ended) return std::unexpected(ended.error());
    r.ended_ms = *ended;
    auto session = record::opt_text(o, "target_session_id");
    if (!session) return std::unexpected(session.error());
    r.target_session_id = std::move(*session);
    auto project = record::opt_text(o, "target_project_id");
    if (!project) return std::unexpected(project.error());
    r.target_project_id = std::move(*project);
    auto prompt = record::opt_text(o, "prompt");
    if (!prompt) return std::unexpected(prompt.error());
    r.prompt = prompt->value_or("");
    auto status = record::text(o, "status");
    if (!status) return std::unexpected(status.error());
    r.status = std::move(*status);
    return r;
}

// The time comes first in the id, and the hex part tells apart ids made in the same millisecond.
// With now_ms 1700000000000 the id starts with "wf-1700000000000-".
std::string new_id(std::uint64_t now_ms) { return "wf-" + std::to_string(now_ms) + "-" + common::uuid::hex(32); }

// An id becomes one path component. "a/b" would name two, "." and ".." would lead to another
// folder, and a NUL would cut the path short when it reaches the system as a C string.
std::optional<std::string> bad_id(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos)
        return "invalid workflow id: " + common::json::compact(common::json::Json(std::string(id)));
    return std::nullopt;
}

// No file, or one with only white space, is an empty catalog. One record that fails to read fails
// the whole load, because a later save writes back just what was loaded and would lose it.
std::expected<std::vector<Workflow>, common::Error> load_catalog() {
    auto path = catalog_path();
    if (!path) return std::unexpected(path.error());
    auto text = common::file::read_if_exists(*path);
    if (!text) return std::unexpected(common::Error::unreadable("read workflows.json: " + common::errno_text(text.error())));
    if (!*text || blank(**text)) return std::vector<Workflow>{};
    auto doc = common::json::parse_ordered(**text);
    if (!doc) return std::unexpected(common::Error::unreadable("parse workflows.json: " + doc.error()));
    if (!doc->is_array()) return std::unexpected(common::Error::unreadable("parse workflows.json: invalid type: expected a sequence"));
    std::vector<Workflow> list;
    for (const auto& item : *doc) {
        auto w = workflow_from_json(item);
        if (!w) return std::unexpected(common::Error::unreadable("parse workflows.json: " + w.error().text));
        list.push_back(std::move(*w));
    }
    return list;
}

// Replaces the file's whole content with the list in its given order.
std::expected<void, common::Error> save_catalog(const std::vector<Workflow>& list) {
    auto path = catalog_path();
    if (!path) return std::unexpected(path.error());
    Ordered all = Ordered::array();
    for (const auto& w : list) all.push_back(to_json(w));
    if (auto written = storage::write_json(*path, all); !written) return std::unexpected(std::move(written.error()));
    return {};
}

// Checks the id before it touches the disk, then creates the folder, so reading the runs of a
// workflow also leaves a folder behind. The id is not looked up in the catalog.
std::expected<fs::path, common::Error> workflow_runs_path(std::string_view id) {
    if (auto bad = bad_id(id)) return std::unexpected(common::Error::invalid(*bad));
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    const fs::path dir = *root / "workflows" / std::string(id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(common::Error::io(ec.message()));
    return dir / "runs.jsonl";
}

// Appends to the end of the catalog, so the file keeps creation order. Both times start from the
// same clock reading, and the workflow is returned only once the save has succeeded.
std::expected<Workflow, common::Error> create(std::string name, std::string description, std::string prompt,
                                            std::vector<std::string> tags) {
    auto list = load_catalog();
    if (!list) return std::unexpected(list.error());
    const std::uint64_t now = record::now_ms();
    Workflow w{.id = new_id(now), .name = std::move(name), .description = std::move(description),
               .prompt = std::move(prompt), .tags = std::move(tags), .created_ms = now, .updated_ms = now};
    list->push_back(w);
    if (auto saved = save_catalog(*list); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "create_workflow", {{"id", w.id}});
    return w;
}

// Overwrites the fields that are set in `changes` and keeps the others. The update time moves
// forward even when no field is set, and the id and creation time stay as they were.
std::expected<Workflow, common::Error> update(std::string_view id, Changes changes) {
    auto list = load_catalog();
    if (!list) return std::unexpected(list.error());
    auto it = std::ranges::find(*list, id, &Workflow::id);
    if (it == list->end()) return std::unexpected(common::Error::not_found("no workflow " + std::string(id)));
    if (changes.name) it->name = std::move(*changes.name);
    if (changes.description) it->description = std::move(*changes.description);
    if (changes.prompt) it->prompt = std::move(*changes.prompt);
    if (changes.tags) it->tags = std::move(*changes.tags);
    it->updated_ms = record::now_ms();
    Workflow w = *it;
    if (auto saved = save_catalog(*list); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "update_workflow", {{"id", w.id}});
    return w;
}

// The catalog is saved before the folder is deleted: if the save fails, the workflow keeps its run
// log.
std::expected<void, common::Error> remove(std::string_view id) {
    auto list = load_catalog();
    if (!list) return std::unexpected(list.error());
    if (std::erase_if(*list, [&](const Workflow& w) { return w.id == id; }) == 0)
        return std::unexpected(common::Error::not_found("no workflow " + std::string(id)));
    if (auto saved = save_catalog(*list); !saved) return std::unexpected(saved.error());
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    // The catalog is read without checking its ids, so one edited by hand may hold "" or "..".
    // Joined to the path, these would name the folder of all logs or the app's own folder, and
    // remove_all would empty it.
    if (!bad_id(id)) {
        std::error_code ec;
        fs::remove_all(*root / "workflows" / std::string(id), ec); // a missing folder is no error
    }
    log::info(TARGET, "delete_workflow", {{"id", id}});
    return {};
}

// Adds one line and never changes earlier ones, so the end of a run is recorded by appending it
// again with the same run id.
std::expected<void, common::Error> append_run(const WorkflowRun& run) {
    auto path = workflow_runs_path(run.workflow_id);
    if (!path) return std::unexpected(path.error());
    // O_APPEND puts the write at the current end of the file, whatever other writers have added
    // since the open.
    common::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(common::Error::io("open runs.jsonl: " + common::errno_text(errno)));
    // One write for the line and its end, so that a failure never leaves a line without its newline
    // for the next run to join.
    if (!common::file::write_all(fd.get(), common::json::compact(to_json(run)) + "\n"))
        return std::unexpected(common::Error::io("write runs.jsonl: " + common::errno_text(errno)));
    return {};
}

// Reads the log line by line and keeps one entry per run id. Blank lines, broken JSON and objects
// that are not runs are passed over, so a damaged line costs only itself.
std::vector<WorkflowRun> runs_of(std::string_view text) {
    std::vector<WorkflowRun> kept;
    std::map<std::string, std::size_t, std::less<>> by_id;
    for (std::string_view line : common::text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = common::text::trim(line);
        if (line.empty()) continue;
        auto doc = common::json::parse_ordered(line);
        if (!doc) continue;
        auto run = run_from_json(*doc);
        if (!run) continue;
        // The map holds positions, not pointers, because growing `kept` may move its elements.
        // kept.size() is taken before the push and is thus the index the new run will get.
        auto [it, fresh] = by_id.try_emplace(run->run_id, kept.size());
        if (fresh) {
            kept.push_back(std::move(*run));
            continue;
        }
        WorkflowRun& old = kept[it->second];
        // A later line normally replaces the earlier one, but an unended line never replaces an
        // ended one. For one run id, the lines "running", "done with end time", "running" leave
        // the second.
        if (old.ended_ms && !run->ended_ms) continue;
        old = std::move(*run);
    }
    std::ranges::sort(kept, [](const WorkflowRun& a, const WorkflowRun& b) { return a.run_id < b.run_id; });
    // The stable sort keeps the id order of the first sort among equal starts. Runs b at 5, a at 5
    // and c at 9 come out as c, a, b.
    std::ranges::stable_sort(kept, [](const WorkflowRun& a, const WorkflowRun& b) { return a.started_ms > b.started_ms; });
    return kept;
}

// A log that does not exist yet gives an empty list, while one that cannot be read is an error.
std::expected<std::vector<WorkflowRun>, common::Error> list_runs(std::string_view id) {
    auto path = workflow_runs_path(id);
    if (!path) return std::unexpected(path.error());
    auto text = common::file::read_if_exists(*path);
    if (!text) return std::unexpected(common::Error::unreadable("read runs.jsonl: " + common::errno_text(text.error())));
    if (!*text) return std::vector<WorkflowRun>{};
    return runs_of(**text);
}

// The answer is the reason why the value is not a run; nothing returned means that it is one.
std::optional<std::string> is_run(const Ordered& value) {
    auto run = run_from_json(value);
    if (!run) return std::move(run.error().text);
    return std::nullopt;
}

namespace {

// Expects an array of strings: get<std::string> throws on an element of another type.
std::vector<std::string> texts_of(const Ordered& value) {
    std::vector<std::string> out;
    for (const auto& t : value) out.push_back(t.get<std::string>());
    return out;
}

// Works for both workflows and runs, as the element type picks the matching `to_json`.
shell::Value list_value(const auto& items) {
    shell::Value out = shell::Value::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

} // namespace

// Gives the catalog in file order, unlike the runs, which come sorted.
shell::Outcome list_workflows(shell::Ctx&, const shell::Args&) {
    auto list = load_catalog();
    if (!list) return std::unexpected(list.error());
    return list_value(*list);
}

shell::Outcome create_workflow(shell::Ctx&, const shell::Args& args) {
    auto w = create(args.text("name"), args.text("description"), args.text("prompt"), texts_of(args.value("tags")));
    if (!w) return std::unexpected(w.error());
    return to_json(*w);
}

shell::Outcome update_workflow(shell::Ctx&, const shell::Args& args) {
    Changes changes{.name = args.opt_text("name"), .description = args.opt_text("description"),
                    .prompt = args.opt_text("prompt"), .tags = std::nullopt};
    // Missing tags leave the stored ones alone, while an empty array is a change that clears them.
    if (const auto* tags = args.find("tags")) changes.tags = texts_of(*tags);
    auto w = update(args.text("id"), std::move(changes));
    if (!w) return std::unexpected(w.error());
    return to_json(*w);
}

shell::Outcome delete_workflow(shell::Ctx&, const shell::Args& args) {
    if (auto done = remove(args.text("id")); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

shell::Outcome append_workflow_run(shell::Ctx&, const shell::Args& args) {
    // The value goes through the same reader as the log's lines, so a run that `runs_of` would
    // skip is refused before it is written.
    auto run = run_from_json(args.value("run"));
    if (!run) return std::unexpected(run.error());
    if (auto done = append_run(*run); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

shell::Outcome list_workflow_runs(shell::Ctx&, const shell::Args& args) {
    auto runs = list_runs(args.text("workflowId"));
    if (!runs) return std::unexpected(runs.error());
    return list_value(*runs);
}

shell::Outcome workflows_path(shell::Ctx&, const shell::Args&) {
    auto path = catalog_path();
    if (!path) return std::unexpected(path.error());
    // Bytes of the path that are not valid UTF-8 are replaced, since the result travels as a JSON
    // string.
    return shell::Value(common::text::utf8_lossy(path->native()));
}

} // namespace app::automation::workflows
