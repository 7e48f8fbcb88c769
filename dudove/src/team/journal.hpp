#pragma once
// A lead's journal, journal.json in its team folder: every change made to a member through the
// lead, oldest first, so the owner sees who changed what and from which value.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::team::journal {

using common::Error;

// Serialises the journal writes of every team.
inline std::mutex LOCK;

inline constexpr std::size_t MAX_ENTRIES = 200;

struct Entry {
    std::string id;
    std::int64_t ms = 0;
    std::string agent;
    std::string agent_name;
    std::string champ;
    std::optional<std::string> skill;
    std::optional<std::string> before;
    std::string after;
    std::string via;
    std::optional<std::int64_t> undone_ms;
    std::optional<std::string> by;
    // Recorded before its change was made, not yet known to be made: a kill may stand between.
    bool pending = false;
    bool operator==(const Entry&) const = default;
};

// The entry in its stored form: `skill`, `before` and `undone_ms` always, `by` and `pending` only
// when set.
common::json::Ordered entry_json(const Entry& e);

// 12 lower-case hexadecimal characters.
std::string new_id();

// A missing file is an empty journal; "journal de {} illisible : {}" otherwise. The caller holds
// LOCK when it means to write back.
std::expected<std::vector<Entry>, Error> load(const home::Home& home, std::string_view lead);
std::expected<void, Error> save(const home::Home& home, std::string_view lead, const std::vector<Entry>& entries);
// Appends, stamped no earlier than the entry before it (the journal's times never go back while its
// order is the order of the changes), then trims to MAX_ENTRIES, never dropping the oldest live
// entry of a setting: it holds the value the member had before its lead first touched it.
void push(std::vector<Entry>& entries, Entry entry);

// Whether the journal can be written; the load error otherwise.
std::expected<void, Error> check_readable(const home::Home& home, std::string_view lead);
// Records `entry` under a fresh id, which it returns.
std::expected<std::string, Error> record(const home::Home& home, std::string_view lead, Entry entry);

// Takes back the entry of a change that was then not made; failures are only logged.
void withdraw(const home::Home& home, std::string_view lead, std::string_view id);
// Puts the values a change really had in its entry, recorded before the change was made; the
// entry is then no longer pending.
std::expected<void, Error> amend(const home::Home& home, std::string_view lead, std::string_view id,
                                 std::optional<std::string> before, std::string after);
// The change of a pending entry was made; failures are only logged (the start settles it then).
void settle(const home::Home& home, std::string_view lead, std::string_view id);
// At the start, for every lead: a pending entry whose member holds its `after` is settled, any
// other is withdrawn (the kill came before its change); the number of entries decided.
std::size_t settle_pending(const home::Home& home);

// Newest first.
std::expected<std::vector<Entry>, Error> list(const home::Home& home, std::string_view lead);

// Puts the member's setting back to the entry's `before`, only while it still holds its `after`,
// and journals the undo; the undone entry. `by` "session" when an app session decided it.
std::expected<Entry, Error> undo(const home::Home& home, std::string_view lead, std::string_view id,
                                 std::int64_t now_ms, const std::optional<std::string>& by);

// Notes who decided on the newest entry with this id, or the creation of the agent with this id;
// failures are only logged.
void mark_by(const home::Home& home, std::string_view lead, std::string_view key, std::string_view by);

// The agent's MEMORY.md entries joined by "\n§\n".
std::expected<std::string, Error> memory_text(const home::Home& home, std::string_view agent);

// conflict "changé depuis : rien n'est annulé".
Error changed();

// One day's count of a lead's capped actions, compact in its own file.
struct FreeCount {
    std::string day; // YYYY-MM-DD in the owner's zone; compared as text
    std::uint32_t count = 0;
    bool operator==(const FreeCount&) const = default;
};

struct Counter {
    std::string_view file;
    std::string_view tmp;
    std::string_view what; // for log lines
};
inline constexpr Counter FREE_EDITS{"free-edits.json", "free-edits.json.tmp", "écriture libre"};
inline constexpr Counter LEAD_ACCEPTS{"lead-accepts.json", "lead-accepts.json.tmp", "accord de permission"};
inline constexpr std::uint32_t FREE_EDITS_CAP = 20;
inline constexpr std::uint32_t LEAD_ACCEPTS_CAP = 50;
inline constexpr std::string_view FREE_EDITS_REFUSAL =
    "plafond atteint : 20 modifications libres de ton équipe aujourd'hui. Réessaie demain, ou demande au propriétaire.";
inline constexpr std::string_view LEAD_ACCEPTS_REFUSAL =
    "plafond atteint : 50 accords de permission aujourd'hui. Laisse la demande au propriétaire, ou refuse-la.";

// A missing file is day "" and count 0.
std::expected<FreeCount, Error> load_count(const home::Home& home, std::string_view lead, const Counter& counter);
std::expected<void, Error> save_count(const home::Home& home, std::string_view lead, const Counter& counter,
                                      const FreeCount& record);
// One unit of the day: the new count; too_many with `refusal` at the cap, io when the counter
// cannot be read (nothing is written then). A day earlier than the stored one counts on it.
std::expected<std::uint32_t, Error> take_counted(const home::Home& home, std::string_view lead, std::string_view day,
                                                 const Counter& counter, std::uint32_t cap, std::string_view refusal);
// Returns a unit taken the same day for an action not done; failures are only logged.
void give_back(const home::Home& home, std::string_view lead, std::string_view day, const Counter& counter);

} // namespace dudove::team::journal
