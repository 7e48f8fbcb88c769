#pragma once
// The MCP configuration handed to `claude` with "--mcp-config": it starts this executable as the
// agent's tool server. Every caller that starts claude needs it, the tool server itself does not.
#include <filesystem>
#include <string_view>

#include "base/home.hpp"
#include "common/json.hpp"

namespace dudove::claude_cli {

// The name the tool server gives on "initialize" and under which claude finds it.
inline constexpr std::string_view MCP_SERVER_NAME = "kestrune-agent";

// The review and task profiles narrow the server's tools.
enum class McpProfile { Full, Review, Task };

// The configuration under which `claude` starts `exe` as the agent's tool server, on the same home.
common::json::Json mcp_config_json(const std::filesystem::path& exe, std::string_view agent, const home::Home& home);
// The same for a profile.
common::json::Json mcp_config_json_for(const std::filesystem::path& exe, std::string_view agent,
                                       const home::Home& home, McpProfile profile);

} // namespace dudove::claude_cli
