/*
 * Decides whether a tool call may bring in outside content, and remembers per home that a session
 * has been marked. `untrusted_source` judges a call from its name and its paths, through `inside`
 * and `real`, and changes nothing itself. `taint` sets the mark in memory and in the file,
 * `tainted` asks memory first and then the file, so a written mark survives a restart, and `clear`
 * lifts both. The mark file holds `since`, the time of the last clear, and has `why` only while
 * marked. Each mutex guards one thing and no two are held together.
 */
#include "chief/trust.hpp"

#include <array>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <system_error>
#include <vector>

#include "common/file.hpp"
#include "common/log.hpp"

namespace dudove::chief::trust {

namespace {

constexpr std::string_view OWN_PREFIX = "mcp__kestrune-agent__";

// Tools that only write, and own tools that read nothing from elsewhere.
constexpr std::array<std::string_view, 5> WRITERS{"Edit", "Write", "MultiEdit", "TodoWrite", "NotebookEdit"};
// Names without the prefix; an own tool missing from this list counts as a source of outside
// content.
constexpr std::array<std::string_view, 7> OWN_QUIET{"memory_add",         "memory_patch",       "memory_remove",
                                                    "chief_agent_edit",   "chief_session_send", "chief_session_open",
                                                    "chief_agent_create"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

const Json* member(const Json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
}

bool present(const Json* value) { return value && !value->is_null(); }

// Component-wise: "/a/bc" is not under "/a/b".
bool under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue; // trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The pattern up to its first piece holding a wildcard.
std::string glob_base(std::string_view pattern) {
    std::string base;
    bool first = true;
    for (;;) {
        auto slash = pattern.find('/');
        std::string_view piece = pattern.substr(0, slash);
        if (piece.find_first_of("*?[{") != std::string_view::npos) break;
        if (!first) base += '/';
        base += piece;
        first = false;
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    return base;
}

} // namespace

bool risky_glob(std::string_view pattern) {
    if (pattern.empty()) return false;
    return pattern.find('{') != std::string_view::npos || pattern.find("..") != std::string_view::npos ||
           pattern.front() == '/' || pattern.front() == '~';
}

// Resolves a path whose end may not exist yet: names are taken off the end until the rest
// resolves, then put back in order. With only "/w" on disk, "/w/new/a.txt" sets aside "a.txt" and
// "new" and comes back as "/w" resolved plus "new/a.txt".
std::optional<fs::path> real(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path)
        if (!part.empty() && part != ".") parts.push_back(part);
    const bool absolute = path.is_absolute();

    std::vector<fs::path> aside; // innermost first
    while (true) {
        fs::path current;
        for (const auto& p : parts) current /= p;
        if (current.empty()) return std::nullopt;
        std::error_code ec;
        fs::path resolved = fs::canonical(current, ec);
        if (!ec) {
            for (auto it = aside.rbegin(); it != aside.rend(); ++it) resolved /= *it;
            return resolved;
        }
        // The root itself always resolves; running out of parts means no parent to try.
        if (parts.empty() || (absolute && parts.size() == 1)) return std::nullopt;
        // A ".." set aside would be put back unresolved and could step out of the resolved part,
        // which a component-wise comparison would not notice.
        if (parts.back() == "..") return std::nullopt;
        aside.push_back(parts.back());
        parts.pop_back();
    }
}

bool inside(const fs::path& folder, const Json* path) {
    std::string text = ".";
    if (path && path->is_string() && !path->get_ref<const std::string&>().empty())
        text = path->get<std::string>();
    // The file system would take "~" as a plain name in the folder, whereas a tool may expand it
    // to a home directory.
    if (text.front() == '~') return false;

    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    auto resolved = real(root / text); // an absolute text replaces the folder
    if (!resolved) return false;
    // Both sides are resolved, so a link in the folder to an existing place elsewhere is judged by
    // its target. `inbox` and `jobs` lie in the folder yet count as outside it.
    return under(*resolved, root) && !under(*resolved, root / "inbox") && !under(*resolved, root / "jobs");
}

bool untrusted_source(std::string_view tool, const Json& input, const fs::path& folder) {
    if (one_of(WRITERS, tool)) return false;
    if (tool.starts_with(OWN_PREFIX)) return !one_of(OWN_QUIET, tool.substr(OWN_PREFIX.size()));

    if (tool == "Read") return !inside(folder, member(input, "file_path"));
    if (tool == "LS") {
        const Json* path = member(input, "path");
        // A call without a path is untrusted, although `inside` would read a missing path as the
        // folder itself.
        return !(present(path) && inside(folder, path));
    }
    if (tool == "Grep") {
        const Json* path = member(input, "path");
        const Json* glob = member(input, "glob");
        bool glob_risky = glob && glob->is_string() && risky_glob(glob->get_ref<const std::string&>());
        return !(present(path) && inside(folder, path) && !glob_risky);
    }
    if (tool == "Glob") {
        const Json* pattern = member(input, "pattern");
        std::string text = pattern && pattern->is_string() ? pattern->get<std::string>() : std::string();
        std::string base = glob_base(text);
        if (base.empty() && text.starts_with('/')) base = "/";
        // A pattern that starts with a wildcard has no base to check, so it is untrusted whatever
        // its path.
        if (base.empty() || risky_glob(text)) return true;
        Json base_json = base;
        return !(inside(folder, member(input, "path")) && inside(folder, &base_json));
    }
    // A tool not named above is untrusted, so a new one needs a rule here before it can pass.
    return true;
}

namespace {

constexpr std::string_view TAINT_FILE = "chief-taint.json";

// Homes whose Chief session was marked during this process's life.
std::mutex marks_mu;
std::set<fs::path> marks;

std::mutex confined_mu;
std::set<std::pair<fs::path, std::string>> confined;

// The mark file is written from turns, the gateway and the API at once: its writes take turns, as
// the private write's one temporary per file asks.
std::mutex file_mu;

} // namespace

std::int64_t since(const home::Home& home) {
    auto bytes = common::file::read(home.root / TAINT_FILE);
    if (!bytes) return 0;
    auto parsed = common::json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return 0;
    auto it = parsed->find("since");
    if (it == parsed->end() || !it->is_number_integer()) return 0;
    // A larger unsigned value would wrap to a negative time in the signed result.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
}

std::expected<void, common::Error> taint(const home::Home& home, std::string_view why) {
    {
        // Memory first: even when the write below fails, `tainted` answers true for the rest of
        // the process, until a `clear`.
        std::lock_guard lock(marks_mu);
        marks.insert(home.root);
    }
    common::log::warn("chief: session marquée, bac à sable confiné jusqu'à /new", {{"why", why}});
    std::lock_guard write(file_mu);
    // `since` is read under the same lock as the write, so a `clear` cannot change it in between.
    common::json::Json mark{{"since", since(home)}, {"why", std::string(why)}};
    if (auto written = home::write_private(home.root / TAINT_FILE, common::json::compact(mark)); !written)
        return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

std::expected<void, common::Error> clear(const home::Home& home, std::int64_t now_ms) {
    common::json::Json mark{{"since", now_ms}};
    // The file goes first: if it cannot be written, the mark in memory stays and the session is
    // still marked.
    if (auto written = [&] {
            std::lock_guard write(file_mu);
            return home::write_private(home.root / TAINT_FILE, common::json::compact(mark));
        }();
        !written)
        return std::unexpected(common::Error::io(std::move(written.error())));
    {
        std::lock_guard lock(marks_mu);
        marks.erase(home.root);
    }
    common::log::info("chief: marque retirée");
    return {};
}

bool process_wide(const home::Home& home, std::string_view agent) {
    std::lock_guard lock(confined_mu);
    return confined.contains({home.root, std::string(agent)});
}

void set_process_wide(const home::Home& home, std::string_view agent, bool on) {
    std::lock_guard lock(confined_mu);
    if (on)
        confined.insert({home.root, std::string(agent)});
    else
        confined.erase({home.root, std::string(agent)});
}

bool tainted(const home::Home& home) {
    {
        std::lock_guard lock(marks_mu);
        if (marks.contains(home.root)) return true;
    }
    auto bytes = common::file::read_if_exists(home.root / TAINT_FILE);
    if (!bytes) {
        common::log::warn("chief: marque illisible, traitée comme marquée", {{"error", common::errno_text(bytes.error())}});
        return true;
    }
    if (!*bytes) return false;
    auto parsed = common::json::parse(**bytes);
    if (!parsed) {
        common::log::warn("chief: marque illisible, traitée comme marquée", {{"error", parsed.error()}});
        return true;
    }
    // A cleared file stays on disk with `since` alone, so the presence of `why` is what tells a
    // mark.
    return parsed->is_object() && parsed->contains("why");
}

} // namespace dudove::chief::trust
