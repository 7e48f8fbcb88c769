#pragma once
// Skill sharing with the Codex and Grok programs: once per launch, one link per enabled personal
// or plugin skill in ~/.agents/skills, pointing at the skill's folder. A manifest there lists the
// links the app made; every other entry belongs to the user and is never touched.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace app::automation::skills_share {

inline constexpr std::string_view MANIFEST = ".kestrune-managed.json";

struct ShareReport {
    std::size_t linked = 0, kept = 0, removed = 0;
    std::vector<std::string> foreign;
};

// Letters, digits, "-", "." and "_" kept, anything else "-"; none for "", "." and "..".
std::optional<std::string> link_name(std::string_view text);

// One pass under `home`; the first failure ends it with the system's text, and no manifest is written.
std::expected<ShareReport, common::Error> share(const std::filesystem::path& home);
// The pass of the launch: its outcome only logged.
void share_now();

} // namespace app::automation::skills_share
