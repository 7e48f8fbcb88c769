#pragma once
// The 30 tools announced by "tools/list": seven session tools, then the 23 agents tools. The
// descriptions are all the model is told about each tool, so their wording is behaviour.
#include <span>
#include <string_view>

#include "mcp/tool.hpp"

namespace app::mcp {

inline constexpr std::string_view AGENTS_TOOLS[] = {
    "agents_status",      "agents_vps_add",        "agents_vps_check",     "agents_agent_create",
    "agents_agent_update", "agents_skills_sync",   "agents_bot_move",      "agents_account_login",
    "agents_request_status", "agents_vps_install", "agents_update",        "agents_machine_remove",
    "agents_send",        "agents_messages",       "agents_agent_delete",  "agents_team_lead",
    "agents_team_create", "agents_team_link",      "agents_teams",         "agents_team_journal",
    "agents_team_undo",   "agents_pending",        "agents_decide"};

Json tools_definition();
Json agents_tools_definition();
Json agents_schema(const Json& properties, std::span<const std::string_view> required);

} // namespace app::mcp
