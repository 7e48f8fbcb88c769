#pragma once
// Claude Code's login as it stores it where there is no keychain: `.credentials.json` in its
// configuration folder, a JSON object whose "claudeAiOauth" holds the OAuth tokens. The daemon and
// the app read it the same way; neither ever writes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::claude_credentials {

inline constexpr std::string_view FILE_NAME = ".credentials.json";
// A credentials text is small; a larger file is not one.
inline constexpr std::size_t MAX_BYTES = 1 << 20;

// The trimmed text of `<config_dir>/.credentials.json`; none when it is missing, unreadable,
// too large or empty. The error of a failed read is left to `errno_out` when given.
std::optional<std::string> read_file(const std::filesystem::path& config_dir, int* errno_out = nullptr);

// "claudeAiOauth"."expiresAt" (ms since the epoch) when it is a non-negative integer, else 0.
std::uint64_t expires_at(std::string_view text);

} // namespace common::claude_credentials
