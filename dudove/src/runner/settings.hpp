#pragma once
// The Claude Code settings file of one launch of an agent: the sandbox and the permission rules
// that keep secrets and other transcripts out of reach.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "base/home.hpp"
#include "store/record.hpp"

namespace dudove::runner {

// The settings object for the agent's record, workspace and network hosts.
common::json::Json settings_json(const home::Home& home, const store::AgentConfig& agent,
                                 const std::filesystem::path& workspace, const std::vector<std::string>& hosts);
// Reads the record and writes the settings privately and atomically to `path`.
std::expected<void, std::string> write_settings(const home::Home& home, std::string_view agent,
                                                const std::filesystem::path& workspace,
                                                const std::vector<std::string>& hosts,
                                                const std::filesystem::path& path);

} // namespace dudove::runner
