/*
 * Finds SKILL.md files below the home, plugin and project folders, turns their headers into
 * records, and edits, reads, deletes or installs them on request. A listing gathers through
 * recursive scans, drops duplicate plugin copies and then sorts by scope and name. Calls that take
 * the path of an existing SKILL.md pass it through confined_skill first and then work on the
 * resolved path it returns, not on the one given. Installs build their target from scope_root and
 * sanitize_skill_name instead. The command functions at the end unpack arguments and wrap results
 * or errors. Nothing is cached between calls, so the disk is read anew for each.
 */
#include "automation/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::automation::skills {

namespace {

constexpr std::string_view TARGET = "kestrune::commands";
// In bytes, 1 MiB. read_skill_file compares with >, so a file of exactly this size passes its
// check.
constexpr std::uintmax_t MAX_SKILL_FILE = 1'048'576;
// The plugins folder itself is depth 0 and folders at depth 7 are no longer listed, so a "skills"
// folder is found at most seven levels below it.
constexpr int PLUGIN_DEPTH = 7;

// For messages and JSON, which need valid UTF-8. A path with invalid bytes comes out altered and
// can no longer be used to open the file.
std::string shown(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// Drops leading blanks only. It needs trim to return a view into the same buffer: the distance
// between the two starts is the number of blanks. The empty case leaves first, because an empty
// view need not point into the text.
std::string_view trim_start(std::string_view text) {
    const std::string_view t = common::text::trim(text);
    if (t.empty()) return {};
    return text.substr(static_cast<std::size_t>(t.data() - text.data()));
}

// Removes every leading and trailing c, paired or not: with c as a double quote, ""a" becomes a.
std::string_view strip_all(std::string_view v, char c) {
    while (!v.empty() && v.front() == c) v.remove_prefix(1);
    while (!v.empty() && v.back() == c) v.remove_suffix(1);
    return v;
}

// The lines are views into the text, which must outlive them. One trailing carriage return is
// dropped from each, so "a\r\nb" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    auto lines = common::text::split(text, '\n');
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return lines;
}

// The header between the opening "---" and the first line feed followed by "---", or nothing.
std::optional<std::string_view> header_of(std::string_view text) {
    const std::string_view rest = trim_start(text);
    if (!rest.starts_with("---")) return std::nullopt;
    const std::string_view after = rest.substr(3);
    const auto close = after.find("\n---");
    // A header that is never closed runs to the end of the text.
    return close == std::string_view::npos ? after : after.substr(0, close);
}

// Without a colon, find gives npos and substr keeps the whole line, so a bare word is its own key.
// Case and surrounding blanks do not count: " Name : x" gives "name".
std::string header_key(std::string_view line) {
    const auto colon = line.find(':');
    return common::text::ascii_lower(common::text::trim(line.substr(0, colon)));
}

// Entries of a folder by name, so that a listing is the same at every call.
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    // The error_code forms do not throw: a folder that is missing or can't be opened gives an
    // empty list, and an error midway ends the loop with the entries found so far.
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
    std::ranges::sort(out, {}, [](const fs::directory_entry& e) { return e.path().filename().native(); });
    return out;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Device and inode together identify a folder however it is reached: stat follows links, so a link
// and its target give the same pair.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

void scan_into(const fs::path& dir, SkillScope scope, const std::optional<std::string>& plugin, std::vector<SkillInfo>& out,
               std::set<std::pair<dev_t, ino_t>>& seen) {
    // Links to folders are followed; a folder met twice (a cycle of links) is searched once.
    const auto id = identity(dir);
    // A folder that can't be examined is skipped in silence, like one already searched.
    if (!id || !seen.insert(*id).second) return;
    for (const auto& entry : entries_of(dir)) {
        const std::string name = entry.path().filename().native();
        // Names starting with a dot are passed over, as are plain files. is_dir follows links, so
        // a linked skill folder counts.
        if (name.starts_with(".") || !is_dir(entry.path())) continue;
        const fs::path skill_md = entry.path() / "SKILL.md";
        std::error_code ec;
        // A folder without a SKILL.md is taken as a group and searched deeper. One that has it is
        // a skill, and nothing below it is looked at.
        if (!fs::exists(skill_md, ec)) {
            scan_into(entry.path(), scope, plugin, out, seen);
            continue;
        }
        SkillInfo info{.scope = scope, .name = {}, .description = {}, .path = shown(skill_md), .plugin = plugin};
        // A file that can't be read or is not UTF-8 is still listed, with the folder's name, an
        // empty description and both flags false.
        auto text = common::file::read(skill_md, common::file::OUTSIDE);
        if (text && common::text::is_valid_utf8(*text)) {
            Header h = read_header(*text);
            info.name = std::move(h.name);
            info.description = std::move(h.description);
            info.disabled = h.disabled;
            info.hidden_from_menu = h.hidden_from_menu;
        }
        // Covers a header without a name or with an empty one, as well as an unread file.
        if (info.name.empty()) info.name = common::text::utf8_lossy(name);
        out.push_back(std::move(info));
    }
}

// The sort key of list_skills: project skills come first, then personal ones, then those of
// plugins. The 3 is reached only by a value outside the enum.
int rank(SkillScope s) {
    switch (s) {
    case SkillScope::project: return 0;
    case SkillScope::global: return 1;
    case SkillScope::plugin: return 2;
    }
    return 3;
}

// Keeps the nanoseconds, so that two copies written within the same second can still be told
// apart.
std::optional<std::chrono::nanoseconds> mtime_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// Where a SKILL.md handed in from outside may be touched.
enum class Reach { edit, read };

// Resolves links and ".." and needs the path to exist; nothing is returned otherwise.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Compares whole path components, so "/a/skills-old" is not below "/a/skills". A path counts as
// below itself; a caller that needs it strictly below must test for equality too. The comparison
// is purely textual, hence the canonical paths passed in.
bool below(const fs::path& p, const fs::path& root) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

// Gives nothing when there is no home folder or when the named folder does not exist, and callers
// then skip that root.
std::optional<fs::path> under_home(std::string_view name) {
    auto home = storage::home_dir();
    if (!home) return std::nullopt;
    return canonical_of(*home / ".claude" / name);
}

// The canonical SKILL.md when `path` names a regular file called exactly SKILL.md whose skill
// folder lies strictly below a skills root: a ".claude/skills" folder (the personal one or a
// project's) for any reach, a plugin's "skills" folder for reading only.
std::expected<fs::path, common::Error> confined_skill(const std::string& path, Reach reach, bool& is_plugin) {
    const std::string refused = "not a SKILL.md: " + path;
    // Also an output on refusal: callers read it to choose the plugin message. It stays false when
    // the path fails before the plugins folder is compared.
    is_plugin = false;
    if (fs::path(path).filename() != "SKILL.md") return std::unexpected(common::Error::invalid(refused));
    auto real = canonical_of(path);
    std::error_code ec;
    // The name is checked again after links are resolved, so a link called SKILL.md that leads to
    // a file of another name is refused.
    if (!real || real->filename() != "SKILL.md" || !fs::is_regular_file(*real, ec)) return std::unexpected(common::Error::invalid(refused));
    const fs::path folder = real->parent_path();
    const auto plugins = under_home("plugins");
    is_plugin = plugins && below(folder, *plugins);
    // The personal folder may itself be a link elsewhere.
    if (const auto personal = under_home("skills"); !is_plugin && personal && folder != *personal && below(folder, *personal))
        return *real;
    // The climb starts above the skill folder, which keeps a SKILL.md lying directly in a skills
    // folder out. For /p/.claude/skills/a/SKILL.md the first step is /p/.claude/skills, which
    // matches; for /p/.claude/skills/SKILL.md it is /p/.claude, and nothing matches.
    for (fs::path up = folder.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
        if (up.filename() != "skills") continue;
        // For a plugin the nearest "skills" folder decides, whatever its parent is called.
        // Elsewhere one that is not directly in ".claude" is passed over and the climb goes on.
        if (is_plugin) return reach == Reach::read ? std::expected<fs::path, common::Error>(*real) : std::unexpected(common::Error::forbidden(refused));
        if (up.parent_path().filename() == ".claude") return *real;
    }
    return std::unexpected(common::Error::forbidden(refused));
}

std::string plugin_refusal(std::string_view verb, const fs::path& folder) {
    return "refusing to " + std::string(verb) + " plugin-managed skill at " + shown(folder) + " — use the plugin manager";
}

std::expected<void, common::Error> write_via_tmp(const fs::path& target, std::string_view text, mode_t mode) {
    fs::path tmp = target;
    // SKILL.md becomes SKILL.md.tmp beside the target, which keeps both on one file system, as a
    // rename requires.
    tmp.replace_extension("md.tmp");
    auto written = common::file::write_atomic_via(target, tmp, text, {.mode = mode});
    if (!written) return std::unexpected(common::Error::io(common::errno_text(written.error().err)));
    return {};
}

// Keeps the permission bits alone, without the file type or the setuid, setgid and sticky bits.
// The fallback serves when stat fails.
mode_t mode_or(const fs::path& p, mode_t fallback) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : fallback;
}

