/*
 * Joins the home folder found by storage with the shared transcript-path rule, so that callers
 * supply only the working folder and the session.
 */
#include "base/claude_paths.hpp"

#include "base/storage.hpp"
#include "common/claude_paths.hpp"

namespace app::claude_paths {

std::string project_dir_name(const std::filesystem::path& cwd) { return common::claude_paths::project_dir_name(cwd); }

std::filesystem::path predict_jsonl_path(const std::filesystem::path& cwd, std::string_view session) {
    const std::filesystem::path home = storage::home_dir().value_or(std::filesystem::path());
    return common::claude_paths::predict_jsonl_path(home / ".claude" / "projects", cwd, session);
}

} // namespace app::claude_paths
