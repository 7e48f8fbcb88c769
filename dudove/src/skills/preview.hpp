#pragma once
// What the owner is shown before an agent writes a shared skill, and the exact grant an approval
// gives: the canonical SKILL.md the write would store and its fingerprint.
#include <expected>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::skills {

struct SharedPreview {
    std::string text;   // the approval text
    std::string target; // "skill:{name}"
    std::string state;  // "absent" when the skill does not exist yet, else "present"
    std::string base_sha;
    std::string sha; // of the canonical text after the write
};

// For "skill_write" (a whole "content") and "skill_patch" ("old", "new"), with or without the MCP
// server's prefix. A write that would be refused gives the owner's text of that refusal
// ("skill commun « … » — ⚠️ sera refusé : …"), and no grant.
std::expected<SharedPreview, common::Error> shared_preview(const home::Home& home, std::string_view tool,
                                                           const common::json::Json& input);

// The digest in groups of 8 characters joined by one space.
std::string sha_display(std::string_view hex);

} // namespace dudove::skills
