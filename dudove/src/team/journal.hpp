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
    bool operator==(const Entry&) const = default;
};

// 12 lower-case hexadecimal characters.
std::string new_id();

// A missing file is an empty journal; "journal de {} illisible : {}" otherwise. The caller holds
// LOCK when it means to write back.
std::expected<std::vector<Entry>, Error> load(const home::Home& home, std::string_view lead);
std::expected<void, Error> save(const home::Home& home, std::string_view lead, const std::vector<Entry>& entries);
// Appends, then trims to MAX_ENTRIES, never dropping the oldest live entry of a setting: it holds
// the value the member had before its lead first touched it.
void push(std::vector<Entry>& entries, Entry entry);

// Whether the journal can be written; the load error otherwise.
std::expected<void, Error> check_readable(const home::Home& home, std::string_view lead);
// Records `entry` under a fresh id, which it returns.
std::expected<std::string, Error> record(const home::Home& home, std::string_view lead, Entry entry);

// The agent's MEMORY.md entries joined by "\n§\n".
std::expected<std::string, Error> memory_text(const home::Home& home, std::string_view agent);

} // namespace dudove::team::journal
