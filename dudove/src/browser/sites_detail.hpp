#pragma once
// What the manager's source files share and nobody else needs.
#include <string>
#include <string_view>

namespace dudove::browser::sites::detail {

inline std::string unavailable(std::string_view error) { return "navigateur indisponible : " + std::string(error); }

// The key of an agent's cool-down for a site in "refusals".
inline std::string refusal_key(std::string_view agent, std::string_view site) {
    return std::string(agent) + "|" + std::string(site);
}

inline constexpr std::string_view SITE_REQUEST_TOOL = "mcp__kestrune-agent__browser_request_site";

} // namespace dudove::browser::sites::detail
