/*
 * Keeps an agent's session record on disk and brings the transcript it names to the configuration
 * folder that will be used next. Reading goes from the file through `parse_sessions` to a
 * `Sessions` value. `edit_sessions` wraps that read, a caller's change and `serialize` in one
 * locked cycle that rewrites the whole file. `carry_transcript` does not touch the record: it
 * compares copies of one transcript across configuration folders and copies the newest into the
 * target. Its failures are logged and not returned, as are those of `edit_sessions`, so a caller
 * of either cannot tell that nothing was saved.
 */
#include "runner/sessions.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "claude/claude_cli.hpp"
#include "common/claude_paths.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace dudove::runner {

namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

namespace {

// An empty optional becomes an explicit null, so the key still appears in the file.
Ordered opt_text(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

// Folds an absent key and a null value into one nullptr. The pointer leads into `obj`, so it is
// good only while `obj` lives unchanged.
const Json* present_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// An absent or null key gives an empty list, but one wrong element fails the whole list: ["a", 3]
// is an error, not ["a"].
std::expected<std::vector<std::string>, std::string> strings(const Json& obj, const char* key) {
    std::vector<std::string> out;
    const Json* v = present_member(obj, key);
    if (!v) return out;
    if (!v->is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a sequence", key));
    for (const auto& s : *v) {
        if (!s.is_string()) return std::unexpected(fmt::format("invalid type in field `{}`: expected a string", key));
        out.push_back(s.get<std::string>());
    }
    return out;
}

// Null is not treated as absent here, unlike in `present_member`: with "window": null the error is
// "invalid type", and only without the key is it "missing field". A negative number or a fraction
// is refused too.
std::expected<std::uint64_t, std::string> required_u64(const Json& obj, const char* key) {
    const Json* v = obj.contains(key) ? &obj.at(key) : nullptr;
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_number_unsigned()) return std::unexpected(fmt::format("invalid type for field `{}`: expected u64", key));
    return v->get<std::uint64_t>();
}

// Stops at the first field that fails; `parse_sessions_text` then passes that error up and gives
// up the whole record.
std::expected<Renewal, std::string> read_renewal(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected struct Renewal");
    Renewal r;
    auto from = common::json::get_opt_string(value, "from_session");
    if (!from) return std::unexpected(from.error());
    r.from_session = *from;
    auto at = common::json::get_int(value, "at_ms");
    if (!at) return std::unexpected(at.error());
    r.at_ms = *at;
    auto file = common::json::get_string(value, "summary_file");
    if (!file) return std::unexpected(file.error());
    r.summary_file = *file;
    auto tokens = required_u64(value, "context_tokens");
    if (!tokens) return std::unexpected(tokens.error());
    r.context_tokens = *tokens;
    auto window = required_u64(value, "window");
    if (!window) return std::unexpected(window.error());
    r.window = *window;
    return r;
}

// Modification time of a regular file that is not a link; none when it is no such file, and
// `known` false when its time cannot be read.
struct Copy {
    fs::path path;
    // Empty when the file is there but its time cannot be read. An empty optional compares below
    // any value, which the choice in `carry_transcript` relies on.
    std::optional<fs::file_time_type> mtime;
};

// `symlink_status` does not follow links, so a link to a transcript is no candidate. A failed time
// read still returns the copy, just without a time.
std::optional<Copy> regular_copy(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    Copy c{path, std::nullopt};
    auto t = fs::last_write_time(path, ec);
    if (!ec) c.mtime = t;
    return c;
}

// Compares text component by component and never asks the disk: "/a//b" equals "/a/b", but a link
// and the folder it leads to count as different.
bool same_path(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

} // namespace

fs::path sessions_path(const home::Home& home, std::string_view agent) {
    return home.agent_dir(agent) / "sessions.json";
}

// `parse_sessions_text` must read back each key written here. `edit_sessions` rebuilds the file
// from the struct, so a field added on one side only would be lost at the next edit.
std::string serialize(const Sessions& s) {
    Ordered root = Ordered::object();
    root["current"] = opt_text(s.current);
    root["lineage"] = s.lineage;
    root["since_review"] = s.since_review;
    Ordered renewals = Ordered::array();
    for (const auto& r : s.renewals) {
        Ordered one = Ordered::object();
        one["from_session"] = opt_text(r.from_session);
        one["at_ms"] = r.at_ms;
        one["summary_file"] = r.summary_file;
        one["context_tokens"] = r.context_tokens;
        one["window"] = r.window;
        renewals.push_back(std::move(one));
    }
    root["renewals"] = std::move(renewals);
    if (s.carry_summary) root["carry_summary"] = *s.carry_summary;
    return common::json::pretty(root);
}

namespace {

std::expected<Sessions, std::string> parse_sessions_text(std::string_view bytes) {
    auto root = common::json::parse(bytes);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected("invalid type: expected struct Sessions");
    Sessions s;
    auto current = common::json::get_opt_string(*root, "current");
    if (!current) return std::unexpected(current.error());
    s.current = *current;
    auto lineage = strings(*root, "lineage");
    if (!lineage) return std::unexpected(lineage.error());
    s.lineage = std::move(*lineage);
    // The bounds keep the value within 32 bits for the cast below; no value counts as 0.
    auto since = common::json::get_opt_int(*root, "since_review", 0, UINT32_MAX);
    if (!since) return std::unexpected(since.error());
    s.since_review = static_cast<std::uint32_t>(since->value_or(0));
    if (const Json* renewals = present_member(*root, "renewals")) {
        if (!renewals->is_array()) return std::unexpected("invalid type for field `renewals`: expected a sequence");
        for (const auto& value : *renewals) {
            // One bad renewal rejects the record instead of being dropped, so a later edit cannot
            // write the list back with an entry gone.
            auto r = read_renewal(value);
            if (!r) return std::unexpected(r.error());
            s.renewals.push_back(std::move(*r));
        }
    }
    auto carry = common::json::get_opt_string(*root, "carry_summary");
    if (!carry) return std::unexpected(carry.error());
    s.carry_summary = *carry;
    return s;
}

} // namespace

std::expected<Sessions, common::Error> parse_sessions(std::string_view bytes) {
    auto parsed = parse_sessions_text(bytes);
    if (!parsed) return std::unexpected(common::Error::invalid(std::move(parsed.error())));
    return std::move(*parsed);
}

std::expected<Sessions, common::Error> read_sessions(const home::Home& home, std::string_view agent) {
    // Two layers: the outer result is a failed read, the inner optional is empty when there is no
    // file.
    auto bytes = common::file::read_if_exists(sessions_path(home, agent));
    if (!bytes) return std::unexpected(common::Error::io("sessions.json non lu : " + common::errno_text(bytes.error())));
    if (!*bytes) return Sessions{};
    auto parsed = parse_sessions(**bytes);
    // Keeps just the text of the parse error; its kind changes from invalid to unreadable.
    if (!parsed) return std::unexpected(common::Error::unreadable("sessions.json illisible : " + parsed.error().text));
    return parsed;
}

// `change` runs while `lock` is held, so it must not call this function again with the same mutex.
// Callers editing the same agent have to pass the same mutex, or one edit can overwrite another.
void edit_sessions(const home::Home& home, std::string_view agent, std::mutex& lock,
                   const std::function<void(Sessions&)>& change) {
    std::lock_guard guard(lock);
    auto record = read_sessions(home, agent);
    if (!record) {
        log::warn("sessions.json gardé tel quel — écriture sautée", {{"agent", agent}, {"error", record.error()}});
        return;
    }
    Sessions before = *record;
    change(*record);
    // The review count moves at every turn: a power cut that undoes its rename only delays a
    // review. Every other change (the session to resume, a renewal) is flushed with its folder.
    before.since_review = record->since_review;
    const common::file::WriteOptions options{.flush_folder = before != *record};
    const fs::path path = sessions_path(home, agent);
    if (auto written = common::file::write_atomic(path, serialize(*record), options); !written)
        log::error("sessions.json non écrit",
                   {{"agent", agent}, {"path", path.string()}, {"error", common::file::message(written.error())}});
}

void carry_transcript(const home::Home& home, const fs::path& workspace, std::string_view session,
                      const std::optional<fs::path>& target) {
    // The same relative path is used under every configuration folder, so joining it to a
    // candidate finds that folder's copy.
    const fs::path rel = fs::path("projects") / common::claude_paths::project_dir_name(workspace) / fmt::format("{}.jsonl", session);
    const fs::path machine = claude_cli::default_config_dir();
    const fs::path t = target.value_or(machine);

    std::vector<fs::path> candidates{machine};
    std::error_code ec;
    // An absent accounts folder sets `ec` and the loop body never runs; an error part way ends the
    // scan with the folders found so far.
    for (fs::directory_iterator it(home.root / "accounts", ec), end; !ec && it != end; it.increment(ec)) {
        // Has its own error code because the loop condition tests `ec`: one entry whose type
        // cannot be read must not end the scan.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) candidates.push_back(it->path());
    }
    bool listed = false;
    for (const auto& c : candidates) listed = listed || same_path(c, t);
    if (!listed) candidates.push_back(t);

    std::optional<Copy> best;
    bool best_in_t = false;
    for (const auto& folder : candidates) {
        auto copy = regular_copy(folder / rel);
        if (!copy) continue;
        bool in_t = same_path(folder, t);
        // An unknown time is older than any; on equal times the copy already in place wins.
        bool newer = !best || copy->mtime > best->mtime || (copy->mtime == best->mtime && in_t);
        if (newer) {
            best = std::move(copy);
            best_in_t = in_t;
        }
    }
    if (!best) {
        log::info("reprise : aucun transcript de cette session — session neuve", {{"session", session}});
        return;
    }
    if (best_in_t) return;

    const fs::path dest = t / rel;
    // The link itself is looked at, so even a broken link at the destination counts as existing
    // and is moved aside.
    const bool existed = fs::exists(fs::symlink_status(dest, ec));
    // Sits in the destination's own folder so the final rename stays on one filesystem, and the
    // uuid keeps two runs from sharing a name.
    const fs::path tmp = dest.parent_path() / fmt::format(".{}.jsonl.{}.tmp", session, common::uuid::v4());
    // The order matters: the copy is finished and its mode narrowed under a temporary name before
    // the old transcript moves, so a failed copy leaves the old one in place.
    auto step = [&]() -> std::expected<void, std::string> {
        std::error_code e;
        fs::create_directories(dest.parent_path(), e);
        if (e) return std::unexpected(e.message());
        fs::copy_file(best->path, tmp, fs::copy_options::overwrite_existing, e);
        if (e) return std::unexpected(e.message());
        if (::chmod(tmp.c_str(), 0600) != 0) return std::unexpected(common::errno_text(errno));
        if (existed) {
            fs::create_directories(home.trash_dir(), e);
            if (e) return std::unexpected(e.message());
            auto old = home.trash_dir() /
                       fmt::format("transcript-{}-{}-{}.jsonl", session, home::now_ms(), common::uuid::v4());
            fs::rename(dest, old, e);
            if (e) return std::unexpected(e.message());
            log::info("reprise : ancienne copie du transcript dans ce dossier mise à la corbeille", {{"session", session}});
        }
        fs::rename(tmp, dest, e);
        if (e) return std::unexpected(e.message());
        log::info("reprise sur un autre abonnement : transcript copié dans le dossier du nouvel abonnement",
                  {{"session", session}, {"source", best->path.string()}, {"destination", dest.string()}});
        return {};
    };
    if (auto done = step(); !done) {
        std::error_code e;
        // Best effort: errors while moving the unfinished copy to the trash are ignored.
        if (fs::exists(fs::symlink_status(tmp, e))) {
            fs::create_directories(home.trash_dir(), e);
            fs::rename(tmp, home.trash_dir() / fmt::format("transcript-tmp-{}-{}.jsonl", session, common::uuid::v4()), e);
        }
        // `existed` alone is not enough: if the final rename failed, the old copy is already in
        // the trash. Looking again picks the message that matches the disk.
        if (existed && fs::exists(fs::symlink_status(dest, e)))
            log::warn("reprise sur un autre abonnement : transcript non copié — l'ANCIENNE copie de ce dossier sera "
                      "reprise (fil peut-être incomplet)",
                      {{"session", session}, {"error", done.error()}});
        else
            log::warn("reprise sur un autre abonnement : transcript non copié — session neuve",
                      {{"session", session}, {"error", done.error()}});
    }
}

} // namespace dudove::runner
