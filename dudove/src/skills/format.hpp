#pragma once
// The SKILL.md of a shared skill: a strict two-key header read the same way by this daemon and by
// Claude Code, the canonical text that is stored, and the refusal of shell commands run at load.
// Pure text work: every failure is the French message handed back to the writer.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dudove::skills {

inline constexpr std::size_t MAX_BYTES = 20480;      // whole file, before and after canonicalisation
inline constexpr std::size_t MAX_DESCRIPTION = 1024; // characters

struct Parsed {
    std::string name;
    std::string description;
    std::string body; // after the closing line, line endings made LF
    bool operator==(const Parsed&) const = default;
};

// Built-in Claude Code commands: a skill of that name would shadow them.
bool is_reserved(std::string_view name);

// The header's name and description and the body, or why the text is not a valid SKILL.md.
std::expected<Parsed, common::Error> split_skill(std::string_view text);

// The text as stored for the folder `name` ("---\nname: …\ndescription: …\n---\n" and the body).
// The name rule itself is the caller's (validate_name).
std::expected<std::string, common::Error> canonicalize(std::string_view name, std::string_view text);

// A header value as the canonical file writes it: plain, or between apostrophes when a YAML
// reader would take it for something else.
std::expected<std::string, common::Error> emit_value(std::string_view value);

// True when YAML would read the plain value as other than a string (booleans, null, numbers,
// dates, the empty value).
bool is_yaml_non_string(std::string_view value);

// The 1-based line that makes Claude Code run a shell command when the skill loads ("!`…`" or a
// fence opened with "!"), or nothing.
std::optional<std::size_t> shell_injection_line(std::string_view text);

// The path itself is a regular file (a final link is not followed); any error is false.
bool is_real_file(const std::filesystem::path& path);

} // namespace dudove::skills
