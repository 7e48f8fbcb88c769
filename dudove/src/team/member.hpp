#pragma once
// A lead's member named by a lead's tool: by its id, or by its exact name when no id matches.
#include <expected>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "store/record.hpp"

namespace dudove::team {

// The member of `lead` whose id is `query`, else the one whose name is exactly `query` (case and
// accents count). conflict when several share that name, forbidden when none is in the team, io
// when the store cannot be listed.
std::expected<store::AgentConfig, common::Error> member(const home::Home& home, std::string_view lead,
                                                        std::string_view query);
// The member of `lead` whose id is exactly `id`; a member's name never matches. forbidden when none
// is in the team, io when the store cannot be listed.
std::expected<store::AgentConfig, common::Error> member_by_id(const home::Home& home, std::string_view lead,
                                                              std::string_view id);

} // namespace dudove::team
