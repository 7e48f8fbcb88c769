#pragma once
// Every launch of an agent's `claude` first makes sure its workspace is a real folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/home.hpp"

namespace dudove::runner {

// Refuses a missing workspace or a link, and moves a ".claude" holding anything the daemon did not
// put there to the trash in one piece, then makes it again with the skills link alone.
std::expected<void, std::string> guard_workspace(const home::Home& home, std::string_view agent,
                                                 const std::filesystem::path& workspace);

} // namespace dudove::runner
