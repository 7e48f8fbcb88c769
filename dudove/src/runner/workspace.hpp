#pragma once
// Every launch of an agent's `claude` first makes sure its workspace is a real folder, and gives it
// a temporary folder of its own.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/process.hpp"

namespace dudove::runner {

// Refuses a missing workspace or a link, and moves a ".claude" holding anything the daemon did not
// put there to the trash in one piece, then makes it again with the skills link alone.
std::expected<void, common::Error> guard_workspace(const home::Home& home, std::string_view agent,
                                                   const std::filesystem::path& workspace);

// The temporary folder of the agent's claude processes, inside the agent's folder where the
// sandbox hides it from the other agents.
std::filesystem::path tmp_dir(const home::Home& home, std::string_view agent);
// Empties a deleted agent's temporary folder, in its trashed folder; a failure is only logged.
void drop_tmp(std::string_view agent, const std::filesystem::path& trashed);

// Gives the agent's claude its own temporary folder (`tmp_dir`, mode 0700, made when
// missing): claude keeps its temporary files there, background command output included, and so
// do the commands it runs, instead of in a /tmp that every agent shares. Refuses a link or a file
// in its place.
// The agent's commits carry its own name, the one its clones are given: the owner's git
// configuration lies in the home its sandbox hides.
void use_agent_identity(std::string_view display_name, common::process::Spec& command);

std::expected<void, common::Error> use_own_tmp(const home::Home& home, std::string_view agent,
                                               common::process::Spec& command);

} // namespace dudove::runner
