#pragma once
// `claude` refuses to resume a conversation whose transcript is not on disk (it exits 1), so every
// launch checks the transcript before it passes "--resume".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::resume_checks {

// The session id when the file is a regular, non-empty file.
std::optional<std::string> resume_arg_at(const std::filesystem::path& transcript, std::string_view session_id);
std::optional<std::string> resume_arg_for(const std::filesystem::path& cwd, std::string_view session_id);
// The CLI's own plain-text refusal on standard error, not a JSON line quoting it.
bool line_reports_missing_conversation(std::string_view stream, std::string_view line);

} // namespace app::resume_checks