std::string exists_message(std::string_view name, const fs::path& at) {
    return "skill `" + std::string(name) + "` already exists at " + shown(at) + " — pass overwrite=true to replace it";
}

} // namespace

std::string_view scope_name(SkillScope scope) {
    switch (scope) {
    case SkillScope::project: return "project";
    case SkillScope::global: return "global";
    case SkillScope::plugin: return "plugin";
    }
    return "global";
}

// ordered_json keeps the keys in the order they are set here. The plugin is null for personal and
// project skills, which are scanned without one.
nlohmann::ordered_json to_json(const SkillInfo& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["scope"] = scope_name(s.scope);
    o["name"] = s.name;
    o["description"] = s.description;
    o["path"] = s.path;
    o["disabled"] = s.disabled;
    o["hidden_from_menu"] = s.hidden_from_menu;
    o["plugin"] = common::json::or_null(s.plugin);
    return o;
}

// Works line by line and knows no nesting: an indented key counts like any other, and when a key
// is repeated the last line wins.
Header read_header(std::string_view text) {
    Header h;
    const auto header = header_of(text);
    if (!header) return h;
    for (std::string_view line : lines_of(*header)) {
        line = common::text::trim(line);
        if (line.empty() || line.starts_with("#")) continue;
        // The first colon splits the line, so "description: Use: now" keeps "Use: now" as its
        // value.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = header_key(line);
        std::string_view value = common::text::trim(line.substr(colon + 1));
        // Double quotes go first, then single ones, so "'x'" inside double quotes ends as x.
        value = strip_all(strip_all(value, '"'), '\'');
        // The two flags read in opposite senses: "user-invocable" hides the skill only when it is
        // false, "disable-model-invocation" disables it only when it is true. An absent key or any
        // other word leaves the flag off.
        if (key == "name") h.name = std::string(value);
        else if (key == "description") h.description = std::string(value);
        else if (key == "user-invocable") h.hidden_from_menu = common::text::ascii_iequals(value, "false");
        else if (key == "disable-model-invocation") h.disabled = common::text::ascii_iequals(value, "true");
    }
    return h;
}

