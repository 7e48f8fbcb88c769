#pragma once
// Where this Mac's daemon keeps its files, as every part of the app that reads them sees it.
#include <filesystem>

namespace app::link {

// KESTRUNE_AGENTS_HOME when set and not empty; else ~/.kestrune-agents; without a home folder,
// /tmp/.kestrune-agents. Nothing is created or checked.
std::filesystem::path agents_home();

} // namespace app::link
