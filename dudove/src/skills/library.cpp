/*
 * Keeps the shared skills on disk, one folder with one SKILL.md each, and a history of the writes
 * beside them. apply is the writing path: under WRITES it runs preview to get the new text and the
 * hash of the current one, lets the caller's check decide, archives the old text, notes the entry,
 * then replaces SKILL.md. The number from next_history_ms ties a write together: {ms}.json
 * describes it and {ms}.md holds the text it replaced. Reads take no lock, and list shows what it
 * finds on disk, conforming or not.
 */
#include "skills/library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "skills/format.hpp"
#include "skills/names.hpp"

namespace dudove::skills {

using common::Error;

// apply holds this from preview to the final replacement, so the hash given to check still
// describes the file being replaced, as far as writers going through apply are concerned. The
// mutex is not recursive: a check that calls apply would lock it twice on one thread.
std::mutex WRITES;

namespace {

namespace fs = std::filesystem;
namespace log = common::log;

constexpr std::string_view SKILL_FILE = "SKILL.md";

fs::path history_root(const home::Home& home) { return library_dir(home) / ".history"; }
fs::path history_dir(const home::Home& home, std::string_view name) { return history_root(home) / std::string(name); }

// lstat looks at the path itself, so a link to a folder is not a real folder.
bool is_real_dir(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for a dangling link as well, which fs::exists would report as absent. apply pairs it with
// is_real_dir and is_real_file to tell "nothing there" from "something of the wrong kind".
bool stands(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Seconds and nanoseconds folded into milliseconds, the remainder cut off: 12 s and 345678901 ns
// give 12345. A failed stat gives 0, not an error.
std::int64_t modified_ms(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The reverse of HistoryEntry::to_json: the keys must stay the same in both. One field that cannot
// be read rejects the whole entry.
std::expected<HistoryEntry, std::string> parse_entry(std::string_view text) {
    auto doc = common::json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(std::string("objet JSON attendu"));
    HistoryEntry e;
    auto ms = common::json::get_int(*doc, "ms");
    if (!ms) return std::unexpected(ms.error());
    auto author = common::json::get_string(*doc, "author");
    if (!author) return std::unexpected(author.error());
    auto action = common::json::get_string(*doc, "action");
    if (!action) return std::unexpected(action.error());
    auto bytes = common::json::get_int(*doc, "bytes", 0);
    if (!bytes) return std::unexpected(bytes.error());
    auto previous = common::json::get_bool(*doc, "previous");
    if (!previous) return std::unexpected(previous.error());
    return HistoryEntry{*ms, std::move(*author), std::move(*action), static_cast<std::uint64_t>(*bytes), *previous};
}

// Every entry of the skill's history folder; `strict` turns the first unreadable one into the error.
std::expected<std::vector<HistoryEntry>, Error> entries(const home::Home& home, std::string_view name, bool strict) {
    // The name becomes a path component on the next line, so it is validated before any path is
    // built.
    if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
    const fs::path dir = history_dir(home, name);
    std::vector<HistoryEntry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        // A missing folder means nothing was ever written under that name, an empty history in
        // both modes. Any other failure to open is an error only in strict mode.
        if (!strict || ec == std::errc::no_such_file_or_directory) return out;
        return std::unexpected(Error::unreadable(fmt::format("historique de {} illisible : {}", name, ec.message())));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string file = it->path().filename().string();
        // The .md files in the same folder are the kept texts, not entries.
        if (!file.ends_with(".json")) continue;
        auto bytes = common::file::read(it->path());
        // Read and parse failures are folded into one result so that the strict and lenient
        // branches below treat them alike.
        auto entry = bytes ? parse_entry(*bytes) : std::unexpected(common::errno_text(bytes.error()));
        if (entry) {
            out.push_back(std::move(*entry));
        } else if (strict) {
            return std::unexpected(
                Error::unreadable(fmt::format("historique de {} : entrée {} illisible : {}", name, file, entry.error())));
        } else {
            log::warn("historique illisible", {{"skill", name}, {"entry", file}, {"error", entry.error()}});
        }
    }
    // A failed increment ends the loop, so it can only be told from a normal end by `ec`. In
    // lenient mode the entries gathered so far are returned.
    if (ec && strict)
        return std::unexpected(Error::unreadable(fmt::format("historique de {} illisible : {}", name, ec.message())));
    // Directory order is unspecified. The sort puts the newest first, by the `ms` stored inside
    // the entry and not by the file's name.
    std::ranges::stable_sort(out, [](const HistoryEntry& a, const HistoryEntry& b) { return a.ms > b.ms; });
    return out;
}

// How many times `needle` occurs, counted left to right without overlap; the first one's place.
std::pair<std::size_t, std::size_t> occurrences(std::string_view hay, std::string_view needle) {
    std::size_t count = 0, first = std::string_view::npos;
    // `needle` must not be empty: the search would then find the same place again without end.
    // preview refuses an empty `old` before calling. Without overlap, "aa" occurs once in "aaa".
    for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) {
        if (count++ == 0) first = at;
    }
    return {count, first};
}

// A failed final write moves what it left behind to trash/skills-failed, out of the history.
void set_aside(const home::Home& home, std::string_view name, std::int64_t ms, const fs::path& staging) {
    // Best effort: the caller already has an error to return, so problems here are at most logged.
    // If the trash folder cannot be made, everything stays where it was.
    const fs::path trash = home.trash_dir() / "skills-failed";
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) return;
    const fs::path hist = history_dir(home, name);
    // Entry and kept text leave together, otherwise the history would show a write that never took
    // effect. For skill "notes" and number 1700 the trash gets notes-1700.json, notes-1700.md and
    // notes-1700.tmp, as far as each exists.
    const std::pair<fs::path, std::string_view> leftovers[] = {
        {hist / fmt::format("{}.json", ms), "json"}, {hist / fmt::format("{}.md", ms), "md"}, {staging, "tmp"}};
    for (const auto& [from, ext] : leftovers) {
        if (!stands(from)) continue;
        fs::rename(from, trash / fmt::format("{}-{}.{}", name, ms, ext), ec);
        if (ec) log::warn("reste d'écriture échouée non déplacé", {{"skill", name}, {"error", ec.message()}});
    }
}

} // namespace

common::json::Ordered HistoryEntry::to_json() const {
    common::json::Ordered o = common::json::Ordered::object();
    o["ms"] = ms;
    o["author"] = author;
    o["action"] = action;
    o["bytes"] = bytes;
    o["previous"] = previous;
    return o;
}

common::json::Ordered WriteOutcome::to_json() const {
    common::json::Ordered o = common::json::Ordered::object();
    o["name"] = name;
    o["action"] = action;
    // Null when the write created the skill; otherwise the number to give history_version to get
    // the replaced text back.
    o["archived_ms"] = archived_ms ? common::json::Ordered(*archived_ms) : common::json::Ordered(nullptr);
    o["bytes"] = bytes;
    return o;
}

common::json::Ordered SkillInfo::to_json() const {
    common::json::Ordered o = common::json::Ordered::object();
    o["name"] = name;
    o["description"] = description;
    o["bytes"] = bytes;
    o["modified_ms"] = modified_ms;
    o["conforming"] = conforming;
    o["reason"] = reason ? common::json::Ordered(*reason) : common::json::Ordered(nullptr);
    return o;
}

fs::path library_dir(const home::Home& home) { return home.root / "skills"; }

std::string sha256_hex(std::string_view bytes) { return common::crypto::hex(common::crypto::sha256(bytes)); }

std::expected<std::string, Error> read(const home::Home& home, std::string_view name) {
    if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
    const fs::path dir = library_dir(home) / std::string(name);
    if (!is_real_dir(dir) || !is_real_file(dir / SKILL_FILE))
        return std::unexpected(Error::not_found(fmt::format("skill {} introuvable", name)));
    // The checks above and this open are separate steps and the path may change between them, so
    // the open itself asks again for a regular file that is not a link.
    auto bytes = common::file::read(dir / SKILL_FILE, {.regular_nofollow = true});
    if (!bytes)
        return std::unexpected(
            Error::unreadable(fmt::format("skill {} illisible : {}", name, common::errno_text(bytes.error()))));
    if (!common::text::is_valid_utf8(*bytes))
        return std::unexpected(Error::unreadable(fmt::format("skill {} illisible : contenu non UTF-8", name)));
    return std::move(*bytes);
}

std::vector<SkillInfo> list(const home::Home& home) {
    std::vector<SkillInfo> out;
    std::error_code ec;
    fs::directory_iterator it(library_dir(home), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = common::text::utf8_lossy(it->path().filename().native());
        // Entries whose name is not a valid skill name are passed over without a log line.
        if (!validate_name(name)) continue;
        auto text = read(home, name);
        if (!text) {
            // A folder without a readable SKILL.md is left out of the list altogether, unlike a
            // readable but non-conforming one, which is listed with its reason.
            log::debug("skill ignoré", {{"skill", name}, {"error", text.error().text}});
            continue;
        }
        SkillInfo info;
        info.name = name;
        // Parsed apart from canonicalize so that a skill refused for another cause, such as a
        // reserved name, still shows its description.
        if (auto parsed = split_skill(*text)) info.description = parsed->description;
        // Only success or failure counts here: the canonical text is not compared with the file,
        // so a hand-edited SKILL.md with CRLF endings can still conform.
        if (auto canonical = canonicalize(name, *text); !canonical) {
            info.reason = std::move(canonical.error().text);
        } else {
            std::error_code list_ec;
            // The same rule as in apply, which refuses to write into a folder holding anything
            // besides SKILL.md.
            for (const auto& entry : fs::directory_iterator(it->path(), list_ec))
                if (entry.path().filename() != SKILL_FILE) {
                    info.reason = "autres fichiers que SKILL.md";
                    break;
                }
        }
        if (info.reason) log::warn("skill non conforme sur disque", {{"skill", name}, {"reason", *info.reason}});
        info.conforming = !info.reason;
        info.bytes = text->size();
        info.modified_ms = modified_ms(it->path() / SKILL_FILE);
        out.push_back(std::move(info));
    }
    std::ranges::sort(out, {}, &SkillInfo::name);
    return out;
}

std::string catalog(const home::Home& home) {
    std::vector<std::string> lines;
    // Non-conforming skills are left out. A description comes from a single header line, so each
    // skill takes exactly one line of the catalog.
    for (const SkillInfo& s : list(home))
        if (s.conforming) lines.push_back(fmt::format("- {} : {}", s.name, s.description));
    if (lines.empty()) return "(aucun skill pour l'instant)";
    return common::text::join(lines, "\n");
}

std::expected<Preview, Error> preview(const home::Home& home, std::string_view name, const WriteOp& op) {
    if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
    std::optional<std::string> current;
    // ABSENT takes the place of a hash when there is no skill, so check can tell a creation from a
    // replacement.
    std::string base(ABSENT);
    if (auto text = read(home, name)) {
        base = sha256_hex(*text);
        current = std::move(*text);
    } else {
        const fs::path dir = library_dir(home) / std::string(name);
        // read failed although the file is there, for instance because it is not UTF-8. Going on
        // with ABSENT would present the overwrite of an existing text as a creation.
        if (is_real_dir(dir) && is_real_file(dir / SKILL_FILE)) {
            log::warn("skill présent mais illisible — empreinte de base impossible, écriture refusée",
                      {{"skill", name}, {"error", text.error().text}});
            return std::unexpected(text.error());
        }
    }
    std::string proposed;
    if (op.kind == WriteOp::Kind::Full) {
        proposed = op.content;
    } else {
        if (op.old_text.empty()) return std::unexpected(Error::invalid("`old` vide"));
        if (!current) return std::unexpected(Error::not_found(fmt::format("skill {} introuvable", name)));
        // `old` is matched against the bytes on disk and must occur exactly once: in "a b a", "b"
        // is replaced at index 2, while "a" is refused with a count of 2.
        const auto [count, at] = occurrences(*current, op.old_text);
        if (count == 0) return std::unexpected(Error::not_found("`old` introuvable dans le skill"));
        if (count > 1) return std::unexpected(Error::invalid(fmt::format("`old` apparaît {} fois — précise", count)));
        proposed = *current;
        proposed.replace(at, op.old_text.size(), op.new_text);
    }
    // A patch goes through the same checks as a full text, so one that breaks the header or
    // changes the name is refused.
    auto canonical = canonicalize(name, proposed);
    if (!canonical) return std::unexpected(canonical.error());
    return Preview{std::move(base), std::move(*canonical)};
}

std::expected<std::int64_t, Error> next_history_ms(const home::Home& home, std::string_view name, std::int64_t now_ms) {
    const fs::path dir = history_dir(home, name);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("historique {} : {}", home::quoted(dir), ec.message())));
    // A negative clock value is raised to 0, then the number climbs until neither file uses it:
    // with 1000.md and 1001.json present, 1000 becomes 1002. Nothing reserves the number returned,
    // so the caller must hold WRITES until its files are in place.
    std::int64_t ms = std::max<std::int64_t>(now_ms, 0);
    while (fs::exists(dir / fmt::format("{}.md", ms), ec) || fs::exists(dir / fmt::format("{}.json", ms), ec)) ++ms;
    return ms;
}

