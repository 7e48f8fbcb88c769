#pragma once
// The variable parts of a chat child's `claude` command line: permissions (with the lock-down of
// the Agents-mode assistant), MCP configuration and fast mode; and the one-time probe of the
// installed `claude` version that decides "--restricted".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.hpp"

namespace app::launch_options {

inline constexpr std::string_view ASSISTANT = "agents-assistant";

void apply_permission_flags(common::process::Spec& cmd, bool skip_permissions, std::optional<std::string_view> profile);
// The same with the version given instead of detected.
void apply_permission_flags(common::process::Spec& cmd, bool skip_permissions, std::optional<std::string_view> profile,
                            const std::optional<std::string>& claude_version);
// The per-terminal file it wrote, which a launch that fails removes.
std::optional<std::filesystem::path> apply_mcp_config(common::process::Spec& cmd, std::string_view term_id,
                                                      std::optional<std::string_view> session_id,
                                                      std::optional<std::string_view> profile);
// An untrusted folder's own settings and MCP servers stay out, a trusted one's come from the app's
// copy (with the --settings given before it); the assistant has its own lock-down. True when every
// Bash command then asks, for the app to judge (Launch::commands_judged).
bool apply_project_trust(common::process::Spec& cmd, const std::filesystem::path& cwd, std::optional<std::string_view> profile);
// The owner's secrets that no chat reads (usage_snapshot::secrets_denied), in the one --settings.
void apply_secrets_denied(common::process::Spec& cmd);
void apply_fast_mode(common::process::Spec& cmd, bool enabled);

// True when the version text's first word is at least 2.1.248.
bool supports_restricted(const std::optional<std::string>& version);
std::optional<std::string> probe_version(const std::filesystem::path& claude, std::chrono::milliseconds limit);
// Probed once per process (3 s at most), kept even when none.
const std::optional<std::string>& detected_claude_version();

} // namespace app::launch_options
