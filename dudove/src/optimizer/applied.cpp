/*
 * Keeps a JSON journal of operations with their inverses, and answers which of them can still be
 * undone. Each query or change loads the whole array through read, works on that copy, and a
 * change puts the whole array back through write. Entries stay in the order they were appended,
 * oldest first, which both the size cut and the newest-first listing depend on.
 */
#include "optimizer/applied.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"

namespace dudove::optimizer::applied {

namespace fs = std::filesystem;
namespace log = common::log;

namespace {

// Held by record, undo_target, recent and mark_undone for their whole body. The mutex is not
// recursive, and read and write run under it, so neither of those two may lock it itself.
std::mutex& journal_lock() {
    static std::mutex mu;
    return mu;
}

fs::path journal_path(const home::Home& home) { return home.root / "optimizer" / "applied.json"; }

// A missing, non-integer or too large "ms" gives 0, the epoch, so under a present-day clock such
// an entry counts as long expired.
std::int64_t ms_of(const Json& entry) {
    auto it = entry.is_object() ? entry.find("ms") : entry.end();
    if (!entry.is_object() || it == entry.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
}

// The last millisecond inside the week is KEEP_MS - 1: an age of 604,799,999 passes, 604,800,000
// does not. This is the same bound as the `< KEEP_MS` test in record.
bool within_week(const Json& entry, std::int64_t now_ms) { return now_ms - ms_of(entry) <= KEEP_MS - 1; }

// Not undone, under a week old, and with something to put back.
bool still_undoable(const Json& entry, std::int64_t now_ms) {
    if (!entry.is_object() || entry.value("undone", false) == true || !within_week(entry, now_ms)) return false;
    auto undo = entry.find("undo");
    return undo != entry.end() && !undo->is_null();
}

} // namespace

std::vector<Json> read(const home::Home& home) {
    const fs::path path = journal_path(home);
    auto bytes = common::file::read(path);
    if (!bytes) {
        // An absent file is the normal state before the first record, so it is not logged.
        if (bytes.error() != ENOENT)
            log::warn("[optimiseur] journal des applications non lu", {{"error", common::errno_text(bytes.error())}});
        return {};
    }
    auto parsed = common::json::parse(*bytes);
    if (parsed && parsed->is_array()) return std::vector<Json>(parsed->begin(), parsed->end());
    const std::string why = parsed ? std::string("pas un tableau JSON") : parsed.error();
    // The file is moved away because the next write puts a fresh journal at the same path; the
    // time in the new name keeps it apart from ones set aside earlier.
    const fs::path trash = home.trash_dir() / "optimizer";
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (!ec) fs::rename(path, trash / fmt::format("applied-{}.json", home::now_ms()), ec);
    if (ec)
        log::warn("[optimiseur] journal des applications illisible, et non déplacé", {{"error", why}, {"io", ec.message()}});
    else
        log::warn("[optimiseur] journal des applications illisible : mis de côté dans la corbeille, les annulations en "
                  "cours sont perdues",
                  {{"error", why}, {"bytes", bytes->size()}});
    return {};
}

std::expected<void, common::Error> write(const home::Home& home, const std::vector<Json>& entries) {
    std::error_code ec;
    fs::create_directories(journal_path(home).parent_path(), ec);
    if (ec) return std::unexpected(common::Error::io("dossier de l'optimiseur : " + ec.message()));
    auto written = home::write_private(journal_path(home), common::json::compact(Json(entries)));
    if (!written) return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

std::expected<std::string, common::Error> record(const home::Home& home, const Json& op, const Json& undo,
                                                 std::int64_t now_ms) {
    std::lock_guard lock(journal_lock());
    std::vector<Json> entries;
    // Expired entries are dropped here, at the next record, and not by the readers, which merely
    // skip them.
    for (auto& entry : read(home))
        if (now_ms - ms_of(entry) < KEEP_MS) entries.push_back(std::move(entry));
    std::string id = "a-" + common::uuid::hex(12);
    entries.push_back({{"id", id}, {"ms", now_ms}, {"op", op}, {"undo", undo}, {"undone", false}});
    // Cuts from the front, where the oldest are: with 201 entries the first one goes.
    if (entries.size() > MAX_ENTRIES) entries.erase(entries.begin(), entries.end() - MAX_ENTRIES);
    if (auto written = write(home, entries); !written) return std::unexpected(written.error());
    return id;
}

bool undo_target(const home::Home& home, const Json& op, std::string_view id, std::int64_t now_ms) {
    std::lock_guard lock(journal_lock());
    for (const auto& entry : read(home)) {
        if (!entry.is_object() || entry.value("id", "") != id || !still_undoable(entry, now_ms)) continue;
        // Both sides are normalised operations; objects compare by key, whatever order they were written in.
        if (entry.at("undo") == op) return true;
    }
    return false;
}

std::vector<Json> recent(const home::Home& home, std::int64_t now_ms) {
    std::lock_guard lock(journal_lock());
    std::vector<Json> out;
    for (auto& entry : read(home)) {
        if (!entry.is_object() || !within_week(entry, now_ms)) continue;
        // Set on the loaded copy alone; this field is not written to the journal.
        entry["undoable"] = still_undoable(entry, now_ms);
        out.push_back(std::move(entry));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::expected<void, common::Error> mark_undone(const home::Home& home, std::string_view id) {
    std::lock_guard lock(journal_lock());
    auto entries = read(home);
    // An id that matches nothing is no error: the entries are written back as they were.
    for (auto& entry : entries)
        if (entry.is_object() && entry.value("id", "") == id) entry["undone"] = true;
    return write(home, entries);
}

} // namespace dudove::optimizer::applied
