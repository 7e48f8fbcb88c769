#pragma once
// The Chief's thirteen tools: mail to other machines, what came back, the steps of the requests
// agents filed, retries, hosts for the Roduzad, and actions on the app's sessions and on agents.
// The Chief never acts itself: every call deposits something with its own daemon or reads what
// the daemon has collected, always in the name of the agent this server was started for.
#include <array>
#include <string_view>

#include "common/json.hpp"
#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

inline constexpr std::array<std::string_view, 13> CHIEF_TOOLS{
    "chief_send",         "chief_read",         "chief_inbox",      "chief_tasks",        "chief_retry",
    "atelier_host_add",   "vps_look",           "chief_sessions",   "chief_session_read", "chief_session_send",
    "chief_session_open", "chief_agent_edit",   "chief_agent_create"};

// One of the thirteen for `agent`, which must be the Chief ("outil réservé au chef" otherwise,
// nothing sent); `args` is the call's arguments, null when absent. Step dates are labelled in `tz`.
TextOutcome chief_tool(const home::Home& home, std::string_view agent, std::string_view tool,
                       const common::json::Json& args, const clock::Tz& tz);
// The same, dates in the machine's zone.
TextOutcome chief_tool(const home::Home& home, std::string_view agent, std::string_view tool,
                       const common::json::Json& args);

} // namespace dudove::mcp
