#pragma once
// The tools that write the skill library shared by every agent of the machine, through the daemon.
#include <array>
#include <string_view>

#include "base/civil_time.hpp"
#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

inline constexpr std::array<std::string_view, 2> SKILL_TOOLS{"skill_write", "skill_patch"};

// "skill_write" or "skill_patch" for `agent`, who is always the author named to the daemon:
// "skill {name} : {action} ({bytes} octets)", or the failure for the agent.
TextOutcome run_skill_tool(const home::Home& home, std::string_view agent, std::string_view tool,
                           const common::json::Json& args);

// skills_sync_request: asks the owner's app for a sync of the library; the answer names the last
// sync done, as a date in `tz`, or "jamais".
TextOutcome skills_sync_request(const home::Home& home, std::string_view agent, const common::json::Json& args,
                                const clock::Tz& tz);

} // namespace dudove::mcp
