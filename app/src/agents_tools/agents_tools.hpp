#pragma once
// The agents tools: what kestrune-mcp announces of each and what the app's control point answers.
// One table, so that a tool is announced exactly when it is served. Its descriptions are all the
// model is told about each tool, so their wording is behaviour.
#include <optional>
#include <string_view>
#include <vector>

namespace app::agents_tools {

enum class Tool {
    status,
    vps_add,
    vps_check,
    agent_create,
    agent_update,
    skills_sync,
    bot_move,
    account_login,
    request_status,
    vps_install,
    update,
    machine_remove,
    send,
    messages,
    agent_delete,
    team_lead,
    team_create,
    team_link,
    teams,
    team_journal,
    team_undo,
    pending,
    decide,
};

struct Prop {
    std::string_view name, type, description;
    std::optional<int> minimum{}, maximum{};
};

struct Entry {
    Tool tool;
    std::string_view name;
    bool owner_level; // acts in the owner's name
    std::string_view base;
    std::vector<Prop> props;
    std::vector<std::string_view> required;
};

// Every agents tool, in the order "tools/list" announces them.
const std::vector<Entry>& table();
// The tool of that name; none for a name outside the table.
std::optional<Tool> find(std::string_view name);

} // namespace app::agents_tools
