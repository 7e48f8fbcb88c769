#pragma once
// Every launch of an agent's `claude` first makes sure its workspace is a real folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/home.hpp"

namespace dudove::runner {

// Creates a missing workspace, refuses a link, and moves a ".claude" that is not a real folder
// to the trash.
std::expected<void, std::string> guard_workspace(const home::Home& home, std::string_view agent,
                                                 const std::filesystem::path& workspace);

} // namespace dudove::runner
