#pragma once
// The agent's browser tools: the tool server only checks the agent's switch and hands every call to
// the daemon, which owns the sites, the gate and the browser.
#include <expected>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/json.hpp"

namespace dudove::mcp {

// Every browser tool but the site request: the finished tool result, success or tool error.
common::json::Json browser_act_via_api(const home::Home& home, std::string_view agent, std::string_view tool,
                                       const common::json::Json& args);
// The site request: "site {} : {}" or the refusal.
std::expected<std::string, std::string> browser_request_via_api(const home::Home& home, std::string_view agent,
                                                                const common::json::Json& args);

} // namespace dudove::mcp
