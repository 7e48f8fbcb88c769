/*
 * Stores each project's tabs in sessions.json and its archived names in labels.json, plus one
 * registry of opened session ids for the whole data root. A change takes the project's mutex,
 * reads what is stored, alters it in memory and writes the whole file back. Saving merges into the
 * stored list, so a removal leaves a two-second mark that saving checks, or a late save would
 * bring the tab back. Lookups by session id alone go through the projects without a lock and read
 * a faulty file as none. The registry has its own lock and is rebuilt from tabs, archived names
 * and logs when it cannot be read.
 */
#include "sessions/tabs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <utility>

#include "common/error.hpp"
#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "sessions/transcripts.hpp"

namespace app::sessions::tabs {

namespace {

constexpr std::string_view T = "kestrune::commands";
using Ordered = nlohmann::ordered_json;

std::string field_error(std::string_view key, std::string_view what) {
    return "invalid type for field `" + std::string(key) + "`: expected " + std::string(what);
}

// Absent and null both read as none, since to_json writes null for an unset field. Another type is
// an error rather than none, so a damaged value is not quietly dropped at the next write.
std::expected<std::optional<std::string>, common::Error> opt_text(const Ordered& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(common::Error::invalid(field_error(key, "a string")));
    return std::optional<std::string>(it->get<std::string>());
}

// Not owned: a clock given to set_clock must live as long as it is set here. Null stands for the
// system clock, so set_clock(nullptr) goes back to it.
std::atomic<const common::Clock*> g_clock{nullptr};
const common::Clock& clock() {
    const common::Clock* c = g_clock.load();
    return c ? *c : common::SystemClock::instance();
}

} // namespace

// Stops at the first fault. session_id, cwd, skip_permissions and created_at_ms must be present
// with their type; label may be absent but not null; the other fields may be absent or null. Keys
// it does not look for are passed over, so they are gone from the file after the next rewrite.
std::expected<PersistedSession, common::Error> from_json(const Ordered& o) {
    if (!o.is_object()) return std::unexpected(common::Error::invalid("invalid type: expected a tab object"));
    PersistedSession s;
    // The pointer it returns leads into `o`, so it is good only while `o` lives unchanged.
    auto need = [&](std::string_view key) -> std::expected<const Ordered*, common::Error> {
        auto it = o.find(key);
        if (it == o.end()) return std::unexpected(common::Error::invalid("missing field `" + std::string(key) + "`"));
        return &*it;
    };
    auto id = need("session_id");
    if (!id) return std::unexpected(id.error());
    if (!(*id)->is_string()) return std::unexpected(common::Error::invalid(field_error("session_id", "a string")));
    s.session_id = (*id)->get<std::string>();
    if (auto it = o.find("label"); it != o.end()) {
        if (!it->is_string()) return std::unexpected(common::Error::invalid(field_error("label", "a string")));
        s.label = it->get<std::string>();
    }
    auto cwd = need("cwd");
    if (!cwd) return std::unexpected(cwd.error());
    if (!(*cwd)->is_string()) return std::unexpected(common::Error::invalid(field_error("cwd", "a string")));
    s.cwd = (*cwd)->get<std::string>();
    auto skip = need("skip_permissions");
    if (!skip) return std::unexpected(skip.error());
    if (!(*skip)->is_boolean()) return std::unexpected(common::Error::invalid(field_error("skip_permissions", "a boolean")));
    s.skip_permissions = (*skip)->get<bool>();
    auto created = need("created_at_ms");
    if (!created) return std::unexpected(created.error());
    // The JSON parser types 5 as unsigned and -5 as signed, so this one test refuses negatives;
    // 5.0 is a float and is refused as well.
    if (!(*created)->is_number_unsigned())
        return std::unexpected(common::Error::invalid(field_error("created_at_ms", "a non-negative integer")));
    s.created_at_ms = (*created)->get<std::uint64_t>();
    if (auto it = o.find("font_size"); it != o.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::unexpected(common::Error::invalid(field_error("font_size", "an integer")));
        // Compared in a wide type before it is narrowed: 3000000000 is above 2147483647 and
        // refused, where a plain cast to 32 bits would give -1294967296. Unsigned values are read
        // as unsigned, since one above INT64_MAX would come out negative as int64_t and could slip
        // into range.
        const auto v = it->is_number_unsigned() ? static_cast<long double>(it->get<std::uint64_t>())
                                                 : static_cast<long double>(it->get<std::int64_t>());
        if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(common::Error::invalid("field `font_size` out of range"));
        s.font_size = static_cast<std::int32_t>(it->get<std::int64_t>());
    }
    auto family = opt_text(o, "font_family");
    if (!family) return std::unexpected(family.error());
    s.font_family = *family;
    if (auto it = o.find("line_height"); it != o.end() && !it->is_null()) {
        if (!it->is_number()) return std::unexpected(common::Error::invalid(field_error("line_height", "a number")));
        s.line_height = static_cast<float>(it->get<double>());
    }
    auto notes = opt_text(o, "notes");
    if (!notes) return std::unexpected(notes.error());
    s.notes = *notes;
    auto model = opt_text(o, "model");
    if (!model) return std::unexpected(model.error());
    s.model = *model;
    return s;
}

// One bad tab refuses the whole list, so a rewrite cannot lose a row that failed to read. The
// index in the error counts from zero: a fault in the third tab reads "tab 2: ...".
std::expected<std::vector<PersistedSession>, common::Error> list_from_json(const Ordered& value) {
    if (!value.is_array()) return std::unexpected(common::Error::invalid("invalid type: expected a list of tabs"));
    std::vector<PersistedSession> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto s = from_json(value[i]);
        if (!s) return std::unexpected(common::Error::invalid("tab " + std::to_string(i) + ": " + s.error().text));
        out.push_back(std::move(*s));
    }
    return out;
}

