#pragma once
// Which agents use which shared skills, kept in skill-usage.json, and since when that is tracked.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "home.hpp"

namespace dudove::skill_usage {

// Serialises every read-modify-write of skill-usage.json in this process.
extern std::mutex LOCK;

struct State {
    std::int64_t tracked_since = 0;
    std::map<std::string, std::set<std::string>> skills; // skill → agent ids

    bool operator==(const State&) const = default;
};

// The state; nothing when the file does not exist; a message when it cannot be read or parsed.
std::expected<std::optional<State>, std::string> load(const home::Home& home);
std::expected<void, std::string> save(const home::Home& home, const State& state);

// Since when skill use is tracked; the first call on a home starts tracking now.
std::expected<std::int64_t, std::string> tracked_since(const home::Home& home);

} // namespace dudove::skill_usage
