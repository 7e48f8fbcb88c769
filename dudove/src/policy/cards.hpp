#pragma once
// The texts that describe one tool use to the owner (the card's summary and detail), its digest
// (the identity rules and grants are matched on), and the "always" rule an owner's answer records.
// Also the small helpers the browser approval gate uses to recognise and name browser actions.
// Everything here is pure and never fails.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dudove::permissions {

// Tools of the daemon's own MCP server carry this prefix.
inline constexpr std::string_view OWN_TOOL_PREFIX = "mcp__kestrune-agent__";

// The text itself when it has at most `max` characters, else its first `max` characters and "…".
std::string truncate_chars(std::string_view text, std::size_t max);

// One clean line: controls become spaces; "«", "»", format and invisible characters go; trimmed,
// then cut to `max` characters.
std::string shown_line(std::string_view text, std::size_t max);

// Makes every character that would not show as itself visible as an escape ("\u{202e}", "\r"):
// controls, bidirectional controls, invisible and format characters, line and paragraph
// separators. Line feeds and tabs stay when `multiline`. Cards pass through it, so what the owner
// reads is what runs.
std::string escape_hidden(std::string_view text, bool multiline);

// The card title.
std::string summarize(std::string_view tool, const nlohmann::json& input, std::span<const std::string> sensitive,
                      const std::filesystem::path& workspace);
// "key=value, …" with the most telling keys first (recipients, addresses, paths, commands).
std::string kv_summary(const nlohmann::json& input);
// The card body.
std::string detail(std::string_view tool, const nlohmann::json& input);
// The identity of the use: the command of a shell tool, the target of a file tool, else empty.
std::string digest(std::string_view tool, const nlohmann::json& input);
// The masked command of a shell tool for log lines; empty for other tools.
std::string bash_log(std::string_view tool, std::string_view command);

// The rule an "always" answer records; none when the use must not be allowed wholesale.
std::optional<std::string> always_pattern(std::string_view tool, std::string_view digest,
                                          std::span<const std::string> sensitive);
// Own tools whose cards offer no "always" choice.
bool always_ask(std::string_view tool);
// Own browser action tools.
bool browser_act(std::string_view tool);

enum class BrowserKind { Page = 0, Text = 1, Key = 2 };

std::string browser_label(std::string_view text);
bool browser_rule_part_ok(std::string_view part);
// The "browser-v2" digest of a browser action: a compact JSON array of six strings.
std::optional<std::string> browser_digest(std::string_view tool, std::string_view site, BrowserKind kind,
                                          std::string_view label, std::string_view key);
// Whether a browser action commits something (publish, pay, send, confirm…).
bool is_commit(std::string_view tool, std::string_view label, const nlohmann::json& input);

} // namespace dudove::permissions