// Unset options are written as null rather than left out, and from_json reads null back as none.
// Keys come out in the order they are assigned here.
Ordered to_json(const PersistedSession& s) {
    Ordered o = Ordered::object();
    o["session_id"] = s.session_id;
    o["label"] = s.label;
    o["cwd"] = s.cwd;
    o["skip_permissions"] = s.skip_permissions;
    o["created_at_ms"] = s.created_at_ms;
    o["font_size"] = s.font_size ? Ordered(*s.font_size) : Ordered(nullptr);
    o["font_family"] = s.font_family ? Ordered(*s.font_family) : Ordered(nullptr);
    o["line_height"] = s.line_height ? Ordered(common::json::f32(*s.line_height)) : Ordered(nullptr);
    o["notes"] = s.notes ? Ordered(*s.notes) : Ordered(nullptr);
    o["model"] = s.model ? Ordered(*s.model) : Ordered(nullptr);
    return o;
}

namespace {
// The generic rewrite of remove_session: keys sorted, the float widened to a double.
nlohmann::json to_generic(const PersistedSession& s) {
    nlohmann::json o = nlohmann::json::object();
    o["session_id"] = s.session_id;
    o["label"] = s.label;
    o["cwd"] = s.cwd;
    o["skip_permissions"] = s.skip_permissions;
    o["created_at_ms"] = s.created_at_ms;
    o["font_size"] = s.font_size ? nlohmann::json(*s.font_size) : nlohmann::json(nullptr);
    o["font_family"] = s.font_family ? nlohmann::json(*s.font_family) : nlohmann::json(nullptr);
    // A line height of 1.1 held as a float goes out as about 1.100000023841858. from_json narrows
    // it to a float again, so the value read back is the same one.
    o["line_height"] = s.line_height ? nlohmann::json(static_cast<double>(*s.line_height)) : nlohmann::json(nullptr);
    o["notes"] = s.notes ? nlohmann::json(*s.notes) : nlohmann::json(nullptr);
    o["model"] = s.model ? nlohmann::json(*s.model) : nlohmann::json(nullptr);
    return o;
}

// At least one digit must follow: "session-12" passes, "session-" and "session-1a" do not.
bool digits_after(std::string_view s, std::string_view prefix) {
    if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
    for (char c : s.substr(prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}
} // namespace

// Labels of this form count as no name at all: they are cleared from tabs, left out when the
// archive is read, and refused by set_session_label. Blanks around them are ignored, so " shell-3
// " is one too.
bool is_default_label(std::string_view label) {
    const auto t = common::text::trim(label);
    return digits_after(t, "session-") || digits_after(t, "shell-");
}

// The last row of an id wins but takes the place of the first: [A1, B1, A2] gives [A2, B1].
// save_sessions counts on both halves, as it appends the incoming rows after the stored ones: the
// new content replaces the old and the tab keeps its position.
std::vector<PersistedSession> dedup_sessions(std::vector<PersistedSession> sessions) {
    std::vector<PersistedSession> out;
    std::unordered_map<std::string, std::size_t> at;
    for (auto& s : sessions) {
        // For an id already seen, try_emplace leaves the stored index alone, so it->second is
        // still the slot of the first row. The id is copied into the map before `s` is moved from.
        auto [it, fresh] = at.try_emplace(s.session_id, out.size());
        if (fresh) out.push_back(std::move(s));
        else out[it->second] = std::move(s);
    }
    return out;
}

std::vector<PersistedSession> clear_default_labels(std::vector<PersistedSession> sessions) {
    std::size_t cleared = 0;
    for (auto& s : sessions) {
        if (is_default_label(s.label)) {
            s.label.clear();
            ++cleared;
        }
    }
    if (cleared) log::debug(T, "sessions: default labels read as no user label", {{"cleared", cleared}});
    return sessions;
}

namespace {
// Guards the table only while an entry is looked up; the project mutex itself is locked by the
// caller once this one is released, so a long write in one project does not block the others.
std::mutex locks_mu;
std::map<fs::path, std::shared_ptr<std::mutex>> locks;
std::mutex tomb_mu;
// Times of removal by folder and session id, on the steady clock, so that a change of the wall
// clock neither stretches nor cuts the two seconds.
std::map<std::pair<fs::path, std::string>, std::chrono::steady_clock::time_point> tombstones;
} // namespace

// The caller must keep the returned pointer for as long as it holds the mutex, since the count it
// adds is what saves the entry from pruning. Entries go by the path as spelled, so callers that
// must exclude each other have to pass the same spelling.
std::shared_ptr<std::mutex> project_lock(const fs::path& dir) {
    std::lock_guard guard(locks_mu);
    if (locks.size() > 64) {
        const auto before = locks.size();
        // A count of 1 means the table alone holds the mutex, and a new holder would have to come
        // through locks_mu, held here. Were an entry pruned while in use, the next caller would
        // get a fresh mutex and two writers could change one project at once. 64 is thus no hard
        // cap: entries in use stay beyond it.
        std::erase_if(locks, [](const auto& kv) { return kv.second.use_count() == 1; });
        log::debug(T, "table des verrous de projet élaguée", {{"before", before}, {"after", locks.size()}});
    }
    auto& slot = locks[dir];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

std::size_t project_lock_entries() {
    std::lock_guard guard(locks_mu);
    return locks.size();
}

void set_clock(const common::Clock* c) { g_clock.store(c); }

bool was_just_removed(const fs::path& dir, std::string_view id) {
    std::lock_guard guard(tomb_mu);
    auto it = tombstones.find({dir, std::string(id)});
    if (it == tombstones.end()) return false;
    // The cast drops the fraction: 1.9 s counts as 1 and is still just removed, 2.0 s counts as 2
    // and is not. This agrees with the two-second limit at which remove_session discards marks.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock().steady_now() - it->second);
    return age.count() < 2;
}

namespace {

std::expected<fs::path, common::Error> data_folder(std::string_view project_id) {
    auto dir = storage::project_dir(project_id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return *dir;
}

// Missing: empty. Unreadable: set aside, the error names it, and the caller writes nothing; the
// set-aside is told on its own too, since the caller may be a reader that says nothing.
std::expected<std::vector<PersistedSession>, common::Error> read_stored(const fs::path& dir) {
    const fs::path path = dir / "sessions.json";
    auto value = storage::read_json_or_set_aside(path, true);
    if (!value) return std::unexpected(std::move(value.error()));
    // No file yet is an empty list and not an error, so the first save of a project goes through.
    if (!*value) return std::vector<PersistedSession>{};
    auto list = list_from_json(**value);
    // Valid JSON that is no list of tabs is treated like a file that does not parse: the error
    // returned here stops the caller before it can write over it.
    if (!list) return std::unexpected(storage::set_aside_invalid(path, list.error().text, true));
    return list;
}

// The tabs a project saved, only read: a file that does not parse is left for its own reader
// (`read_stored`) to set aside, and reads as none here.
std::vector<PersistedSession> peek_stored(const fs::path& dir) {
    // Takes no project lock and changes nothing on disk, so a search through the projects neither
    // waits for a writer nor moves a file away.
    auto bytes = common::file::read_if_exists(dir / "sessions.json");
    if (!bytes || !*bytes) return {};
    auto value = common::json::parse_ordered(**bytes);
    if (!value) return {};
    auto list = list_from_json(*value);
    return list ? std::move(*list) : std::vector<PersistedSession>{};
}

// Why labels.json does not hold names by session id, or nothing.
std::optional<std::string> labels_fault(const Ordered& value) {
    if (!value.is_object()) return std::string("invalid type: expected an object of names");
    for (const auto& [k, v] : value.items())
        if (!v.is_string()) return field_error(k, "a string");
    return std::nullopt;
}

// The archive as its next write starts from: an unreadable one is set aside first and refused.
std::expected<std::map<std::string, std::string>, common::Error> labels_to_change(const fs::path& dir) {
    const fs::path path = dir / "labels.json";
    auto value = storage::read_json_or_set_aside(path);
    if (!value) return std::unexpected(std::move(value.error()));
    // read_labels_at turns a faulty archive into an empty map. Without this check the next write
    // would replace the file with just the one name being changed.
    if (*value)
        if (auto fault = labels_fault(**value)) return std::unexpected(storage::set_aside_invalid(path, *fault));
    // Read once more through the filter, so blank and default names leave the archive at the next
    // write.
    return read_labels_at(dir);
}

// The words the person reads on a full disk, rather than the writer's system text.
constexpr std::string_view DISK_FULL = "The disk is full: the tabs of this project could not be saved. Free some space, and they are "
                                       "saved at the next change.";

std::expected<void, common::Error> write_value(const fs::path& path, const Ordered& value) {
    auto written = storage::write_json(path, value);
    if (written) return {};
    // The system's text goes to the log and the person's sentence into the error, which stays of
    // the no_space kind. Other failures pass through unchanged.
    if (written.error().kind == common::ErrorKind::no_space) {
        log::warn(T, "onglets non enregistrés : disque plein", {{"path", path.native()}, {"error", written.error().text}});
        return std::unexpected(common::Error::no_space(std::string(DISK_FULL)));
    }
    return std::unexpected(std::move(written.error()));
}

Ordered labels_value(const std::map<std::string, std::string>& labels) {
    Ordered o = Ordered::object();
    for (const auto& [k, v] : labels) o[k] = v;
    return o;
}

Ordered list_value(const std::vector<PersistedSession>& list) {
    Ordered a = Ordered::array();
    for (const auto& s : list) a.push_back(to_json(s));
    return a;
}

} // namespace

std::expected<std::vector<PersistedSession>, common::Error> load_sessions(std::string_view project_id) {
    log::debug(T, "load_sessions", {{"project_id", project_id}});
    auto dir = data_folder(project_id);
    if (!dir) return std::unexpected(dir.error());
    auto stored = read_stored(*dir);
    if (!stored) return std::unexpected(stored.error());
    auto list = dedup_sessions(std::move(*stored));
    std::size_t dropped = 0;
    // Left out of the answer only: sessions.json is not rewritten here, so these rows stay on disk
    // and are tested again at each load. A review that is no longer untouched therefore shows up
    // by itself at a later load.
    std::erase_if(list, [&](const PersistedSession& s) {
        if (!transcripts::is_untouched_review(claude_paths::predict_jsonl_path(s.cwd, s.session_id))) return false;
        log::debug(T, "load_sessions: relecture automatique non rouverte",
                   {{"project_id", project_id}, {"session_id", s.session_id}});
        ++dropped;
        return true;
    });
    if (dropped)
        log::info(T, "load_sessions: onglets de relecture écartés", {{"project_id", project_id}, {"dropped", dropped}});
    return clear_default_labels(std::move(list));
}

// Merges instead of replacing: a stored tab absent from `incoming` stays, so a tab goes away
// through remove_session and not by being omitted. Stored [A1, B1] with incoming [B2, C1] is
// written as [A1, B2, C1].
std::expected<void, common::Error> save_sessions(std::string_view project_id, std::vector<PersistedSession> incoming) {
    auto dir = data_folder(project_id);
    if (!dir) return std::unexpected(dir.error());
    std::vector<std::string> ids;
    ids.reserve(incoming.size());
    for (const auto& s : incoming) ids.push_back(s.session_id);
    // Comes before the project lock, so the registry's lock and the project's are not held
    // together. The ids stay recorded even when the save below fails.
    opened::record(ids);
    auto mu = project_lock(*dir);
    std::lock_guard guard(*mu);
    auto stored = read_stored(*dir);
    if (!stored) return std::unexpected(stored.error());
    std::vector<PersistedSession> all = std::move(*stored);
    for (auto& s : incoming) {
        // A list the page put together before the removal can still hold the row, and merging it
        // would put the tab back. Only that row is skipped; the rest of the save goes on.
        if (was_just_removed(*dir, s.session_id)) {
            log::debug(T, "save_sessions : ligne retirée à l'instant, pas de résurrection", {{"session_id", s.session_id}});
            continue;
        }
        all.push_back(std::move(s));
    }
    auto list = clear_default_labels(dedup_sessions(std::move(all)));
    if (auto w = write_value(*dir / "sessions.json", list_value(list)); !w) return w;
    log::debug(T, "save_sessions (upsert)", {{"project_id", project_id}, {"count", list.size()}});
    return {};
}

// Archives or forgets the name, then drops the row, then marks the removal. labels.json comes
// first so that, with keep_name, a failed write there leaves the tab in place with its name; if
// sessions.json fails afterwards, the name is merely in both files.
std::expected<void, common::Error> remove_session(std::string_view project_id, std::string_view session_id, bool keep_name) {
    log::debug(T, "remove_session", {{"project_id", project_id}, {"session_id", session_id}, {"keep_name", keep_name}});
    auto dir = data_folder(project_id);
    if (!dir) return std::unexpected(dir.error());
    auto mu = project_lock(*dir);
    std::lock_guard guard(*mu);
    auto stored = read_stored(*dir);
    if (!stored) return std::unexpected(stored.error());
    // Taken from the first row of this id, before the row is erased. A blank or default label
    // leaves it unset, and then with keep_name a name archived earlier stays as it is.
    std::optional<std::string> name;
    for (const auto& s : *stored) {
        if (s.session_id != session_id) continue;
        const auto t = common::text::trim(s.label);
        if (!t.empty() && !is_default_label(t)) name = std::string(t);
        break;
    }
    auto read = labels_to_change(*dir);
    if (!read) return std::unexpected(read.error());
    auto labels = std::move(*read);
    bool changed = false;
    const std::string id(session_id);
    if (!keep_name) {
        // erase returns how many entries went, so labels.json is not rewritten when no name was
        // archived.
        changed = labels.erase(id) > 0;
    } else if (name) {
        auto it = labels.find(id);
        if (it == labels.end() || it->second != *name) {
            labels[id] = *name;
            changed = true;
        }
    }
    if (changed) {
        log::debug(T, "archive des noms mise à jour", {{"session_id", session_id}, {"keep_name", keep_name}});
        if (auto w = write_value(*dir / "labels.json", labels_value(labels)); !w) return w;
    }
    auto list = std::move(*stored);
    std::erase_if(list, [&](const PersistedSession& s) { return s.session_id == session_id; });
    list = dedup_sessions(std::move(list));
    nlohmann::json generic = nlohmann::json::array();
    for (const auto& s : list) generic.push_back(to_generic(s));
    // The sorted object hands its keys over in order, so this file has them alphabetically, while
    // save_sessions writes them in to_json's order. from_json finds fields by name and reads
    // either.
    if (auto w = write_value(*dir / "sessions.json", Ordered(generic)); !w) return w;
    // Marked only once the write has succeeded, so a failed removal does not make later saves skip
    // a tab that is still there. The project lock is still held, so a save waiting for it finds
    // the mark when its turn comes.
    std::lock_guard tomb(tomb_mu);
    const auto now = clock().steady_now();
    // Expired marks are dropped at each removal, which keeps the map down to the removals of the
    // last two seconds.
    std::erase_if(tombstones, [&](const auto& kv) { return now - kv.second >= std::chrono::seconds(2); });
    tombstones[{*dir, id}] = now;
    return {};
}

namespace {

// The kind of terminal the page made a tab as ("shell", "claude"), from its layout; none for a chat.
std::optional<std::string> terminal_kind(const std::optional<nlohmann::ordered_json>& layout, std::string_view id) {
    // With {"terminals": {"abc": "shell"}}, "abc" gives "shell" and other ids give none. A missing
    // layout or one of another shape also gives none, so its tabs are then handled as chats.
    if (!layout || !layout->is_object()) return std::nullopt;
    auto terminals = layout->find("terminals");
    if (terminals == layout->end() || !terminals->is_object()) return std::nullopt;
    auto it = terminals->find(std::string(id));
    if (it == terminals->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Missing and unreadable come out alike as none; follow_in then has no layout to change and writes
// none back, leaving the file as it was.
std::optional<nlohmann::ordered_json> read_layout(const fs::path& dir) {
    auto layout = storage::read_json(dir / "layout.json");
    if (!layout || !*layout) return std::nullopt;
    return std::move(**layout);
}

// One project's files; whether they changed. Every tab is one the person made and leaves only by
// its close: the conversation the terminal takes up keeps the tab it has, a terminal's tab stays
// the terminal's, and only a chat's own tab moves with its chat.
std::expected<bool, common::Error> follow_in(const fs::path& dir, const std::string& from, const std::string& to) {
    auto mu = project_lock(dir);
    std::lock_guard guard(*mu);
    auto stored = read_stored(dir);
    if (!stored) return std::unexpected(stored.error());
    auto list = dedup_sessions(std::move(*stored));
    auto moved = std::ranges::find(list, from, &PersistedSession::session_id);
    // False tells follow_session that this project has no tab for the session; nothing has been
    // written at this point.
    if (moved == list.end()) return false;
    auto layout = read_layout(dir);
    const bool has_to = std::ranges::find(list, to, &PersistedSession::session_id) != list.end();
    // Three cases. If `to` already has a tab, the list is left alone. Otherwise a chat tab A
    // followed to B becomes B in place, while a terminal's tab A stays and B is added at the end
    // of the list.
    const bool renamed = !has_to && !terminal_kind(layout, from);
    if (renamed) {
        moved->session_id = to;
    } else if (!has_to) {
        // The terminal's tab stays; the chat that left it is in reach in a tab of its own.
        PersistedSession tab = *moved;
        // The copy carries over the folder, permissions, model and display settings. The name and
        // notes are cleared because they belong to the terminal's tab, which keeps them.
        tab.session_id = to;
        tab.label.clear();
        tab.notes.reset();
        // Clamped at zero first, since a negative time cast to unsigned would become a huge one.
        tab.created_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(common::SystemClock::instance().now_ms(), 0));
        list.push_back(std::move(tab));
    }
    if (!has_to)
        if (auto w = write_value(dir / "sessions.json", list_value(list)); !w) return std::unexpected(w.error());
    if (renamed) {
        // The plain reader is enough here: a faulty archive reads as empty, `from` is not found in
        // it, and the file is left untouched.
        auto labels = read_labels_at(dir);
        if (auto it = labels.find(from); it != labels.end()) {
            // A name already archived under `to` is kept over the one carried along; the old key
            // is erased either way.
            labels.try_emplace(to, it->second);
            labels.erase(it);
            if (auto w = write_value(dir / "labels.json", labels_value(labels)); !w) return std::unexpected(w.error());
        }
    }
    // The person goes on looking at the chat, in whichever tab now shows it.
    if (layout && layout->is_object()) {
        // Reached in all three cases, so the view moves to `to` even when the list did not change.
        // Only a string equal to `from` is replaced, so a null or another session in either place
        // stays.
        bool changed = false;
        for (const char* key : {"shown", "beside"})
            if (auto it = layout->find(key); it != layout->end() && *it == from) {
                *it = to;
                changed = true;
            }
        if (changed)
            if (auto w = write_value(dir / "layout.json", *layout); !w) return std::unexpected(w.error());
    }
    return true;
}

} // namespace

// Applies the move in each project folder and returns how many of them had a tab for `from`. A
// project that fails is logged and passed over, so one unreadable list does not keep the others
// from following.
std::size_t follow_session(std::string_view from, std::string_view to) {
    auto root = storage::kestrune_dir();
    if (!root || from == to) return 0;
    const std::string was(from), now(to);
    std::size_t changed = 0;
    std::error_code ec;
    // With `ec`, a projects folder that does not exist gives no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(*root / "projects", ec)) {
        if (!entry.is_directory(ec)) continue;
        auto done = follow_in(entry.path(), was, now);
        if (!done) {
            log::warn(T, "follow_session: onglet non suivi", {{"project", entry.path().filename().native()}, {"error", done.error()}});
            continue;
        }
        if (*done) ++changed;
    }
    if (changed) {
        // Once for all projects, after their locks are released. An id the registry already knows
        // keeps its first time.
        opened::record(std::array{now});
        log::info(T, "follow_session", {{"from", was}, {"to", now}, {"projects", changed}});
    }
    return changed;
}

// Within one project the name on a saved tab comes before the archived one. Projects are taken in
// directory order, which the system does not fix, and the first to give a name ends the search,
// even if it is an archived name and a later project has a named tab. Blank and default labels are
// passed over.
std::optional<std::string> tab_label(std::string_view session_id) {
    auto root = storage::kestrune_dir();
    if (!root) return std::nullopt;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*root / "projects", ec)) {
        if (!entry.is_directory(ec)) continue;
        for (const auto& tab : peek_stored(entry.path())) {
            const auto name = common::text::trim(tab.label);
            if (tab.session_id == session_id && !name.empty() && !is_default_label(name)) return std::string(name);
        }
        const auto archived = read_labels_at(entry.path());
        if (auto it = archived.find(std::string(session_id)); it != archived.end()) return std::string(common::text::trim(it->second));
    }
    return std::nullopt;
}

// Names a terminal by its rank among tabs of the same kind, in saved order: with claude, shell,
// claude, the third tab is "Claude terminal 2" and the second "Terminal 1". The rank is worked out
// at each call, so it drops by one when an earlier terminal of that kind is closed.
std::optional<std::string> place_name(std::string_view session_id) {
    auto root = storage::kestrune_dir();
    if (!root) return std::nullopt;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*root / "projects", ec)) {
        if (!entry.is_directory(ec)) continue;
        // Without this, two stored rows of one id would count twice and raise the ranks after
        // them.
        const auto saved = dedup_sessions(peek_stored(entry.path()));
        if (std::ranges::find(saved, session_id, &PersistedSession::session_id) == saved.end()) continue;
        const auto layout = read_layout(entry.path());
        const auto kind = terminal_kind(layout, session_id);
        // The first project that holds the session decides: a chat there ends the search with no
        // name.
        if (!kind) return std::nullopt;
        std::size_t n = 0;
        for (const auto& tab : saved) {
            // `kind` is set at this point, so chats, whose kind is none, never match and are not
            // counted.
            if (terminal_kind(layout, tab.session_id) == kind) ++n;
            if (tab.session_id == session_id) break;
        }
        return (*kind == "claude" ? "Claude terminal " : "Terminal ") + std::to_string(n);
    }
    return std::nullopt;
}

