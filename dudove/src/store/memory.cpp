/*
 * Keeps an agent's two memory files as lists of text entries, divided by lines holding only "§"
 * and capped by a character limit per file. Each change takes the folder's lock, works on the list
 * in memory and replaces the whole file through a temporary one. `add`, `patch` and `remove` read
 * the list only after locking, so they build on the latest state; `replace_all_if` instead
 * compares that state with what its caller last saw. Plain reads take no lock, since the rename
 * shows them either the old file or the new one.
 */
#include "store/memory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/home.hpp"
#include "base/checks.hpp"

namespace dudove::memory {

namespace {

namespace log = common::log;
namespace text = common::text;
using common::UniqueFd;

// Costs three characters of the limit: entries "ab" and "cd" use 7, not 4.
constexpr std::string_view SEPARATOR = "\n§\n";

// Drops a carriage return only before a line feed: "a\r\nb\rc" becomes "a\nb\rc".
std::string crlf_to_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out.push_back(s[i]);
    }
    return out;
}

// Blanks around the sign are ignored, so " § " divides entries, while "a § b" is ordinary text.
bool is_separator_line(std::string_view line) { return text::trim(line) == "§"; }

// Counts the joined text, separators included, so the figure agrees with the one `write` checks
// against the limit.
std::size_t count_chars(const std::vector<std::string>& list) { return text::scalar_count(join_entries(list)); }

Usage usage_of(Target target, const std::vector<std::string>& list) {
    return Usage{count_chars(list), limit_of(target), list.size()};
}

// Separates a lock that is merely held, where trying again makes sense, from one that could not be
// opened or taken.
Error busy_or_failure(const LockError& e) {
    if (std::holds_alternative<Busy>(e)) return Error::busy(std::string(BUSY_MESSAGE));
    return Error::io(std::get<std::string>(e));
}

// Entries whose text contains `needle` (byte-exact).
std::vector<std::size_t> containing(const std::vector<std::string>& list, std::string_view needle) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].find(needle) != std::string::npos) found.push_back(i);
    return found;
}

// Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
// position would never advance; `patch` refuses that case first.
std::size_t occurrences(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// Also logs the refusal, so it should be called only when one is really being returned.
std::string full_message(std::size_t used, std::size_t limit) {
    log::warn("mémoire : refus, plein", {{"used", used}, {"limit", limit}});
    return fmt::format("plein : {}/{} caractères", used, limit);
}

} // namespace

std::string soul_too_long() { return fmt::format("âme : {} caractères au plus", SOUL_MAX); }

// Inverse of `name_of`; any other name, including a different case, gives nothing.
std::optional<Target> target_from_name(std::string_view name) {
    if (name == "memory") return Target::Memory;
    if (name == "user") return Target::User;
    return std::nullopt;
}

std::string_view name_of(Target target) { return target == Target::Memory ? "memory" : "user"; }
std::string_view file_name(Target target) { return target == Target::Memory ? "MEMORY.md" : "USER.md"; }
// Counted in Unicode characters rather than bytes, so an accented letter in one code point costs
// 1. `render_block` divides by this value, so it must never be zero.
std::size_t limit_of(Target target) { return target == Target::Memory ? 2200 : 1375; }
std::string_view title_of(Target target) { return target == Target::Memory ? "MÉMOIRE" : "PROFIL"; }

common::json::Ordered to_json(const Usage& usage) {
    common::json::Ordered out = common::json::Ordered::object();
    out["used"] = usage.used;
    out["limit"] = usage.limit;
    out["entries"] = usage.entries;
    return out;
}

bool is_blank(char32_t c) { return text::is_white_space(c); }

// A "§" line inside an entry would cut it in two at the next read, so it is refused here. Line
// ends are normalised only for that test: the returned text is trimmed but keeps its own.
std::expected<std::string, Error> check_text(std::string_view raw) {
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) return std::unexpected(Error::invalid("texte vide"));
    bool has_separator = false;
    const std::string lines = crlf_to_lf(trimmed);
    for (std::string_view line : text::split(lines, '\n')) has_separator |= is_separator_line(line);
    if (has_separator) {
        log::warn("mémoire : refus, ligne « § » (séparateur) dans une entrée");
        return std::unexpected(Error::invalid("le texte ne peut pas contenir une ligne « § » (séparateur)"));
    }
    return std::string(trimmed);
}

