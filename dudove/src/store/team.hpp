#pragma once
// Teams: a lead agent ("sous-chef") and the members whose record's `team` names it. Membership
// lives only in the agents' records.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "store/store.hpp"

namespace dudove::team {

inline constexpr std::size_t MAX_MEMBERS = 30;

// The records whose `team` is exactly `lead`, in store order.
std::expected<std::vector<store::AgentConfig>, store::Error> members(const home::Home& home, std::string_view lead);

// Whether `agent` may join the team of `lead` (nothing when the lead's record could not be read).
std::expected<void, store::Error> check_link(const home::Home& home, const store::AgentConfig& agent,
                                             const std::optional<store::AgentConfig>& lead);

} // namespace dudove::team