// Gives an empty map for an archive that is missing or faulty, with no sign of which. Code about
// to rewrite the file goes through labels_to_change, where a fault is an error.
std::map<std::string, std::string> read_labels_at(const fs::path& dir) {
    std::map<std::string, std::string> out;
    auto bytes = common::file::read_if_exists(dir / "labels.json");
    if (!bytes || !*bytes) return out;
    auto value = common::json::parse(**bytes);
    if (!value || !value->is_object()) return out;
    // Checked in full before the first name is taken: one value that is not a string voids the
    // whole archive, so a caller does not get half of it.
    for (const auto& [k, v] : value->items())
        if (!v.is_string()) return {};
    for (const auto& [k, v] : value->items()) {
        const auto& name = v.get_ref<const std::string&>();
        const auto t = common::text::trim(name);
        if (t.empty() || is_default_label(t)) continue;
        // The trimmed form serves only for the test; the name is returned with its blanks, and
        // tab_label trims it for itself.
        out[k] = name;
    }
    return out;
}

std::map<std::string, std::string> read_session_labels(std::string_view project_id) {
    auto dir = storage::project_dir(project_id);
    if (!dir) return {};
    return read_labels_at(*dir);
}

// Names the session in both files: on its tab, if it has one, and in the archive in any case, so a
// closed session can be renamed too. The label is checked before a lock is taken or a file read.
std::expected<void, common::Error> set_session_label(std::string_view project_id, std::string_view session_id,
                                                   std::string_view label) {
    log::debug(T, "set_session_label", {{"project_id", project_id}, {"session_id", session_id}});
    auto dir = data_folder(project_id);
    if (!dir) return std::unexpected(dir.error());
    const std::string name(common::text::trim(label));
    if (name.empty()) return std::unexpected(common::Error::invalid("empty_label"));
    // Accepting "session-4" would be of no use: the next load would clear it from the tab and the
    // archive's reader would skip it.
    if (is_default_label(name)) return std::unexpected(common::Error::invalid("reserved_label"));
    auto mu = project_lock(*dir);
    std::lock_guard guard(*mu);
    auto stored = read_stored(*dir);
    if (!stored) return std::unexpected(stored.error());
    // Both files are read before either is written, so an unreadable archive refuses the change
    // while sessions.json still has the old name.
    auto read = labels_to_change(*dir);
    if (!read) return std::unexpected(read.error());
    bool matched = false;
    // Goes on past the first match on purpose: among duplicate rows dedup_sessions keeps the last,
    // so a name set on the first alone would be lost.
    for (auto& s : *stored) {
        if (s.session_id != session_id) continue;
        s.label = name;
        matched = true;
    }
    if (matched) {
        auto list = dedup_sessions(std::move(*stored));
        if (auto w = write_value(*dir / "sessions.json", list_value(list)); !w) return w;
    }
    auto labels = std::move(*read);
    labels[std::string(session_id)] = name;
    return write_value(*dir / "labels.json", labels_value(labels));
}