std::string with_enabled(std::string_view text, bool enabled) {
    // The key states the opposite of the argument: enabled writes "false".
    const std::string key_line = std::string("disable-model-invocation: ") + (enabled ? "false" : "true");
    const std::string_view rest = trim_start(text);
    const std::string_view lead = text.substr(0, text.size() - rest.size());
    // Without a header a new one is put in front, and the text follows whole, its leading blanks
    // included.
    if (!rest.starts_with("---")) return "---\n" + key_line + "\n---\n" + std::string(text);
    // The search starts after the opening dashes, and close is the position of the line feed
    // before the closing ones. read_header finds the same end.
    const auto close = rest.find("\n---", 3);
    if (close == std::string_view::npos) return std::string(lead) + "---\n" + key_line + "\n" + std::string(rest.substr(3));
    // In an empty header, "---\n---", both positions are 3: there are no lines to take over, and
    // the block ends up holding the key line alone.
    const auto opening_end = rest.find('\n');
    std::vector<std::string> lines;
    if (opening_end < close)
        for (std::string_view l : lines_of(rest.substr(opening_end + 1, close - opening_end - 1))) lines.emplace_back(l);
    bool replaced = false;
    // Every matching line is rewritten, not just the first, because read_header lets the last one
    // win.
    for (auto& l : lines)
        if (header_key(l) == "disable-model-invocation") {
            l = key_line;
            replaced = true;
        }
    if (!replaced) lines.push_back(key_line);
    // The tail starts with the line feed of "\n---", so none is added after the joined lines.
    // Disabling "---\nname: a\n---\nBody" gives "---\nname: a\ndisable-model-invocation:
    // true\n---\nBody". Header lines come out with plain line feeds; everything from the closing
    // dashes on is kept byte for byte.
    return std::string(lead) + "---\n" + common::text::join(lines, "\n") + std::string(rest.substr(close));
}

