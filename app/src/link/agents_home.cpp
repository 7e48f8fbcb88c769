#include "link/agents_home.hpp"

#include <cstdlib>

#include "base/storage.hpp"

namespace app::link {

std::filesystem::path agents_home() {
    if (const char* set = std::getenv("KESTRUNE_AGENTS_HOME"); set && *set) return set;
    if (auto home = storage::home_dir()) return *home / ".kestrune-agents";
    return "/tmp/.kestrune-agents";
}

} // namespace app::link