std::size_t prune_labels(std::string_view project_id, const std::set<std::string>& keep) {
    // An empty set is taken as nothing known rather than nothing to keep; going on with it would
    // erase every archived name.
    if (keep.empty()) return 0;
    auto dir = storage::project_dir(project_id);
    if (!dir) return 0;
    auto mu = project_lock(*dir);
    std::lock_guard guard(*mu);
    auto read = labels_to_change(*dir);
    if (!read) {
        log::warn(T, "ménage de l'archive impossible", {{"dir", dir->native()}, {"error", read.error()}});
        return 0;
    }
    auto labels = std::move(*read);
    // Counted after the reader's filter, so blank or default names it left out are not part of the
    // result and do not cause a write on their own.
    const auto before = labels.size();
    std::erase_if(labels, [&](const auto& kv) { return !keep.contains(kv.first); });
    const auto dropped = before - labels.size();
    if (dropped == 0) return 0;
    log::debug(T, "archive des noms : entrées sans transcription retirées", {{"dir", dir->native()}, {"dropped", dropped}});
    if (auto w = write_value(*dir / "labels.json", labels_value(labels)); !w) {
        log::warn(T, "ménage de l'archive impossible", {{"dir", dir->native()}, {"error", w.error()}});
        return 0;
    }
    return dropped;
}

