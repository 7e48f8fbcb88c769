#pragma once
// memory_add, memory_patch and memory_remove: the only tools that change files themselves, through
// the memory module's lock, which they share with the daemon and the agent's other servers.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "store/memory.hpp"

namespace dudove::mcp {

// The change named by `tool` on the agent's folder; "memory_remove" for any other name.
std::expected<memory::Usage, std::string> run_memory_tool(const std::filesystem::path& agent_dir,
                                                          std::string_view tool, const common::json::Json& args);

} // namespace dudove::mcp
