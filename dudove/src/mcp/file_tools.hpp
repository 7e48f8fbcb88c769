#pragma once
// telegram_send_file and set_avatar: a file of the agent's work folder handed to the daemon, which
// sends it, keeps it in the app's conversation or makes it the agent's picture.
#include <array>
#include <string_view>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/mcp.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

inline constexpr std::array<std::string_view, 2> FILE_TOOLS{"telegram_send_file", "set_avatar"};

// "telegram_send_file" or "set_avatar" for `agent`; a send under the task profile is marked as
// coming from a task, whatever the arguments say.
TextOutcome run_file_tool(const home::Home& home, std::string_view agent, Profile profile, std::string_view tool,
                          const common::json::Json& args);

} // namespace dudove::mcp
