#pragma once
// Where Claude Code keeps the transcripts of the app's sessions: ~/.claude/projects, by the rule
// of common::claude_paths.
#include <filesystem>
#include <string>
#include <string_view>

namespace app::claude_paths {

std::string project_dir_name(const std::filesystem::path& cwd);
// Relative (from an empty home) when no home folder is known.
std::filesystem::path predict_jsonl_path(const std::filesystem::path& cwd, std::string_view session);

} // namespace app::claude_paths
