#pragma once
// The shared skill library as prompts list it.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "base/home.hpp"

namespace dudove::skills {

inline constexpr std::string_view NO_SKILL = "(aucun skill pour l'instant)";

// One line "- {name} : {description}" per conforming skill, or NO_SKILL. The library itself is
// not kept by this daemon yet, so there is none to list.
std::string catalog(const home::Home& home);

// What the owner is shown before a shared skill is written, and the grant that allows it.
struct SharedPreview {
    std::string text;
    std::string target; // "skill:{name}"
    std::string state;  // "absent" when the skill does not exist yet
    std::string base_sha;
    std::string sha;
};

// The write refused with its reason: the library is not kept by this daemon yet.
std::expected<SharedPreview, std::string> shared_preview(const home::Home& home, std::string_view tool,
                                                         const common::json::Json& input);

} // namespace dudove::skills
