#pragma once
// The agents view's machine commands: the registry listed with the owner's SSH host aliases, a
// machine added, and a machine removed once no bot is moving to or from it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::install::machine_commands {

namespace fs = std::filesystem;

// {"app_version", "machines", "ssh_aliases"}; the aliases of `user_home`/.ssh/config.
// Both fail as the registry does (link::machines::load, link::machines::add).
std::expected<nlohmann::json, common::Error> machines_list(const fs::path& registry, const std::optional<fs::path>& user_home);
std::expected<nlohmann::ordered_json, common::Error> machine_add(const fs::path& registry, std::string_view host,
                                                                 std::string_view label,
                                                                 const std::optional<std::string>& identity_file,
                                                                 std::int64_t now_ms);

} // namespace app::install::machine_commands
