#pragma once
// Small readers of Claude Code transcripts shared by the tabs, titles and conversation list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace app::sessions::transcripts {

// ~/.claude/projects/<project_dir_name>; none without a home folder.
std::optional<std::filesystem::path> transcript_dir(const std::filesystem::path& project);
// (role, text) of an owner or assistant message; none for task notifications and empty texts.
std::optional<std::pair<std::string, std::string>> value_text(const nlohmann::json& record);
std::optional<std::pair<std::string, std::string>> message_text(std::string_view line);
// White space runs made one space, ends trimmed, then at most `max` scalars followed by "…".
std::string clip(std::string_view text, std::size_t max);
// 0 when the time cannot be read or lies before the epoch.
std::uint64_t mtime_ms(const std::filesystem::path& path);
// Written by Claude Code driven from its SDK: the first "entrypoint" value is "sdk-py".
bool is_automated_transcript(const std::filesystem::path& path);
// An automated transcript in which the owner typed fewer than two prompts; remembered per path
// until its size or modification time changes.
bool is_untouched_review(const std::filesystem::path& path);

} // namespace app::sessions::transcripts
