#pragma once
// Whether a tool use an agent's claude asks permission for runs at once (Free) or waits for the
// owner (Sensitive). The verdict carries no reason: each Sensitive verdict writes its reason to
// the daemon log, and the owner's card is built separately.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "policy/protected.hpp"

namespace dudove::permissions {

enum class Class : std::uint8_t { Free, Sensitive };

std::string_view class_name(Class c); // "Free" or "Sensitive"

// Tools of the daemon's own MCP server for agents.
inline constexpr std::string_view own_tool_prefix = "mcp__kestrune-agent__";

// The strict classifier: protected paths, hard shell units, then the agent's patterns.
Class classify_with(const Guard& guard, std::string_view tool, const nlohmann::json& input,
                    const std::filesystem::path& workspace, std::span<const std::string> free_patterns,
                    std::span<const std::string> sensitive_patterns);

// Shell commands while the sandbox confines them: only patterns, recursive deletions reaching
// outside the workspace (or wiping it) and risky pushes ask the owner. Other tools: classify_with.
Class classify_confined(const Guard& guard, std::string_view tool, const nlohmann::json& input,
                        const std::filesystem::path& workspace, std::span<const std::string> free_patterns,
                        std::span<const std::string> sensitive_patterns);

bool known_tool(std::string_view tool);

// The host a sandbox network permission request asks for, when it may be granted durably.
std::optional<std::string> network_host(std::string_view tool, const nlohmann::json& input);

// A browser action is free only under an "always" rule recorded for exactly its rule key.
Class classify_browser(std::string_view tool, std::string_view key, std::span<const std::string> free_patterns);

} // namespace dudove::permissions
