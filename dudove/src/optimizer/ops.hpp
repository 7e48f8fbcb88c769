#pragma once
// The closed catalogue of the optimizer's operations and its one gatekeeper: an operation is
// checked against what one machine knows and comes back normalised (its keys sorted, its text
// trimmed, its cadence canonical), or refused with a French reason.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::optimizer::ops {

using common::json::Json;

inline constexpr std::size_t MAX_TEXT = 1500;
inline constexpr std::uint64_t MIN_GAP_S = 300;

// The only tool permissions an operation may grant or withdraw, in order.
const std::array<std::string, 4>& free_patterns();
// The models strict validation accepts, in the order the analysis prompt lists them.
const std::array<std::string, 4>& models();

struct AgentInfo {
    std::set<std::string, std::less<>> tasks;
    bool lead = false;
};

// What one machine knows, for validation.
struct World {
    std::map<std::string, AgentInfo, std::less<>> agents;

    // From one machine's audit: at most its first 500 agents. Never fails.
    static World from_audit(const Json& audit);
    // The live machine: every agent but the Chief and the Roduzad, with its task ids.
    static std::expected<World, common::Error> from_home(const home::Home& home);
};

// The normalised operation, or the reason of its refusal (invalid). `strict` for a new operation,
// clear for one that undoes a journaled one.
std::expected<Json, common::Error> validate(const Json& op, const World& world, bool strict, std::int64_t now_ms);
std::expected<void, common::Error> only_keys(const Json& op, std::span<const std::string_view> keys);
std::expected<std::string, common::Error> message_text(const Json& value);
std::expected<Json, common::Error> cadence(const Json& value, bool strict, std::int64_t now_ms);
// The higher of the stated risk ("none" < "low" < "medium"; any other word "medium") and the
// least risk the operation's kind carries.
std::string floor_risk(std::string_view stated, const Json& op);

} // namespace dudove::optimizer::ops
