#pragma once
// What the server's "tools/list" and "tools/call" answer from: the agent's tool catalogue under its
// profile, and the calls on it. The catalogue is empty for now.
#include <string_view>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/mcp.hpp"

namespace dudove::mcp {

// The array of tool descriptions the agent sees under `profile`.
common::json::Json tool_list(const home::Home& home, std::string_view agent, Profile profile);

// The tool result for one call; a failure is a result flagged as an error, never a protocol error.
common::json::Json call_tool(const home::Home& home, std::string_view agent, Profile profile,
                             const common::json::Json& params);

// A failed call's result: its text as the only content.
common::json::Json tool_error(std::string_view text);

} // namespace dudove::mcp
