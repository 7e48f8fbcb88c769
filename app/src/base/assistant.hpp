#pragma once
// The agents mode's assistant: its private folder under the data root and the Claude session it
// resumes, remembered in "session.json". The folder is never followed through a link, and an id
// that could change a command line or a path is never handed on.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/storage.hpp"

namespace app::assistant {

// ~/.kestrune/agents-assistant; "dossier personnel introuvable" without a home folder. Creates nothing.
std::expected<std::filesystem::path, std::string> system_dir();
// 1 to 64 ASCII letters, digits or "-", the first a letter or a digit.
bool valid_session_id(std::string_view id);

// The folder exists, is a real folder (not a link) and has mode 0700.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);
// The remembered session, or nothing (a missing, odd, oversized or invalid file reads as none).
std::optional<std::string> read_session(const std::filesystem::path& dir);
// Remembers `session_id`, or forgets with nothing.
std::expected<void, std::string> write_session(const std::filesystem::path& dir, const std::optional<std::string>& session_id);

} // namespace app::assistant
