/*
 * Keeps a JSON file that maps session ids to the window last learned for each. remember loads it,
 * sets one entry, evicts the oldest above MAX_ENTRIES and writes the whole file back, all under
 * rmw; recall reads the file afresh on each call and takes no lock. load tells an absent document,
 * which is an empty memo, from one it refuses, which remember has set aside before it writes a new
 * one.
 */
#include "chat/window_memo.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/storage.hpp"

namespace app::window_memo {

namespace {

// at_ms decides which entries are evicted first; model is stored, but recall returns the window
// alone.
struct Entry {
    std::optional<std::string> model;
    std::uint64_t window = 0;
    std::int64_t at_ms = 0;
};
using Memo = std::map<std::string, Entry, std::less<>>;

// Trackers of different terminals remember at the same moment: one read-change-write at a time,
// so that no learned window is lost between a read and a rename.
std::mutex rmw;

// All or nothing: a single entry of the wrong shape refuses the whole document, so remember does
// not write back a memo that silently lost part of its entries.
std::optional<Memo> load(const std::filesystem::path& file) {
    auto doc = storage::read_json(file);
    if (!doc) return std::nullopt;
    Memo memo;
    if (!*doc) return memo;
    const auto& root = **doc;
    if (!root.is_object()) return std::nullopt;
    for (const auto& [id, v] : root.items()) {
        if (!v.is_object()) return std::nullopt;
        Entry e;
        auto w = v.find("window"), at = v.find("at_ms"), m = v.find("model");
        // A window must be a non-negative integer as written: 200000 passes, -1 and 2e5 do not.
        if (w == v.end() || !w->is_number_unsigned()) return std::nullopt;
        if (at == v.end() || !at->is_number_integer()) return std::nullopt;
        // is_number_integer also accepts unsigned values, and one above INT64_MAX would not fit
        // at_ms; turned negative, it would make the entry look like the oldest.
        if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        e.window = w->get<std::uint64_t>();
        e.at_ms = at->get<std::int64_t>();
        if (m != v.end() && !m->is_null()) {
            if (!m->is_string()) return std::nullopt;
            e.model = m->get<std::string>();
        }
        memo.emplace(id, std::move(e));
    }
    return memo;
}

} // namespace

std::optional<std::filesystem::path> path() {
    auto root = storage::kestrune_dir();
    if (!root) return std::nullopt;
    return *root / "context-windows.json";
}

// No value can mean no data root, a refused file or an unknown id. A refused file is left in place
// here.
std::optional<std::uint64_t> recall(std::string_view session_id) {
    auto file = path();
    if (!file) return std::nullopt;
    auto memo = load(*file);
    if (!memo) return std::nullopt;
    // The transparent comparator of Memo allows a lookup by string_view without building a string.
    auto it = memo->find(session_id);
    if (it == memo->end()) return std::nullopt;
    return it->second.window;
}

void remember(std::string_view session_id, std::optional<std::string_view> model, std::uint64_t window, std::int64_t at_ms) {
    auto file = path();
    if (!file) return;
    std::lock_guard lock(rmw);
    auto loaded = load(*file);
    // What did not read is kept aside, not written over.
    if (!loaded) (void)storage::set_aside_invalid(*file, "not a memo of context windows");
    // After a refused file the memo starts empty and will hold just the entry set below.
    Memo memo = std::move(loaded).value_or(Memo{});
    memo[std::string(session_id)] = Entry{model ? std::optional<std::string>(std::string(*model)) : std::nullopt, window, at_ms};
    // With 257 entries one is dropped, the one with the smallest at_ms; equal times fall back to
    // the order of the ids. The entry just set takes part too, so it goes itself if its time is
    // the oldest.
    if (memo.size() > MAX_ENTRIES) {
        std::vector<std::pair<std::int64_t, std::string>> by_age;
        for (const auto& [id, e] : memo) by_age.emplace_back(e.at_ms, id);
        std::sort(by_age.begin(), by_age.end());
        const std::size_t drop = memo.size() - MAX_ENTRIES;
        for (std::size_t i = 0; i < drop; ++i) memo.erase(by_age[i].second);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [id, e] : memo) {
        nlohmann::ordered_json entry;
        entry["model"] = e.model ? nlohmann::ordered_json(*e.model) : nlohmann::ordered_json(nullptr);
        entry["window"] = e.window;
        entry["at_ms"] = e.at_ms;
        doc[id] = std::move(entry);
    }
    if (auto written = storage::write_json(*file, doc); !written)
        log::warn("kestrune::state", "context-window memo write failed",
                  {{"session_id", session_id}, {"window", window}, {"error", written.error().text}});
}

} // namespace app::window_memo