std::expected<void, Error> archive(const home::Home& home, std::string_view name, std::int64_t ms) {
    const fs::path current = library_dir(home) / std::string(name) / SKILL_FILE;
    const fs::path kept = history_dir(home, name) / fmt::format("{}.md", ms);
    // The rename that follows gives SKILL.md a new inode, so the link keeps the old text.
    if (::link(current.c_str(), kept.c_str()) == 0) return {};
    std::error_code ec;
    // Reached when the hard link fails, as on a filesystem without them. Without an overwrite
    // option copy_file fails if `kept` exists, so an archived version is not replaced.
    fs::copy_file(current, kept, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("archivage de {} : {}", name, ec.message())));
    return {};
}

std::expected<WriteOutcome, Error> apply(const home::Home& home, std::string_view name, const WriteOp& op,
                                         const std::optional<std::string>& author, const Check& check,
                                         std::int64_t now_ms) {
    if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
    std::lock_guard lock(WRITES);
    // Computed again under the lock, whatever the caller previewed earlier. check receives the
    // hash of the text now on disk and can refuse if it is not the one that was seen.
    auto next = preview(home, name, op);
    if (!next) return std::unexpected(next.error());
    const std::string sha = sha256_hex(next->text);
    // Comes before the first change on disk, so a refused write leaves no folder, archive or entry
    // behind.
    if (auto allowed = check(next->base_sha, sha); !allowed) return std::unexpected(allowed.error());

    const fs::path dir = library_dir(home) / std::string(name);
    const fs::path target = dir / SKILL_FILE;
    // Must precede create_directories, which accepts a link to a folder; the write would then land
    // wherever that link points.
    if (stands(dir) && !is_real_dir(dir))
        return std::unexpected(
            Error::conflict(fmt::format("skills/{} n'est pas un dossier réel — écriture refusée", name)));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("création de {} : {}", home::quoted(dir), ec.message())));
    if (stands(target) && !is_real_file(target))
        return std::unexpected(
            Error::conflict(fmt::format("skills/{}/SKILL.md n'est pas un fichier réel — écriture refusée", name)));
    std::size_t others = 0;
    fs::directory_iterator it(dir, ec);
    // A failed increment leaves `ec` set and stops the count; it is tested before `others`, which
    // would be incomplete.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename() != SKILL_FILE) ++others;
    if (ec) return std::unexpected(Error::io(fmt::format("lecture de {} : {}", home::quoted(dir), ec.message())));
    if (others > 0)
        return std::unexpected(Error::conflict(
            fmt::format("skills/{} contient d'autres fichiers que SKILL.md ({}) — écriture refusée", name, others)));
    const std::string by = author.value_or("app");

    fs::create_directories(history_root(home), ec);
    if (ec) return std::unexpected(Error::io(fmt::format("historique : {}", ec.message())));
    auto ms = next_history_ms(home, name, now_ms);
    if (!ms) return std::unexpected(ms.error());
    // Decides three things at once: whether a text is archived, which action is noted, and whether
    // the outcome carries archived_ms.
    const bool replaces = is_real_file(target);
    if (replaces) {
        if (auto kept = archive(home, name, *ms); !kept) return std::unexpected(kept.error());
    }
    const std::string action = !replaces ? "created" : op.kind == WriteOp::Kind::Patch ? "patched" : "updated";

    // The entry is in place, whole, before SKILL.md changes: a write without its author never shows.
    const HistoryEntry entry{*ms, by, action, next->text.size(), replaces};
    const fs::path entry_path = history_dir(home, name) / fmt::format("{}.json", *ms);
    if (auto noted = common::file::write_atomic(entry_path, common::json::pretty(entry.to_json()),
                                                {.place = common::file::Place::Create});
        !noted) {
        const std::string error = common::errno_text(noted.error().err);
        log::error("auteur du skill non noté — écriture annulée", {{"skill", name}, {"error", error}});
        return std::unexpected(Error::io(fmt::format("auteur de {} non noté : {}", name, error)));
    }

    // Staged in the history root rather than in the skill's folder, where a leftover would count
    // as another file and block later writes. Entries are read from the per-skill folders, so it
    // does not appear as history either.
    const fs::path staging = history_root(home) / fmt::format(".{}.tmp-{}", name, ::getpid());
    if (auto written = common::file::write_atomic_via(target, staging, next->text); !written) {
        const std::string error = common::errno_text(written.error().err);
        log::error("remplacement du skill impossible — version précédente gardée", {{"skill", name}, {"error", error}});
        // The entry was noted in advance for a write that has now failed, so it has to leave the
        // history again.
        set_aside(home, name, *ms, staging);
        return std::unexpected(Error::io(fmt::format("écriture de {} : {}", name, error)));
    }
    log::info("skill écrit", {{"skill", name}, {"author", by}, {"action", action}, {"bytes", next->text.size()}});
    return WriteOutcome{std::string(name), action, replaces ? std::optional(*ms) : std::nullopt, next->text.size()};
}

std::expected<std::vector<HistoryEntry>, Error> history(const home::Home& home, std::string_view name) {
    return entries(home, name, false);
}

// The lenient form can return a shortened list with no sign of it beyond a log line at best; this
// one is for callers that must not mistake a partial history for a whole one.
std::expected<std::vector<HistoryEntry>, Error> history_strict(const home::Home& home, std::string_view name) {
    return entries(home, name, true);
}

// Returns the text that the write numbered `ms` replaced, not the one it produced. A "created"
// entry has no .md file, so asking for its number gives not_found.
std::expected<std::string, Error> history_version(const home::Home& home, std::string_view name, std::int64_t ms) {
    if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
    const fs::path kept = history_dir(home, name) / fmt::format("{}.md", ms);
    if (!is_real_file(kept))
        return std::unexpected(Error::not_found(fmt::format("version {} de {} introuvable", ms, name)));
    auto bytes = common::file::read(kept, {.regular_nofollow = true});
    if (!bytes)
        return std::unexpected(
            Error::unreadable(fmt::format("version illisible : {}", common::errno_text(bytes.error()))));
    return std::move(*bytes);
}

} // namespace dudove::skills
