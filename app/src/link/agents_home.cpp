#include "link/agents_home.hpp"

#include <cstdlib>

#include "base/storage.hpp"

namespace app::link {

std::filesystem::path agents_home() {
    if (const char* set = std::getenv("KESTRUNE_AGENTS_HOME"); set && *set) return set;
    return storage::home_dir().value_or("/tmp") / ".kestrune-agents";
}

} // namespace app::link
