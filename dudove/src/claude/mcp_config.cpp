/*
 * Builds the JSON that tells claude how to start this executable as a tool server: command,
 * arguments and the home folder, passed through the environment. mcp_config_json gives the full
 * form; mcp_config_json_for starts from it and changes only the arguments for a narrower profile.
 */
#include "claude/mcp_config.hpp"

#include <string>

#include "common/text.hpp"

namespace dudove::claude_cli {

using common::json::Json;

namespace {

// Invalid bytes become U+FFFD: a path need not be text, the configuration must be.
std::string path_text(const std::filesystem::path& path) { return common::text::utf8_lossy(path.native()); }

} // namespace

Json mcp_config_json(const std::filesystem::path& exe, std::string_view agent, const home::Home& home) {
    Json server = {{"args", Json::array({"mcp", "--agent", std::string(agent)})},
                   {"command", path_text(exe)},
                   {"env", Json{{"KESTRUNE_AGENTS_HOME", path_text(home.root)}}}};
    return Json{{"mcpServers", Json{{MCP_SERVER_NAME, std::move(server)}}}};
}

Json mcp_config_json_for(const std::filesystem::path& exe, std::string_view agent, const home::Home& home,
                         McpProfile profile) {
    Json config = mcp_config_json(exe, agent, home);
    if (profile == McpProfile::Full) return config;
    // The whole array is replaced, so an argument added to the full form must be added here too.
    config["mcpServers"][std::string(MCP_SERVER_NAME)]["args"] = Json::array(
        {"mcp", "--agent", std::string(agent), "--profile", profile == McpProfile::Review ? "review" : "task"});
    return config;
}

} // namespace dudove::claude_cli
