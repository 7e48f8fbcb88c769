#pragma once
// Where this Mac's daemon keeps its home.
#include <filesystem>

namespace app::link {

// KESTRUNE_AGENTS_HOME when set and not empty, else ~/.kestrune-agents (/tmp/.kestrune-agents
// without a home folder). Nothing is created or checked.
std::filesystem::path agents_home();

} // namespace app::link
