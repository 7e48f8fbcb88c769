#pragma once
// Where Claude Code files a session's transcript: the rule the daemon, the app and its session
// tool server all follow.
#include <filesystem>
#include <string>
#include <string_view>

namespace common::claude_paths {

// The folder name for a working folder inside the transcript folder: every scalar but an ASCII
// letter or digit becomes one "-" (a Windows extended-length prefix is dropped first).
std::string project_dir_name(const std::filesystem::path& cwd);

// The transcript of `session` run in `cwd`, under `transcripts` (`~/.claude/projects`): the
// working folder's own folder when something is there, else the first other folder of the
// transcript folder holding a regular file of that name, else the predicted path. Never fails.
std::filesystem::path predict_jsonl_path(const std::filesystem::path& transcripts, const std::filesystem::path& cwd,
                                         std::string_view session);

} // namespace common::claude_paths