// Accepts files edited by hand: CRLF line ends, blank lines around entries and doubled separators
// all disappear. "a\n§\n\n§\nb" gives three pieces, the middle one blank, hence the entries "a"
// and "b".
std::vector<std::string> split_entries(std::string_view raw) {
    // Starts with one piece so that text before the first separator has a place to go.
    std::vector<std::string> pieces(1);
    const std::string lines = crlf_to_lf(raw);
    for (std::string_view line : text::split(lines, '\n')) {
        if (is_separator_line(line)) {
            pieces.emplace_back();
            continue;
        }
        pieces.back().append(line);
        // Each line gets a newline back, even the last; the trim below removes the extra one.
        pieces.back().push_back('\n');
    }
    std::vector<std::string> out;
    for (const auto& piece : pieces)
        if (auto t = text::trim(piece); !t.empty()) out.emplace_back(t);
    return out;
}

// For entries that passed `check_text`, `split_entries` finds the same list again, apart from CRLF
// turned into LF.
std::string join_entries(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += SEPARATOR;
        out += list[i];
    }
    return out;
}

// A missing file is an empty list, but an unreadable one is an error. The difference matters to
// `add`, `patch` and `remove`: they stop on the error instead of replacing content they could not
// read.
std::expected<std::vector<std::string>, Error> entries(const fs::path& dir, Target target) {
    const fs::path path = dir / file_name(target);
    // Inside an agent's folder a planted link is not followed, and a FIFO would block the reader.
    auto bytes = common::file::read_if_exists(path, {.regular_nofollow = true});
    if (!bytes)
        return std::unexpected(Error::unreadable(
            fmt::format("lecture {} impossible : {}", home::quoted(path), common::errno_text(bytes.error()))));
    if (!*bytes) return std::vector<std::string>{};
    if (!text::is_valid_utf8(**bytes))
        return std::unexpected(
            Error::unreadable(fmt::format("lecture {} impossible : {}", home::quoted(path), "contenu non UTF-8")));
    return split_entries(**bytes);
}

std::expected<Usage, Error> usage(const fs::path& dir, Target target) {
    auto list = entries(dir, target);
    if (!list) return std::unexpected(std::move(list.error()));
    return usage_of(target, *list);
}

// Never fails as a whole: a file that cannot be read shows its error in its own section, and the
// other is still rendered.
std::string render_block(const fs::path& dir) {
    std::string out;
    for (Target target : {Target::Memory, Target::User}) {
        // One read gives both the usage and the entries, so they always agree.
        auto list = entries(dir, target);
        if (list) {
            Usage u = usage_of(target, *list);
            // The percentage is rounded down: 1374 of 1375 characters shows 99 %, and 100 appears
            // only once the limit is reached.
            out += fmt::format("## {} ({}/{} caractères, {} %)\n", title_of(target), u.used, u.limit, u.used * 100 / u.limit);
            for (const auto& entry : *list) {
                out += "- ";
                for (char c : entry) {
                    out.push_back(c);
                    // Indents the following lines so that an entry of several lines stays under
                    // its own dash.
                    if (c == '\n') out += "  ";
                }
                out.push_back('\n');
            }
        } else {
            out += fmt::format("## {}\n(illisible : {})\n", title_of(target), list.error());
        }
        out.push_back('\n');
    }
    return out;
}

// The caller must hold the lock from `acquire`, taken before the list it passes was last compared
// or read.
std::expected<Usage, Error> write(const fs::path& dir, Target target, const std::vector<std::string>& list) {
    const std::string joined = join_entries(list);
    const std::size_t used = text::scalar_count(joined);
    const std::size_t limit = limit_of(target);
    // The limit itself is allowed: 2200 characters fit in the first file, 2201 do not.
    if (used > limit) {
        log::warn("mémoire : refus, plein", {{"used", used}, {"limit", limit}});
        return std::unexpected(Error::too_large(fmt::format(
            "plein : {}/{} caractères — supprime ou fusionne des entrées d'abord (memory_remove / memory_patch)", used, limit)));
    }

    const fs::path file = dir / file_name(target);
    fs::path tmp = file;
    // Turns MEMORY.md into MEMORY.md.tmp in the same folder, which gives each target its own
    // temporary.
    tmp.replace_extension("md.tmp");
    // Both writers hold the lock, so the one temporary name is never shared at once. A link
    // planted at its name is refused rather than followed.
    auto written = common::file::write_atomic_via(file, tmp, joined, {.mode = 0666, .mode_before_umask = true});
    // Names the path that failed: the final file for the rename, the temporary for any earlier
    // step.
    if (!written && written.error().step == common::file::Step::Rename)
        return std::unexpected(Error::io(fmt::format("rename {}: {}", home::quoted(file), common::errno_text(written.error().err))));
    if (!written)
        return std::unexpected(Error::io(fmt::format("write {}: {}", home::quoted(tmp), common::errno_text(written.error().err))));

    log::info("mémoire écrite", {{"file", file.string()}, {"used", used}});
    return Usage{used, limit, list.size()};
}

