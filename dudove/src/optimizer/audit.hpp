#pragma once
// The optimizer's picture of one machine over the last N days (1 to 30): one section per agent
// (what it asked, said, ran and produced, what waits, its errors), the disk, the quota of every
// account its agents use, the teams. Computed on demand from bounded reads; stores nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/civil_time.hpp"
#include "common/json.hpp"
#include "index/index.hpp"
#include "store/record.hpp"

namespace dudove::runner {
struct Ctx;
}

namespace dudove::optimizer::audit {

using common::json::Json;

inline constexpr std::int64_t DAY_MS = 86'400'000;
inline constexpr std::uint64_t MAX_DAYS = 30;
inline constexpr std::uint64_t LOG_TAIL_BYTES = 33'554'432;
inline constexpr std::size_t MAX_APPROVALS = 20'000;
inline constexpr std::size_t MAX_SPOOL_ENTRIES = 5'000;
inline constexpr std::uintmax_t MAX_STATUS_BYTES = 262'144;

struct Tally {
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
};
// Agent id → site → deploy requests of the window.
using Deploys = std::map<std::string, std::map<std::string, Tally>, std::less<>>;

struct AgentInputs {
    std::int64_t since_ms = 0;
    std::int64_t now_ms = 0;
    const clock::Tz* zone = nullptr; // the owner's
    const std::vector<index::ApprovalRecord>* approvals = nullptr;
    const Deploys* deploys = nullptr;
    std::uint64_t approvals_pending = 0;
    std::optional<std::int64_t> question_ms;
};

Json agent_audit(const runner::Ctx& ctx, const store::AgentConfig& agent, const AgentInputs& in);
// Never fails: a source that cannot be read contributes nothing. `days` is brought into 1..30.
Json build(const runner::Ctx& ctx, std::uint64_t days, std::int64_t now_ms, const std::vector<Json>& questions);
std::string machine_name();

// The comparison key of a message: lower case, no digits, blanks collapsed, about 80 characters.
std::string normalized(std::string_view text);
// "browser_disconnected", "site_not_granted", "quota", "push_refused", or nothing.
std::optional<std::string> error_kind(std::string_view text);
// The share of texts that occur 3 times or more, to two decimals.
double duplicate_share(const std::vector<std::string>& texts);
// The upper middle.
std::optional<std::int64_t> median(std::vector<std::int64_t> values);
// "2025-03-07", the day of `ms` in that zone.
std::string day_key(std::int64_t ms, const clock::Tz& zone);

} // namespace dudove::optimizer::audit
