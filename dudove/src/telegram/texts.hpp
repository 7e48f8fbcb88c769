#pragma once
// Texts shown to the owner, on Telegram cards and in the app alike.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/civil_time.hpp"

namespace dudove::telegram::texts {

// Every character of the fixed invisible and format sets (rules::is_invisible, is_format_char)
// replaced by "⟨U+XXXX⟩" (upper-case hex), so that the owner sees what a card would otherwise
// hide; and whether anything was replaced. The sets are fixed rather than Unicode's classes so
// that a card shows the same markers whatever the ICU version.
std::pair<std::string, bool> reveal_format_chars(std::string_view text);

// The owner's one-line notices of an agent's own doings (a shared skill written, a task planned).
std::string skill_info(std::string_view author, std::string_view skill, bool created, std::string_view sha);
std::string task_info(std::string_view author, std::string_view title, std::string_view cadence);
// A general browser cut that left copies behind; the reason is given masked.
std::string browser_off_incomplete(std::string_view reason);

// The replies of /status, /tasks and /memory, in Markdown.
std::string status_md(std::string_view name, std::string_view model, const std::optional<std::string>& effort,
                      std::string_view state, const std::optional<std::string>& session, std::size_t held,
                      std::size_t pending);
// One task as /tasks lists it; the cadence already labelled, the delivery already in words.
struct TaskLine {
    std::string title;
    std::string cadence;
    std::optional<std::int64_t> next_ms;
    std::string delivery; // "privé", "groupe" or "aucune"
    bool paused = false;
};
std::string tasks_md(const std::vector<TaskLine>& tasks, const clock::Tz& tz);
// The agent's notes and profile with their gauges, masked; the notes store's error when either
// file cannot be read.
std::expected<std::string, std::string> memory_md(const std::filesystem::path& agent_dir);

// "▰▰▰▱▱▱▱▱▱▱ 30 % — 660/2 200"
std::string gauge(std::uint64_t used, std::uint64_t limit);
// Digits in groups of three, a space between groups.
std::string thousands(std::uint64_t n);
// Inline code that no backquote or line feed can break out of.
std::string code(std::string_view text);
// Outside text with the marks that Markdown would read turned into spaces.
std::string plain(std::string_view text);

} // namespace dudove::telegram::texts