namespace opened {

namespace {
// Held over the whole read, change and write of the registry. Two calls to record at once would
// otherwise start from the same map, and the second write would lose the ids of the first.
std::mutex LOCK;
constexpr std::string_view FILE = "opened-sessions.json";

// Tests length and characters only, not where the dashes stand; that is enough to tell an id from
// other text between quotes in a log.
bool uuid_shaped(std::string_view s) {
    if (s.size() != 36) return false;
    for (char c : s)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}
} // namespace

// None covers both a missing file and a faulty one; the callers answer either with reseed, which
// tells the two apart. An empty object is a valid registry and comes back as an empty map.
std::optional<std::map<std::string, std::int64_t>> read(const fs::path& root) {
    auto bytes = common::file::read_if_exists(root / FILE);
    if (!bytes || !*bytes) return std::nullopt;
    auto value = common::json::parse(**bytes);
    if (!value || !value->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> out;
    for (const auto& [k, v] : value->items()) {
        if (v.is_number_unsigned()) {
            // Above INT64_MAX the value would turn negative in the conversion below. One such
            // entry rejects the whole registry, which is then rebuilt.
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        } else if (!v.is_number_integer()) {
            return std::nullopt;
        }
        out[k] = v.get<std::int64_t>();
    }
    return out;
}

// Gathers the ids from saved tabs, archived names and logs. When each session was really opened is
// not known from these, so they all get the present time. Files that cannot be read or have
// another shape are skipped, and the rest still counts.
std::map<std::string, std::int64_t> seed(const fs::path& root) {
    const std::int64_t now = std::max<std::int64_t>(0, clock().now_ms());
    std::map<std::string, std::int64_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "projects", ec)) {
        if (auto bytes = common::file::read(entry.path() / "sessions.json")) {
            auto value = common::json::parse(*bytes);
            if (value && value->is_array())
                for (const auto& tab : *value) {
                    const auto id = common::json::text_at(tab, "session_id");
                    if (!id.empty()) out.try_emplace(id, now);
                }
        }
        if (auto bytes = common::file::read(entry.path() / "labels.json")) {
            auto value = common::json::parse(*bytes);
            // The same all-or-nothing rule as read_labels_at, but on the raw keys: an id archived
            // under a default name still shows that the session was opened, so it is taken here.
            bool strings = value && value->is_object();
            if (strings)
                for (const auto& [k, v] : value->items()) strings = strings && v.is_string();
            if (strings)
                for (const auto& [k, v] : value->items()) out.try_emplace(k, now);
        }
    }
    // The launch line writes `resume=Some("<id>")`; launches of earlier versions wrote
    // `resume="<id>"`, and their files are still among the kept days.
    static constexpr std::array<std::string_view, 2> marks = {"resume=Some(\"", " resume=\""};
    for (const auto& entry : fs::directory_iterator(root / "logs", ec)) {
        auto text = common::file::read(entry.path());
        if (!text || !common::text::is_valid_utf8(*text)) continue;
        std::string_view all(*text);
        for (const std::string_view mark : marks)
            for (auto at = all.find(mark); at != std::string_view::npos; at = all.find(mark, at + 1)) {
                // The id lies between the mark's closing quote and the next one. For
                // `resume=Some("`, 13 characters long, found at 100, it starts at 113, and an id
                // of 36 characters ends at 149.
                const auto start = at + mark.size();
                const auto end = all.find('"', start);
                // Each mark itself contains a quote, so with none left in the text there can be no
                // further match either.
                if (end == std::string_view::npos) break;
                const auto id = all.substr(start, end - start);
                if (uuid_shaped(id)) out.try_emplace(std::string(id), now);
            }
    }
    return out;
}

