#pragma once
// The app's own texts in Claude Code's instruction files: the brief block in ~/.claude/CLAUDE.md,
// the skill file ~/.claude/skills/kestrune-agent/SKILL.md and the dashboard block in each
// project's CLAUDE.md. The user's own text in those files is never changed, and a file is written
// only when its content would change.
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace app::claude_md {

extern const std::string_view BRIEF;
extern const std::string_view DASHBOARD;
extern const std::string_view SKILL;

inline constexpr std::string_view BRIEF_BEGIN = "<!-- KESTRUNE_AGENT_BRIEF_BEGIN -->";
inline constexpr std::string_view BRIEF_END = "<!-- KESTRUNE_AGENT_BRIEF_END -->";
inline constexpr std::string_view DASHBOARD_BEGIN = "<!-- KESTRUNE_DASHBOARD_BEGIN -->";
inline constexpr std::string_view DASHBOARD_END = "<!-- KESTRUNE_DASHBOARD_END -->";
inline constexpr std::string_view SKILL_MARK = "managed-by: kestrune-agent";

// True when the file was written, false when it was left as it was.
std::expected<bool, common::Error> ensure_global_brief();
std::expected<bool, common::Error> ensure_global_skill();
std::expected<bool, common::Error> inject_into_project(const std::filesystem::path& project);

// The content a file should hold with the block in it, or nothing when it is to be left alone
// (already up to date, or markers out of order: `corrupted` says which).
std::optional<std::string> upserted(std::string_view text, std::string_view begin, std::string_view end,
                                    std::string_view body, bool& corrupted);

} // namespace app::claude_md
