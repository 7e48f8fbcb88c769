/*
 * Answers questions about saved sessions from the files under the kestrune directory, reading them
 * again on each call and keeping nothing between calls. A session id leads to its project by a
 * scan of the sessions.json under each project folder, in find_session_in_disk; find_row then
 * fetches the saved element itself. The dashboard is read from that project folder, and the
 * transcript from the .claude directory at a path worked out from the session's cwd. A project
 * whose list cannot be read is passed over in scans, so one damaged file does not hide the others.
 * A missing dashboard or transcript is a normal answer with a note, not a failure.
 */
#include "mcp/sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "common/claude_paths.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/user_home.hpp"

namespace app::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DEFAULT_LAST_N = 20, MAX_LAST_N = 500;

// A path may hold bytes that are not UTF-8, which JSON text cannot carry, so they are replaced.
// The result is for display and may not open the file again.
std::string path_text(const fs::path& p) { return common::text::utf8_lossy(p.string()); }

// The argument must be a JSON object. A missing member and one of another type both give an empty
// string, so callers cannot tell them apart.
std::string str_or_empty(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A project's saved sessions as a JSON array: the read's errno, or the reader's text.
struct ListError {
    int err = 0; // 0: the text is the JSON reader's
    std::string text;
};
// An array is the only shape accepted, but its elements are unchecked: callers must test that each
// is an object before looking into it.
std::expected<Json, ListError> read_session_list(const fs::path& project_dir) {
    auto text = common::file::read(project_dir / "sessions.json");
    if (!text) return std::unexpected(ListError{text.error(), common::errno_text(text.error())});
    auto parsed = common::json::parse(*text);
    if (!parsed) return std::unexpected(ListError{0, parsed.error()});
    if (!parsed->is_array()) return std::unexpected(ListError{0, "sessions.json: expected a JSON array"});
    return std::move(*parsed);
}

// The project folders under projects/, in the order the system lists them.
std::vector<fs::directory_entry> project_entries(const fs::path& root) {
    std::vector<fs::directory_entry> out;
    // The error_code forms do not throw: a missing projects folder gives an empty list, and an
    // error midway ends the walk with the entries found so far. Plain files are listed too;
    // callers drop them when no sessions.json can be read beneath them.
    std::error_code ec;
    fs::directory_iterator it(root / "projects", ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
    return out;
}

// A text file whole: nothing when it does not exist; the system's text for any other failure.
Result<std::optional<std::string>> read_text(const fs::path& path) {
    auto text = common::file::read_if_exists(path);
    if (!text) return fail(common::errno_text(text.error()));
    if (*text && !common::text::is_valid_utf8(**text)) return fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

// The checked session id and the saved element that holds it, read afresh from its project.
struct Row {
    std::string id;
    SessionHome home;
    Json element;
};
// Checks only that the id is a string; its characters are checked by find_session_in_disk, which
// the callers go through next.
Result<std::string> session_id_arg(const Json& args) {
    if (!args.is_object()) return fail("missing session_id");
    auto it = args.find("session_id");
    if (it == args.end() || !it->is_string()) return fail("missing session_id");
    return it->get<std::string>();
}
// Fails with one text when no project lists the id and with others when the project's list cannot
// be read or no longer holds it.
Result<Row> find_row(const Json& args) {
    auto id = session_id_arg(args);
    if (!id) return std::unexpected(id.error());
    auto home = find_session_in_disk(*id);
    if (!home) return fail("unknown session_id " + *id);
    auto list = read_session_list(home->project_dir);
    if (!list) return fail(list.error().text);
    for (const Json& e : *list)
        if (e.is_object() && e.contains("session_id") && e["session_id"] == *id) return Row{*id, *home, e};
    // The list is read twice, once to find the project and once here, so a session removed in
    // between ends up at this line.
    return fail("session row missing");
}

} // namespace

// The id becomes part of a file name, so letters, digits, '-' and '_' are the whole set: "../x"
// fails on its dots and slash. The ranges are spelled out because isalnum depends on the locale.
bool valid_session_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The first project in directory order that lists the id wins, and that order is not sorted. An
// invalid id, no home directory and an unknown id all give none.
std::optional<SessionHome> find_session_in_disk(std::string_view session_id) {
    if (!valid_session_id(session_id)) return std::nullopt;
    auto root = kestrune_dir();
    if (!root) return std::nullopt;
    for (const auto& entry : project_entries(*root)) {
        auto list = read_session_list(entry.path());
        if (!list) continue;
        for (const Json& e : *list) {
            if (!e.is_object()) continue;
            auto it = e.find("session_id");
            if (it != e.end() && it->is_string() && it->get_ref<const std::string&>() == session_id)
                return SessionHome{entry.path().filename().string(), entry.path()};
        }
    }
    return std::nullopt;
}

// Goes through find_row with an argument object made for it, so the same checks apply; the reason
// for a failure is dropped.
std::optional<Json> saved_session(std::string_view session_id) {
    auto row = find_row(Json{{"session_id", session_id}});
    if (!row) return std::nullopt;
    return std::move(row->element);
}

// The rows come from the project folders, not from projects.json, which only adds names and paths.
// If that file is missing or malformed, the sessions are still listed.
Result<Json> list_sessions(const Json&) {
    auto root = kestrune_dir();
    if (!root) return fail("no home dir");
    // id → (name, path), from complete entries only; a later entry of the same id wins.
    std::map<std::string, std::pair<std::string, std::string>> known;
    if (auto text = common::file::read(*root / "projects.json")) {
        if (auto parsed = common::json::parse(*text); parsed && parsed->is_object()) {
            if (auto projects = parsed->find("projects"); projects != parsed->end() && projects->is_array()) {
                for (const Json& p : *projects) {
                    if (!p.is_object()) continue;
                    auto id = p.find("id"), name = p.find("name"), path = p.find("path");
                    if (id == p.end() || name == p.end() || path == p.end() || !id->is_string() || !name->is_string() ||
                        !path->is_string())
                        continue;
                    known[id->get<std::string>()] = {name->get<std::string>(), path->get<std::string>()};
                }
            }
        }
    }
    Json rows = Json::array();
    for (const auto& entry : project_entries(*root)) {
        auto list = read_session_list(entry.path());
        if (!list) continue;
        const std::string project_id = entry.path().filename().string();
        // A project absent from projects.json shows its folder name as its name and an empty path.
        auto k = known.find(project_id);
        for (const Json& e : *list) {
            if (!e.is_object()) continue;
            const std::string sid = str_or_empty(e, "session_id");
            // An element without a usable session_id is left out, since the other tools could not
            // look it up.
            if (sid.empty()) continue;
            auto skip = e.find("skip_permissions");
            rows.push_back({{"project_id", project_id},
                            {"project_name", k != known.end() ? k->second.first : project_id},
                            {"project_path", k != known.end() ? k->second.second : std::string()},
                            {"session_id", sid},
                            {"label", str_or_empty(e, "label")},
                            {"cwd", str_or_empty(e, "cwd")},
                            {"notes", str_or_empty(e, "notes")},
                            {"skip_permissions", skip != e.end() && skip->is_boolean() && skip->get<bool>()}});
        }
    }
    return Json{{"sessions", std::move(rows)}};
}

Result<Json> read_session_dashboard(const Json& args) {
    auto id = session_id_arg(args);
    if (!id) return std::unexpected(id.error());
    auto home = find_session_in_disk(*id);
    if (!home) return fail("unknown session_id " + *id);
    // The id can be put in a file name here because the lookup above has already refused any that
    // valid_session_id does not accept.
    const fs::path path = home->project_dir / "dashboards" / (*id + ".html");
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    if (!*text)
        return Json{{"session_id", *id}, {"path", path_text(path)}, {"html", ""}, {"size_bytes", 0},
                    {"note", "no dashboard written yet"}};
    // Taken before the text is moved into the answer, as a moved-from string no longer has a
    // dependable size. It counts bytes, not characters.
    const std::size_t size = (*text)->size();
    return Json{{"session_id", *id}, {"path", path_text(path)}, {"html", std::move(**text)}, {"size_bytes", size}};
}

Result<Json> tool_read_transcript(const Json& args) {
    std::size_t last_n = DEFAULT_LAST_N;
    if (args.is_object()) {
        // Only a plain non-negative integer counts; 5.5, -3 or "7" give the default.
        auto it = args.find("last_n");
        if (it != args.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
            last_n = static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), MAX_LAST_N));
    }
    auto row = find_row(args);
    if (!row) return std::unexpected(row.error());
    const auto home = common::user_home::home_dir();
    // Without a home directory the path is relative, so it is looked up from the process's working
    // directory.
    const fs::path transcripts = home ? *home / ".claude" / "projects" : fs::path(".claude") / "projects";
    const fs::path path = common::claude_paths::predict_jsonl_path(transcripts, str_or_empty(row->element, "cwd"), row->id);
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    if (!*text)
        return Json{{"session_id", row->id}, {"path", path_text(path)}, {"lines", Json::array()},
                    {"note", "JSONL transcript does not exist yet"}};
    // These views point into the text read above, which must stay unchanged until the chosen lines
    // are copied out.
    std::vector<std::string_view> lines;
    std::string_view rest = **text;
    // A final line feed adds no empty line: "a\r\nb\n" gives "a" and "b". Empty lines in the
    // middle are kept and counted.
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A carriage return is dropped only as part of a line ending; on a last line without a
        // line feed it stays in the text.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // The smaller of the two counts is subtracted, so the unsigned result cannot wrap: 30 lines
    // with last_n 20 start at 10, while 5 lines start at 0.
    const std::size_t from = lines.size() - std::min(last_n, lines.size());
    Json out = Json::array();
    for (std::size_t i = from; i < lines.size(); ++i) out.push_back(std::string(lines[i]));
    return Json{{"session_id", row->id}, {"path", path_text(path)}, {"total_lines", lines.size()},
                {"returned", lines.size() - from}, {"lines", std::move(out)}};
}

// The notes come from the saved element in sessions.json, so a session without any gives an empty
// string, not a failure.
Result<Json> read_session_notes(const Json& args) {
    auto row = find_row(args);
    if (!row) return std::unexpected(row.error());
    return Json{{"session_id", row->id}, {"label", str_or_empty(row->element, "label")},
                {"notes", str_or_empty(row->element, "notes")}};
}

} // namespace app::mcp
