#pragma once
// task_create, task_list and task_delete: the agent's own scheduled tasks. The list is read from
// the agent's task file; a creation or a deletion goes through the daemon, which holds the owner's
// grant and the archive.
#include <array>
#include <string_view>

#include "common/json.hpp"
#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

inline constexpr std::array<std::string_view, 3> TASK_TOOLS{"task_create", "task_list", "task_delete"};

// One of the three for `agent`, who is always the author named to the daemon; cadences are
// labelled in `tz`.
TextOutcome task_tool(const home::Home& home, std::string_view agent, std::string_view tool,
                      const common::json::Json& args, const clock::Tz& tz);

} // namespace dudove::mcp
