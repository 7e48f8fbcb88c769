#pragma once
// The one ordered list of every tool the agent server can offer, before the profile and the
// agent's role narrow it.
#include <functional>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace dudove::mcp {

// The 59 entries, in their fixed order; built afresh at each call.
common::json::Json all_tools();
// The entries whose name `keep` accepts, in the same order; the others are never built.
common::json::Json tools_where(const std::function<bool(std::string_view)>& keep);
// The Chief's session and agent tools, in order.
std::vector<common::json::Json> chief_action_tools();
// The lead's tools, in order.
std::vector<common::json::Json> lead_tools();

} // namespace dudove::mcp
