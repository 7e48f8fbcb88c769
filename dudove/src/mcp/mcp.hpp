#pragma once
// The per-agent MCP tool server that an agent's `claude` starts as `kestrune-dudove mcp`: JSON-RPC
// requests one per line on standard input, one reply line per request on standard output.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "claude/mcp_config.hpp"

namespace dudove::mcp {

using Profile = claude_cli::McpProfile;

// "full", "review" or "task", exactly.
std::optional<Profile> parse_profile(std::string_view text);

// Succeeds when the agent's record can be read; otherwise the store's error text.
std::expected<void, std::string> validate_agent(const home::Home& home, std::string_view id);

// The longest request line read (16 MiB); a longer one is dropped unread and answered with a
// parse error, and the lines after it are served.
inline constexpr std::size_t LINE_MAX_BYTES = 16 * 1024 * 1024;

// Serves until standard input ends, a line is not UTF-8, or a read or write fails; then returns.
void serve_stdio(const home::Home& home, std::string_view agent, Profile profile);
// The same over given descriptors.
void serve_fds(const home::Home& home, std::string_view agent, Profile profile, int in, int out);

// The reply line to one request line (without its line feed), or nothing when the line is a
// notification or not an object.
std::optional<std::string> handle_line_with(const home::Home& home, std::string_view agent, Profile profile,
                                            std::string_view line);

} // namespace dudove::mcp
