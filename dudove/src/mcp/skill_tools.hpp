#pragma once
// The tools that write the skill library shared by every agent of the machine, through the daemon.
#include <array>
#include <string_view>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

inline constexpr std::array<std::string_view, 2> SKILL_TOOLS{"skill_write", "skill_patch"};

// "skill_write" or "skill_patch" for `agent`, who is always the author named to the daemon:
// "skill {name} : {action} ({bytes} octets)", or the failure for the agent.
TextOutcome run_skill_tool(const home::Home& home, std::string_view agent, std::string_view tool,
                           const common::json::Json& args);

} // namespace dudove::mcp