// All writers of one folder must get the same path, or they would lock different files. For
// /x/agents/ID this is /x/run/memory-ID.lock when /x/run is a folder and ID is a valid agent id;
// otherwise it is .memory.lock inside the folder itself.
fs::path lock_file(const fs::path& dir) {
    // A trailing slash leaves the path without a last name; stepping up once makes "agents/ID/"
    // and "agents/ID" the same folder.
    fs::path folder = dir.has_filename() ? dir : dir.parent_path();
    const std::string name = text::utf8_lossy(folder.filename().string());
    const fs::path parent = folder.parent_path();
    // The name becomes part of a file name in `run`: only an agent id qualifies.
    if (store::valid_agent_id(name) && parent.filename() == "agents") {
        const fs::path grandparent = parent.parent_path();
        // A relative "agents/ID" has nothing above "agents", so `run` is taken from the current
        // directory.
        const fs::path run = grandparent.empty() ? fs::path("run") : grandparent / "run";
        std::error_code ec;
        // The error code keeps a failed check from throwing; it then counts as no folder.
        if (fs::is_directory(run, ec)) return run / fmt::format("memory-{}.lock", name);
    }
    return folder / ".memory.lock";
}

// The lock lasts as long as the returned object keeps the descriptor open, so callers hold it in a
// local until their write is done. The lock file is left in place afterwards: with a deleted and
// recreated one, two processes could each lock a different file.
std::expected<Lock, LockError> acquire(const fs::path& dir, const LockWait& wait) {
    const fs::path path = lock_file(dir);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        const std::string err = common::errno_text(errno);
        log::error("mémoire : fichier verrou inaccessible", {{"lock", path.string()}, {"error", err}});
        return std::unexpected(fmt::format("verrou mémoire {} : {}", home::quoted(path), err));
    }
    // flock belongs to the open file, so it serialises this process's threads (each opens the
    // file anew) as well as the agent's MCP process. Nothing wakes a waiter when a flock is
    // released (a blocking flock only yields to a signal), hence short steps up to the limit.
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return Lock(std::move(fd));
        // A signal is not a sign that the lock is held: try again at once, without a sleep.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            const std::string err = common::errno_text(errno);
            log::error("mémoire : verrou impossible", {{"lock", path.string()}, {"error", err}});
            return std::unexpected(fmt::format("verrou mémoire {} : {}", home::quoted(path), err));
        }
        // Checked after an attempt, so even a limit of zero tries once. The last sleep can run
        // past the limit by up to one step.
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn("mémoire : verrou toujours pris — abandon",
                      {{"lock", path.string()}, {"wait_ms", static_cast<std::int64_t>(wait.limit.count())}});
            return std::unexpected(Busy{});
        }
        std::this_thread::sleep_for(wait.step);
    }
}

// The text is checked before the lock, so a refusal never waits. The read comes after it: an entry
// added by another process in the meantime is kept.
std::expected<Usage, Error> add(const fs::path& dir, Target target, std::string_view raw, const LockWait& wait) {
    auto entry = check_text(raw);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto lock = acquire(dir, wait);
    if (!lock) return std::unexpected(busy_or_failure(lock.error()));
    auto list = entries(dir, target);
    if (!list) return std::unexpected(std::move(list.error()));
    list->push_back(std::move(*entry));
    return write(dir, target, *list);
}

