#pragma once
// The one ordered list of every tool the agent server can offer, before the profile and the
// agent's role narrow it.
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace dudove::mcp {

// The 59 entries, in their fixed order; built afresh at each call.
common::json::Json all_tools();
// Whether one of the entries has that exact name.
bool in_catalog(std::string_view name);
// The Chief's session and agent tools, in order.
std::vector<common::json::Json> chief_action_tools();
// The lead's tools, in order.
std::vector<common::json::Json> lead_tools();

} // namespace dudove::mcp