// True for any folder name that is of no use as a plugin's name, the empty one included.
bool looks_like_version(std::string_view t) {
    if (t.empty() || t == "unknown" || t.starts_with("temp_git_")) return true;
    std::string_view v = t;
    if (v.front() == 'v' || v.front() == 'V') v.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    // Digits, a dot and a digit at the start are enough: "v1.2" and "2.0.1-beta" match, "3d-tools"
    // does not.
    if (digits > 0 && digits + 1 < v.size() && v[digits] == '.' && v[digits + 1] >= '0' && v[digits + 1] <= '9') return true;
    // Eight or more hexadecimal digits and nothing else, as in a commit hash: "a1b2c3d4" matches,
    // "cafe" is too short. The test runs on the whole name, before any "v" was removed.
    return t.size() >= 8 && std::ranges::all_of(t, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string plugin_name(const fs::path& skills_dir) {
    std::vector<fs::path> above;
    // Collects up to five folders, nearest first. The root is its own parent, so the loop must
    // break there; a relative path ends when its parent is empty.
    for (fs::path p = skills_dir.parent_path(); above.size() < 5 && !p.empty(); p = p.parent_path()) {
        above.push_back(p);
        if (p == p.root_path()) break;
    }
    // All the package.json files are tried before any folder name, so one further up wins over a
    // nearer folder. A file that is missing, does not parse or has no usable name just passes the
    // turn to the next folder.
    for (const auto& folder : above) {
        auto text = common::file::read(folder / "package.json", common::file::OUTSIDE);
        if (!text) continue;
        auto doc = common::json::parse(*text);
        if (!doc || !doc->is_object()) continue;
        auto it = doc->find("name");
        if (it == doc->end() || !it->is_string()) continue;
        const std::string name = it->get<std::string>();
        // Drops an npm scope: "@team/tool" gives "tool". Without a slash the whole name is kept.
        const std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        if (!last.empty() && !looks_like_version(last)) return last;
    }
    // For cache/market/tool/1.2.0/skills the nearest folder, "1.2.0", looks like a version, so the
    // result is "tool".
    for (const auto& folder : above) {
        const std::string name = folder.filename().native();
        if (!name.empty() && common::text::is_valid_utf8(name) && !looks_like_version(name)) return name;
    }
    if (above.empty()) return "plugin";
    // When nothing qualifies, the nearest folder's name is used even if it looks like a version.
    return common::text::utf8_lossy(above.front().filename().native());
}

// The result is a single folder name, appended to a scope's root by both installs. Different
// inputs can meet in one name, "a b" and "a-b" for instance; the installs then treat them as the
// same skill.
std::expected<std::string, common::Error> sanitize_skill_name(std::string_view text) {
    const std::string_view t = common::text::trim(text);
    if (t.empty()) return std::unexpected(common::Error::invalid("empty skill name"));
    // A name of dots, or one starting with a dot, would name the skills folder itself or a hidden one.
    if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos ||
        t.find("..") != std::string_view::npos || t.starts_with("."))
        return std::unexpected(common::Error::invalid("skill name contains path separator: " + std::string(text)));
    std::string out;
    // Goes by code point, not by byte, so an accented letter turns into one underscore: "café x"
    // gives "caf_-x". The test for c < 0x80 comes first because isalnum is defined only for values
    // in the range of unsigned char and EOF.
    for (char32_t c : common::text::to_u32(t)) {
        if ((c < 0x80 && std::isalnum(static_cast<int>(c))) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
        else if (common::text::is_white_space(c)) out.push_back('-');
        else out.push_back('_');
    }
    return out;
}

// Only the two scopes that can be installed into are accepted; "plugin" is an error like any
// unknown word. The folder returned need not exist yet.
std::expected<fs::path, common::Error> scope_root(std::string_view scope, const std::optional<std::string>& project) {
    if (scope == "project") {
        if (!project) return std::unexpected(common::Error::invalid("project scope requires a project_path"));
        return fs::path(*project) / ".claude" / "skills";
    }
    if (scope == "global") {
        auto home = storage::home_dir();
        if (!home) return std::unexpected(common::Error::not_found("no HOME"));
        return *home / ".claude" / "skills";
    }
    return std::unexpected(common::Error::invalid("unknown scope: " + std::string(scope) + " (expected `global` or `project`)"));
}

void scan_skills_dir(const fs::path& dir, SkillScope scope, const std::optional<std::string>& plugin, std::vector<SkillInfo>& out) {
    // A new set for each call: cycles are caught within one root, while separate roots do not hide
    // each other's folders.
    std::set<std::pair<dev_t, ino_t>> seen;
    scan_into(dir, scope, plugin, out, seen);
}

void scan_plugins::walk(const fs::path& dir, int depth, std::vector<SkillInfo>& out) {
    // There is no record of visited folders here, so this limit is also what ends a cycle of
    // links.
    if (depth >= PLUGIN_DEPTH) return;
    for (const auto& entry : entries_of(dir)) {
        if (!is_dir(entry.path())) continue;
        // A "skills" folder is handed over whole and not walked further. The plugin's name is
        // worked out from where that folder lies.
        if (entry.path().filename() == "skills") scan_skills_dir(entry.path(), SkillScope::plugin, plugin_name(entry.path()), out);
        else walk(entry.path(), depth + 1, out);
    }
}

std::size_t dedupe_plugin_versions(std::vector<SkillInfo>& list) {
    std::vector<SkillInfo> kept;
    // Runs parallel to kept: times[i] belongs to kept[i], so both must grow together.
    std::vector<std::optional<std::chrono::nanoseconds>> times;
    std::size_t dropped = 0;
    for (auto& s : list) {
        // Taken before s is moved from, since it needs the path. Skills of other scopes get no
        // time and match nothing below.
        const auto t = s.scope == SkillScope::plugin ? mtime_of(s.path) : std::nullopt;
        auto same = std::ranges::find_if(kept, [&](const SkillInfo& k) {
            return s.scope == SkillScope::plugin && k.scope == SkillScope::plugin && k.plugin == s.plugin && k.name == s.name;
        });
        if (same == kept.end()) {
            kept.push_back(std::move(s));
            times.push_back(t);
            continue;
        }
        ++dropped;
        auto& old_time = times[static_cast<std::size_t>(same - kept.begin())];
        // Only a strictly newer copy replaces the kept one, so on a tie the first stays; a copy
        // without a time loses to one that has it. The winner takes over the loser's place in the
        // list.
        if (t && (!old_time || *t > *old_time)) {
            *same = std::move(s);
            old_time = t;
        }
    }
    list = std::move(kept);
    return dropped;
}

std::vector<SkillInfo> list_skills(const std::optional<std::string>& project) {
    std::vector<SkillInfo> out;
    // Without a home folder the personal and plugin skills are left out, and the project's are
    // still listed.
    if (auto home = storage::home_dir()) {
        scan_skills_dir(*home / ".claude" / "skills", SkillScope::global, std::nullopt, out);
        scan_plugins::walk(*home / ".claude" / "plugins", 0, out);
    }
    if (project) scan_skills_dir(fs::path(*project) / ".claude" / "skills", SkillScope::project, std::nullopt, out);
    const std::size_t dropped = dedupe_plugin_versions(out);
    // The keys are made once, and indexes are sorted instead of the records. keys[i] goes on
    // matching out[i] because out is not touched until the order is final.
    std::vector<std::pair<int, std::string>> keys;
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        order[i] = i;
        keys.emplace_back(rank(out[i].scope), common::text::to_lower(out[i].name));
    }
    // Names compare without regard to case within a scope; equal keys keep the order in which they
    // were scanned.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<SkillInfo> sorted;
    // Each index occurs once in order, so no record is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    log::debug(TARGET, "list_skills", {{"count", sorted.size()}, {"dropped", dropped}});
    return sorted;
}

// The folder `to` must already exist: only subfolders are created here.
std::expected<void, common::Error> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::directory_iterator it(from, ec), end;
    if (ec) return std::unexpected(common::Error::io("readdir " + shown(from) + ": " + ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path target = to / it->path().filename();
        // Looks at the entry itself, not at what it links to. Links and special files are
        // therefore neither copied nor followed, which also keeps a cycle of links from recursing.
        const auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(common::Error::io("filetype: " + ec.message()));
        if (fs::is_regular_file(status)) {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(common::Error::io("copy " + shown(it->path()) + ": " + ec.message()));
        } else if (fs::is_directory(status)) {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(common::Error::io("mkdir " + shown(target) + ": " + ec.message()));
            if (auto copied = copy_dir_recursive(it->path(), target); !copied) return copied;
        }
    }
    return {};
}

bool regular(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::expected<void, common::Error> set_skill_enabled(const std::string& path, bool enabled) {
    if (!regular(path)) return std::unexpected(common::Error::invalid("not a file: " + path));
    bool is_plugin = false;
    auto real = confined_skill(path, Reach::edit, is_plugin);
    if (!real) {
        // A plugin's skill gets a message that points to the plugin manager; other refusals are
        // passed on as they are.
        if (is_plugin) return std::unexpected(common::Error::forbidden(plugin_refusal("edit", fs::path(path).parent_path())));
        return std::unexpected(real.error());
    }
    // Reading and writing both use the resolved path, the one that was checked, so links in the
    // given path stay in place.
    auto text = common::file::read(*real);
    if (!text) return std::unexpected(common::Error::unreadable(common::errno_text(text.error())));
    if (!common::text::is_valid_utf8(*text)) return std::unexpected(common::Error::unreadable("stream did not contain valid UTF-8"));
    // The old file is replaced by a new one, so its permission bits are read first and handed on.
    if (auto written = write_via_tmp(*real, with_enabled(*text, enabled), mode_or(*real, 0644)); !written) return written;
    log::info(TARGET, "set_skill_enabled", {{"path", path}, {"enabled", enabled}});
    return {};
}

std::expected<std::string, common::Error> read_skill_file(const std::string& path) {
    if (!regular(path)) return std::unexpected(common::Error::invalid("not a file: " + path));
    bool is_plugin = false;
    // Reach::read is what lets plugin skills through here, while editing and deleting refuse them.
    auto real = confined_skill(path, Reach::read, is_plugin);
    if (!real) return std::unexpected(real.error());
    std::error_code ec;
    const auto size = fs::file_size(*real, ec);
    if (ec) return std::unexpected(common::Error::io(ec.message()));
    if (size > MAX_SKILL_FILE) return std::unexpected(common::Error::too_large("SKILL.md too large (" + std::to_string(size) + " bytes)"));
    // The limit is passed to the read as well, because the file can grow after its size was taken.
    auto text = common::file::read(*real, {.regular_nofollow = false, .max_bytes = MAX_SKILL_FILE});
    if (!text) return std::unexpected(common::Error::unreadable(common::errno_text(text.error())));
    if (!common::text::is_valid_utf8(*text)) return std::unexpected(common::Error::unreadable("stream did not contain valid UTF-8"));
    return std::move(*text);
}

std::expected<void, common::Error> delete_skill(const std::string& path) {
    bool is_plugin = false;
    // confined_skill itself insists on an existing regular file, so no separate check comes before
    // it.
    auto real = confined_skill(path, Reach::edit, is_plugin);
    if (!real) {
        if (is_plugin) return std::unexpected(common::Error::forbidden(plugin_refusal("delete", fs::path(path).parent_path())));
        return std::unexpected(real.error());
    }
    std::error_code ec;
    // The whole skill folder goes, with everything beside SKILL.md, and not the file alone.
    fs::remove_all(real->parent_path(), ec);
    if (ec) return std::unexpected(common::Error::io("rm: " + ec.message()));
    log::info(TARGET, "delete_skill", {{"path", path}});
    return {};
}

std::expected<std::string, common::Error> install_skill_from_text(std::string_view name, std::string_view content,
                                                                std::string_view scope,
                                                                const std::optional<std::string>& project, bool overwrite) {
    auto skill = sanitize_skill_name(name);
    if (!skill) return std::unexpected(skill.error());
    auto root = scope_root(scope, project);
    if (!root) return std::unexpected(root.error());
    const fs::path folder = *root / *skill;
    const fs::path target = folder / "SKILL.md";
    std::error_code ec;
    // With overwrite only SKILL.md is replaced, and other files in the folder stay; installing a
    // directory empties the target first.
    if (fs::exists(target, ec) && !overwrite) return std::unexpected(common::Error::conflict(exists_message(*skill, target)));
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(common::Error::io("mkdir " + shown(folder) + ": " + ec.message()));
    auto written = common::file::write_atomic_via(target, folder / "SKILL.md.tmp", content, {.mode = 0666, .mode_before_umask = true});
    if (!written) {
        const std::string why = common::errno_text(written.error().err);
        return std::unexpected(common::Error::io(written.error().step == common::file::Step::Rename ? "rename: " + why : "write tmp: " + why));
    }
    log::info(TARGET, "install_skill_from_text", {{"skill", *skill}, {"scope", scope}, {"path", shown(target)}});
    return shown(target);
}

std::expected<std::string, common::Error> install_skill_from_path(const std::string& source, std::string_view scope,
                                                                const std::optional<std::string>& project, bool overwrite) {
    std::error_code ec;
    const fs::path src(source);
    // Follows links, so a link to a folder or to an .md file is installed like the thing it leads
    // to.
    const auto status = fs::status(src, ec);
    if (ec || !fs::exists(status)) return std::unexpected(common::Error::not_found("source does not exist: " + source));
    auto root = scope_root(scope, project);
    if (!root) return std::unexpected(root.error());
    if (fs::is_directory(status)) {
        if (!fs::is_regular_file(src / "SKILL.md", ec)) return std::unexpected(common::Error::invalid("directory does not contain a SKILL.md: " + source));
        // A trailing slash leaves the file name empty: "/tmp/foo/" is named by its parent path,
        // "/tmp/foo". For "/" there is still no name, which the next check refuses.
        const fs::path named = src.filename().empty() ? src.parent_path() : src;
        if (named.filename().empty()) return std::unexpected(common::Error::invalid("can't get directory name from " + source));
        auto skill = sanitize_skill_name(common::text::utf8_lossy(named.filename().native()));
        if (!skill) return std::unexpected(skill.error());
        const fs::path target = *root / *skill;
        // The target replaced, or copied into, must be neither the source nor hold it nor lie in it.
        const fs::path real_src = fs::weakly_canonical(src, ec);
        // weakly_canonical because the target usually does not exist yet.
        const fs::path real_target = fs::weakly_canonical(target, ec);
        // Both directions matter: with the source inside the target, remove_all would delete it
        // before the copy; with the target inside the source, the copy would run into its own
        // output. Equal paths are caught too, as below accepts them.
        if (below(real_src, real_target) || below(real_target, real_src))
            return std::unexpected(common::Error::invalid("cannot install a skill folder onto itself: " + source));
        // The link's own status is asked for, so a dangling link also counts as existing.
        // remove_all then takes away the link, not what it points to.
        if (fs::exists(fs::symlink_status(target, ec))) {
            if (!overwrite) return std::unexpected(common::Error::conflict(exists_message(*skill, target)));
            // Cleared before the copy so that files the new version no longer has do not linger.
            fs::remove_all(target, ec);
            if (ec) return std::unexpected(common::Error::io("rm existing: " + ec.message()));
        }
        fs::create_directories(target, ec);
        if (ec) return std::unexpected(common::Error::io("mkdir: " + ec.message()));
        if (auto copied = copy_dir_recursive(src, target); !copied) return std::unexpected(copied.error());
        log::info(TARGET, "install_skill_from_path (dir)",
                  {{"skill", *skill}, {"scope", scope}, {"src", source}, {"dst", shown(target)}});
        return shown(target / "SKILL.md");
    }
    if (fs::is_regular_file(status)) {
        const std::string ext = src.extension().native();
        const bool utf8 = common::text::is_valid_utf8(ext);
        // The extension comes with its dot, so ".MD" becomes "md". A lone dot, no extension or
        // invalid UTF-8 gives an empty string, reported as "no-extension".
        const std::string lowered = ext.size() > 1 && utf8 ? common::text::ascii_lower(ext.substr(1)) : "";
        if (lowered != "md") return std::unexpected(common::Error::invalid("single-file install only accepts .md (got " + (lowered.empty() ? std::string("no-extension") : lowered) + ")"));
        const std::string stem = src.stem().native();
        if (stem.empty()) return std::unexpected(common::Error::invalid("can't get filename stem from " + source));
        auto text = common::file::read(src, common::file::OUTSIDE);
        if (!text) return std::unexpected(common::Error::unreadable("read: " + common::errno_text(text.error())));
        if (!common::text::is_valid_utf8(*text)) return std::unexpected(common::Error::unreadable("read: stream did not contain valid UTF-8"));
        // The file's stem becomes the skill's name, "review.md" giving "review"; cleaning it and
        // checking for an existing skill are left to the text install.
        return install_skill_from_text(common::text::utf8_lossy(stem), *text, scope, project, overwrite);
    }
    // Reached by what is neither a folder nor a regular file, such as a socket or a pipe.
    return std::unexpected(common::Error::invalid("unsupported source: " + source));
}

// Without a projectPath the list holds personal and plugin skills only.
shell::Outcome list_skills_command(shell::Ctx&, const shell::Args& args) {
    shell::Value out = shell::Value::array();
    for (const auto& s : list_skills(args.opt_text("projectPath"))) out.push_back(to_json(s));
    return out;
}

// Success carries no data, so the value is null; a failure is passed on unchanged.
shell::Outcome set_skill_enabled_command(shell::Ctx&, const shell::Args& args) {
    if (auto done = set_skill_enabled(args.text("path"), args.value("enabled").get<bool>()); !done)
        return std::unexpected(done.error());
    return shell::Value(nullptr);
}

shell::Outcome read_skill_file_command(shell::Ctx&, const shell::Args& args) {
    auto text = read_skill_file(args.text("path"));
    if (!text) return std::unexpected(text.error());
    return shell::Value(std::move(*text));
}

shell::Outcome delete_skill_command(shell::Ctx&, const shell::Args& args) {
    if (auto done = delete_skill(args.text("path")); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

// A missing overwrite flag means false, so an existing skill leads to a conflict error and is left
// as it was. The value returned is the path of the installed SKILL.md.
shell::Outcome install_skill_from_path_command(shell::Ctx&, const shell::Args& args) {
    auto path = install_skill_from_path(args.text("sourcePath"), args.text("scope"), args.opt_text("projectPath"),
                                        args.opt_flag("overwrite").value_or(false));
    if (!path) return std::unexpected(path.error());
    return shell::Value(std::move(*path));
}

shell::Outcome install_skill_from_text_command(shell::Ctx&, const shell::Args& args) {
    auto path = install_skill_from_text(args.text("name"), args.text("content"), args.text("scope"),
                                        args.opt_text("projectPath"), args.opt_flag("overwrite").value_or(false));
    if (!path) return std::unexpected(path.error());
    return shell::Value(std::move(*path));
}

} // namespace app::automation::skills