// Replaces one passage, which must occur once in exactly one entry. With entries "red car" and
// "red bus", "red" is refused as ambiguous while "car" is accepted.
std::expected<Usage, Error> patch(const fs::path& dir, Target target, std::string_view old_text,
                                  std::string_view new_text, const LockWait& wait) {
    if (old_text.empty()) return std::unexpected(Error::invalid("`old` vide"));
    auto lock = acquire(dir, wait);
    if (!lock) return std::unexpected(busy_or_failure(lock.error()));
    auto list = entries(dir, target);
    if (!list) return std::unexpected(std::move(list.error()));

    const auto found = containing(*list, old_text);
    if (found.empty()) return std::unexpected(Error::not_found(fmt::format("`{}` introuvable", old_text)));
    if (found.size() > 1)
        return std::unexpected(Error::invalid(fmt::format("`{}` apparaît dans plusieurs entrées — précise", old_text)));
    std::string& entry = (*list)[found.front()];
    if (occurrences(entry, old_text) != 1)
        return std::unexpected(Error::invalid(fmt::format("`{}` doit être unique dans l'entrée", old_text)));

    // Works on a copy, checked as a whole, because the new text can leave the entry blank or bring
    // in a separator line. An entry emptied this way is refused rather than deleted.
    std::string patched = entry;
    patched.replace(patched.find(old_text), old_text.size(), new_text);
    auto checked = check_text(patched);
    if (!checked) return std::unexpected(std::move(checked.error()));
    entry = std::move(*checked);
    return write(dir, target, *list);
}

// Takes the whole entry out, not just the matching text, hence the demand that only one entry
// matches.
std::expected<Usage, Error> remove(const fs::path& dir, Target target, std::string_view needle,
                                   const LockWait& wait) {
    auto lock = acquire(dir, wait);
    if (!lock) return std::unexpected(busy_or_failure(lock.error()));
    auto list = entries(dir, target);
    if (!list) return std::unexpected(std::move(list.error()));

    const auto found = containing(*list, needle);
    if (found.empty()) return std::unexpected(Error::not_found(fmt::format("aucune entrée ne contient `{}`", needle)));
    if (found.size() > 1)
        return std::unexpected(Error::invalid(fmt::format("plusieurs entrées contiennent `{}` — précise", needle)));
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(found.front()));
    return write(dir, target, *list);
}

// `base` is the content the caller started from. When given, the write goes ahead only if the file
// still holds the same entries; without it, the file is replaced whatever it holds. A blank `raw`
// yields no entries and empties the file.
std::expected<Usage, ReplaceError> replace_all_if(const fs::path& dir, Target target, std::string_view raw,
                                                  std::optional<std::string_view> base, const LockWait& wait) {
    // Content and size are judged before the lock: a refusal never waits.
    std::vector<std::string> wanted;
    for (const auto& piece : split_entries(raw)) {
        auto checked = check_text(piece);
        if (!checked) return std::unexpected(ReplaceError::refused(std::move(checked.error().text)));
        wanted.push_back(std::move(*checked));
    }
    const std::size_t used = count_chars(wanted);
    if (used > limit_of(target)) return std::unexpected(ReplaceError::refused(full_message(used, limit_of(target))));

    auto lock = acquire(dir, wait);
    if (!lock) {
        // A held lock is reported apart from a failed one, so the caller can offer to try again.
        if (std::holds_alternative<Busy>(lock.error())) return std::unexpected(ReplaceError::busy());
        return std::unexpected(ReplaceError::failed(std::get<std::string>(lock.error())));
    }
    if (base) {
        auto current = entries(dir, target);
        if (!current) return std::unexpected(ReplaceError::failed(std::move(current.error().text)));
        // Compares entries rather than raw bytes, so differences in line ends or surrounding
        // blanks do not count as a change.
        if (*current != split_entries(*base)) {
            log::warn("mémoire : écriture de l'app refusée, changée depuis sa lecture",
                      {{"target_file", std::string(file_name(target))}});
            // Carries the current content back, so the caller can show or merge it without another
            // read.
            return std::unexpected(ReplaceError::changed(join_entries(*current)));
        }
    }
    // Still under the lock, so nothing written by another lock holder can slip in between the
    // comparison and this write.
    auto written = write(dir, target, wanted);
    if (!written) return std::unexpected(ReplaceError::failed(std::move(written.error().text)));
    return *written;
}

} // namespace dudove::memory
