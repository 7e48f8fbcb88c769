#pragma once
// The 30 tools announced by "tools/list": seven session tools, then the 23 agents tools of
// agents_tools/agents_tools.hpp. The descriptions are all the model is told about each tool, so
// their wording is behaviour.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mcp/tool.hpp"

namespace app::mcp {

enum class SessionTool {
    list_sessions,
    read_session_dashboard,
    read_session_transcript,
    read_session_notes,
    run_subtask,
    report,
    notify_user,
};

struct SessionEntry {
    SessionTool tool;
    std::string_view name;
    std::string description;
    Json input;
};

// Every session tool, in the order "tools/list" announces them.
const std::vector<SessionEntry>& session_table();
// The session tool of that name; none for a name outside the table.
std::optional<SessionTool> find_session_tool(std::string_view name);

Json tools_definition();
Json agents_tools_definition();
Json agents_schema(const Json& properties, std::span<const std::string_view> required);

} // namespace app::mcp
