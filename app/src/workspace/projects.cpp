/*
 * Serves the project commands: the task list and dashboard files kept per project, and the list of
 * projects held in the shared AppState. An id becomes a folder name, so the file commands check it
 * before building a path from it. A task write compares a hash of the stored text with the one the
 * caller loaded, under a lock shared with the app's other writes, and reports a conflict instead
 * of overwriting. Adding or switching to a project also starts a trust walk of its folder ahead of
 * time.
 */
#include "workspace/projects.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/claude_md.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "base/state.hpp"
#include "base/storage.hpp"
#include "base/tasks.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "shell/files.hpp"

namespace app::workspace::projects {

namespace fs = std::filesystem;
using shell::Args;
using shell::Ctx;
using shell::Outcome;
using shell::Value;

namespace {

constexpr std::string_view TASKS = "app::workspace::projects";
constexpr std::string_view COMMANDS = "kestrune::commands";

// Quoting escapes control characters, so an id with a line break stays on one line in a log or an
// error. The conversion comes first because JSON text cannot carry bytes that are not UTF-8.
std::string json_quoted(std::string_view id) {
    return common::json::compact(common::json::Json(common::text::utf8_lossy(id)));
}

std::string shown_path(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// The text of a list: a missing file is the empty list.
std::expected<std::string, common::Error> read_text(const fs::path& path) {
    // The result has two levels: the outer one fails with an errno, the inner one is empty when
    // there is no file.
    auto bytes = common::file::read_if_exists(path);
    if (!bytes) return std::unexpected(common::Error::unreadable(fmt::format("read tasks failed: {}", common::errno_text(bytes.error()))));
    // This text is also what gets hashed for a missing file, so a caller that loaded the empty
    // list can make the first write with its hash.
    if (!*bytes) return std::string(EMPTY_TASKS);
    if (!common::text::is_valid_utf8(**bytes))
        return std::unexpected(common::Error::unreadable("read tasks failed: stream did not contain valid UTF-8"));
    return std::move(**bytes);
}

// The project folder of a dashboard command, made when missing, after the id check.
std::expected<fs::path, common::Error> dashboard_folder(std::string_view id) {
    // The check must precede the next call, which can create a folder: an id such as "../x" would
    // place it outside the projects folder.
    if (auto bad = bad_project_id(id)) return std::unexpected(common::Error::invalid(std::move(*bad)));
    auto dir = storage::project_dir(id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return *dir;
}

// The path is returned whether or not the file exists; only the folder is made sure of.
Outcome file_path(const Args& args, std::string_view name) {
    auto dir = dashboard_folder(args.text("projectId"));
    if (!dir) return std::unexpected(dir.error());
    return Value(shown_path(*dir / std::string(name)));
}

// A missing file gives 0, which a caller can compare like any other time. A file changed at 1700 s
// and 250,000,000 ns gives 1700 * 1000 + 250 = 1,700,250.
Outcome mtime_ms(const Args& args, std::string_view name) {
    auto dir = dashboard_folder(args.text("projectId"));
    if (!dir) return std::unexpected(dir.error());
    struct stat st {};
    if (::stat((*dir / std::string(name)).c_str(), &st) != 0) {
        if (errno == ENOENT) return Value(0);
        return std::unexpected(common::Error::io(common::errno_text(errno)));
    }
    // Negative seconds would turn into a huge number in the unsigned cast below.
    if (st.st_mtim.tv_sec < 0) return std::unexpected(common::Error::invalid("modification time before the epoch"));
    return Value(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000);
}

// A missing file gives null and an empty file gives "", so the caller can tell them apart. `hit`
// is only the log message for a successful read.
Outcome read_text_or_null(const Args& args, std::string_view name, std::string_view hit) {
    const std::string& id = args.text("projectId");
    auto dir = dashboard_folder(id);
    if (!dir) return std::unexpected(dir.error());
    auto bytes = common::file::read_if_exists(*dir / std::string(name));
    if (!bytes) return std::unexpected(common::Error::unreadable(common::errno_text(bytes.error())));
    if (!*bytes) return Value(nullptr);
    if (!common::text::is_valid_utf8(**bytes)) return std::unexpected(common::Error::unreadable("stream did not contain valid UTF-8"));
    // The length is logged before the text is moved out on the next line.
    log::debug(COMMANDS, hit, {{"project_id", id}, {"len", (*bytes)->size()}});
    return Value(std::move(**bytes));
}

state::AppState& projects_of(Ctx& ctx) { return ctx.state<state::AppState>(); }

} // namespace

// Returns nothing for a usable id, else the message for the caller. Callers test it as a
// condition, so a value means refusal.
std::optional<std::string> bad_project_id(std::string_view id) {
    // The explicit length 3 keeps the NUL in the set of forbidden characters; without it the view
    // would end before that byte. Two dots are refused anywhere, so "a..b" fails too.
    const bool bad = id.empty() || id == "." || id.find("..") != std::string_view::npos ||
                     id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (!bad) return std::nullopt;
    return "invalid project id: " + json_quoted(id);
}

// Callers send this value back as the expected hash, so reading and comparing must use the same
// function.
std::string version_hash(std::string_view text) { return shell::files::content_hash(text); }

// Only builds the path: unlike the dashboard folder, nothing is created here, so reading the tasks
// of a new project leaves no trace on disk.
std::expected<fs::path, common::Error> tasks_path(std::string_view id) {
    if (auto bad = bad_project_id(id)) {
        log::warn(TASKS, "tasks: invalid project id rejected", {{"project_id", json_quoted(id)}});
        return std::unexpected(common::Error::invalid(std::move(*bad)));
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home || !common::text::is_valid_utf8(home)) return std::unexpected(common::Error::not_found("no HOME"));
    return fs::path(home) / ".kestrune" / "projects" / std::string(id) / "tasks.json";
}

std::expected<std::string, common::Error> read_tasks(std::string_view id) {
    auto path = tasks_path(id);
    if (!path) return std::unexpected(path.error());
    return read_text(*path);
}

// `expected_hash` is the hash of the text the caller last loaded. A conflict is a normal result
// with its own status; errors are kept for a bad id, a failed read or a failed write.
std::expected<Value, common::Error> write_tasks(std::string_view id, std::string_view body,
                                              const std::optional<std::string>& expected_hash) {
    auto path = tasks_path(id);
    if (!path) return std::unexpected(path.error());
    log::debug(TASKS, "write_project_tasks", {{"project_id", std::string(id)}, {"len", body.size()}});
    // Read, compare and write as one step against the other writes of the app.
    std::lock_guard lock(tasks::WRITE_LOCK);
    if (expected_hash) {
        // Read again inside the lock: a text read earlier could be replaced by another write
        // before the comparison.
        auto current = read_text(*path);
        if (!current) return std::unexpected(current.error());
        const std::string actual = version_hash(*current);
        // Two windows load a list with hash A. The first saves, and the file now has hash B; the
        // second still sends A, so it gets the conflict and the first one's text survives.
        if (actual != *expected_hash) {
            log::info(TASKS, "tasks: CAS conflict, file changed since load — nothing written",
                      {{"path", shown_path(*path)}, {"expected", *expected_hash}, {"actual", actual}});
            Value out = Value::object();
            out["status"] = "conflict";
            // The stored text goes along, so the caller can merge or reload without a second read
            // that might already see another version.
            out["current"] = std::move(*current);
            return out;
        }
        log::debug(TASKS, "tasks: CAS match", {{"path", shown_path(*path)}});
    } else {
        // Without a hash there is nothing to compare, so this write replaces whatever is stored.
        log::warn(TASKS, "tasks: write without expected hash (no CAS)", {{"path", shown_path(*path)}});
    }
    if (auto written = tasks::atomic_write_mode(*path, body); !written) return std::unexpected(common::Error::io(std::move(written.error())));
    log::info(TASKS, "tasks: written", {{"path", shown_path(*path)}, {"len", body.size()}});
    return Value{{"status", "written"}};
}

// One bad project does not stop the others. The maps are keyed by id, so an id given twice yields
// one entry, and the output is ordered by id rather than as asked.
Value read_all_tasks(std::span<const std::string> ids) {
    std::map<std::string, std::string> bodies, unreadable;
    for (const auto& id : ids) {
        // Tested here although `read_tasks` tests it too: a malformed id is left out of both
        // objects instead of being listed as unreadable.
        if (bad_project_id(id)) {
            log::warn(TASKS, "tasks: invalid project id skipped", {{"project_id", json_quoted(id)}});
            continue;
        }
        auto text = read_tasks(id);
        if (text) {
            bodies[id] = std::move(*text);
        } else {
            log::error(TASKS, "tasks: unreadable file, project skipped", {{"project_id", id}, {"error", text.error().text}});
            unreadable[id] = std::move(text.error().text);
        }
    }
    Value out = Value::object();
    // Both objects are set even when they stay empty, so the reader finds the two keys in every
    // answer.
    out["bodies"] = Value::object();
    out["unreadable"] = Value::object();
    for (auto& [id, text] : bodies) out["bodies"][id] = std::move(text);
    for (auto& [id, error] : unreadable) out["unreadable"][id] = std::move(error);
    return out;
}

Outcome read_project_tasks(Ctx&, const Args& args) {
    auto text = read_tasks(args.text("projectId"));
    if (!text) return std::unexpected(text.error());
    return Value(std::move(*text));
}

Outcome write_project_tasks(Ctx&, const Args& args) {
    return write_tasks(args.text("projectId"), args.text("body"), args.opt_text("expectedHash"));
}

Outcome read_all_project_tasks(Ctx&, const Args& args) {
    // The vector is a temporary that lives until the call returns, as long as the span over it is
    // needed.
    return read_all_tasks(args.value("projectIds").get<std::vector<std::string>>());
}

Outcome dashboard_path(Ctx&, const Args& args) { return file_path(args, "dashboard.html"); }
Outcome dashboard_json_path(Ctx&, const Args& args) { return file_path(args, "dashboard.json"); }
Outcome dashboard_mtime_ms(Ctx&, const Args& args) { return mtime_ms(args, "dashboard.html"); }
Outcome dashboard_json_mtime_ms(Ctx&, const Args& args) { return mtime_ms(args, "dashboard.json"); }
Outcome read_session_dashboard(Ctx&, const Args& args) {
    return read_text_or_null(args, "dashboard.html", "read_session_dashboard hit (project-level)");
}
Outcome read_dashboard_json(Ctx&, const Args& args) { return read_text_or_null(args, "dashboard.json", "read_dashboard_json hit"); }

Outcome write_session_dashboard(Ctx&, const Args& args) {
    const std::string& id = args.text("projectId");
    const std::string& html = args.text("html");
    auto dir = dashboard_folder(id);
    if (!dir) return std::unexpected(dir.error());
    log::debug(COMMANDS, "write_session_dashboard (project-level)", {{"project_id", id}, {"len", html.size()}});
    // The temporary file lies in the same folder because a rename cannot cross file systems. Mode
    // 0600 leaves the page readable and writable by its owner alone.
    auto written = common::file::write_atomic_via(*dir / "dashboard.html", *dir / "dashboard.html.tmp", html,
                                                  {.mode = 0600});
    if (!written) return std::unexpected(common::Error::io(common::errno_text(written.error().err)));
    return Value(nullptr);
}

namespace {

// A path typed as a shell reads it: "~" and "~/…" are under the home folder.
fs::path typed_path(const std::string& path) {
    // Forms such as "~name" are not expanded. Without a known home folder the path also goes on as
    // typed.
    if (path != "~" && !path.starts_with("~/")) return fs::path(path);
    auto home = storage::home_dir();
    if (!home) return fs::path(path);
    return path == "~" ? *home : *home / path.substr(2);
}

} // namespace

// The order matters: the path is checked before the state changes, and the steps after `add`
// cannot undo it. A failed CLAUDE.md injection is therefore only logged.
Outcome add_project(Ctx& ctx, const Args& args) {
    const std::string& path = args.text("path");
    log::info(COMMANDS, "add_project", {{"path", path}});
    std::error_code ec;
    fs::path canonical;
    // An empty path is reported as missing without asking the file system. Otherwise canonical
    // needs an existing path and resolves links and "..", so different spellings of one folder
    // reach `add` as the same path.
    if (path.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else canonical = fs::canonical(typed_path(path), ec);
    if (ec) return std::unexpected(common::Error::not_found(fmt::format("cannot canonicalize {}: {}", path, common::errno_text(ec.value()))));
    // A project is a folder its sessions work in: a file cannot be one.
    if (!fs::is_directory(canonical, ec))
        return std::unexpected(common::Error::invalid(fmt::format("not a folder: {} is a file, a project is the folder its sessions work in", path)));
    log::debug(COMMANDS, "canonicalized", {{"path", path}, {"canonical", shown_path(canonical)}});
    auto project = projects_of(ctx).add(canonical);
    if (!project) return std::unexpected(std::move(project.error()));
    // Its first chat then finds the answer its launch needs instead of walking the tree itself.
    project_trust::walk_ahead(canonical);
    if (auto injected = claude_md::inject_into_project(canonical); !injected)
        log::warn(COMMANDS, "inject CLAUDE.md dashboard block failed (project still added)",
                  {{"canonical", shown_path(canonical)}, {"error", injected.error().text}});
    return state::to_json(*project);
}

Outcome list_projects(Ctx& ctx, const Args&) {
    auto list = projects_of(ctx).snapshot();
    log::debug(COMMANDS, "list_projects", {{"count", list.projects.size()}});
    return state::to_json(list);
}

Outcome remove_project(Ctx& ctx, const Args& args) {
    const std::string& id = args.text("id");
    log::info(COMMANDS, "remove_project", {{"id", id}});
    auto removed = projects_of(ctx).remove(id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return Value(*removed);
}

Outcome rename_project(Ctx& ctx, const Args& args) {
    const std::string& id = args.text("id");
    const std::string& name = args.text("name");
    log::info(COMMANDS, "rename_project", {{"id", id}, {"name", name}});
    auto renamed = projects_of(ctx).rename(id, name);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    return Value(*renamed);
}

// A false result from `switch_to` is not an error: it comes back as "ok": false and no event is
// sent.
Outcome switch_project(Ctx& ctx, const Args& args) {
    const std::string& id = args.text("id");
    log::info(COMMANDS, "switch_project", {{"id", id}});
    auto switched = projects_of(ctx).switch_to(id);
    if (!switched) return std::unexpected(std::move(switched.error()));
    // The folder is looked up by id, since the switch result carries no path; an id that matches
    // no project starts no walk.
    for (const auto& p : projects_of(ctx).snapshot().projects)
        if (p.id == id) project_trust::walk_ahead(p.path);
    // Delivery is best effort: the switch itself is already stored.
    if (*switched) (void)ctx.shell.emit(SWITCHED_EVENT, shell::ALL_WINDOWS, json_quoted(id));
    Value out = Value::object();
    out["ok"] = *switched;
    return out;
}

} // namespace app::workspace::projects