std::expected<void, common::Error> write(const fs::path& root, const std::map<std::string, std::int64_t>& map) {
    Ordered o = Ordered::object();
    for (const auto& [k, v] : map) o[k] = v;
    auto w = storage::write_json(root / FILE, o);
    if (!w) return std::unexpected(std::move(w.error()));
    return {};
}

namespace {
// The registry rebuilt from what else the data root keeps; an unreadable file is set aside first.
std::map<std::string, std::int64_t> reseed(const fs::path& root) {
    std::error_code ec;
    // Moved away first because the rebuilt map is written under the same name and would replace
    // it. A file that is simply missing skips this.
    if (fs::exists(root / FILE, ec)) (void)storage::set_aside_invalid(root / FILE, "not an object of session ids and times");
    return seed(root);
}
} // namespace

// Returns the known ids, rebuilding the registry when it cannot be read. Should writing the
// rebuilt one fail, that is only logged: the ids are returned all the same, and the next call
// builds them again.
std::set<std::string> load() {
    auto root = storage::kestrune_dir();
    if (!root) return {};
    std::lock_guard guard(LOCK);
    auto map = read(*root);
    if (!map) {
        map = reseed(*root);
        log::info(T, "opened-sessions : registre amorcé (onglets + noms archivés)", {{"count", map->size()}});
        if (auto w = write(*root, *map); !w) log::warn(T, "opened-sessions : amorce non écrite", {{"error", w.error()}});
    }
    std::set<std::string> ids;
    for (const auto& [k, v] : *map) ids.insert(k);
    return ids;
}

