#pragma once
// What the server's "tools/list" and "tools/call" answer from: the agent's tool catalogue under its
// profile and role, and the calls on it.
#include <string_view>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/mcp.hpp"

namespace dudove::mcp {

// Whether a server under `profile` may list and call `tool`; the review profile keeps only the
// memory and skill tools.
bool allows(Profile profile, std::string_view tool);

// The array of tool descriptions the agent sees under `profile`, its role and settings read afresh;
// an unreadable record only shortens the list.
common::json::Json tool_list(const home::Home& home, std::string_view agent, Profile profile);

// The tool result for one call; a failure is a result flagged as an error, never a protocol error.
common::json::Json call_tool(const home::Home& home, std::string_view agent, Profile profile,
                             const common::json::Json& params);

// A failed call's result: its text as the only content.
common::json::Json tool_error(std::string_view text);

} // namespace dudove::mcp
