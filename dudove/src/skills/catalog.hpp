#pragma once
// The shared skill library as prompts list it.
#include <string>

#include "base/home.hpp"

namespace dudove::skills {

inline constexpr std::string_view NO_SKILL = "(aucun skill pour l'instant)";

// One line "- {name} : {description}" per conforming skill, or NO_SKILL. The library itself is
// not kept by this daemon yet, so there is none to list.
std::string catalog(const home::Home& home);

} // namespace dudove::skills