// Adds the ids not yet known; those already there keep the time they were first recorded. Failures
// are logged and not returned, so save_sessions goes on without the registry.
void record(std::span<const std::string> ids) {
    auto root = storage::kestrune_dir();
    if (!root) return;
    std::lock_guard guard(LOCK);
    auto map = read(*root);
    if (!map) map = reseed(*root);
    const std::int64_t now = std::max<std::int64_t>(0, clock().now_ms());
    std::size_t added = 0;
    for (const auto& id : ids) {
        // An empty id is no session, and a repeat within `ids` is caught too, since the map grows
        // as the loop goes.
        if (id.empty() || map->contains(id)) continue;
        (*map)[id] = now;
        ++added;
    }
    std::error_code ec;
    const bool exists = fs::exists(*root / FILE, ec);
    // With nothing new, the usual case for a repeated save, the file is not rewritten. If it is
    // absent it is written even so, or the seeding, which reads all the logs, would run again at
    // the next call.
    if (added == 0 && exists) return;
    if (auto w = write(*root, *map); !w)
        log::warn(T, "opened-sessions : écriture ratée", {{"error", w.error()}});
    else
        log::debug(T, "opened-sessions : enregistrées", {{"added", added}, {"total", map->size()}});
}

} // namespace opened

} // namespace app::sessions::tabs
