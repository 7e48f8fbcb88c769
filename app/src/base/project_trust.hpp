#pragma once
// Whether the owner trusts a folder with its own configuration: Claude's .claude/settings.json,
// settings.local.json and .mcp.json, Codex's .codex/config.toml, Grok's own settings all run as the
// owner. A folder is not trusted because it was added as a project; only the owner's answer in the
// window counts, kept per folder with the fingerprint of what the window showed, in
// project_trust.json of the data root until taken back. The answer holds for that folder alone and
// for that content alone: a folder below it, or the same folder once its configuration changed,
// is asked again. The home folder and "/" are never trusted as a whole.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/trust_preview.hpp"
#include "common/error.hpp"

namespace app::project_trust {

namespace fs = std::filesystem;

// Has the CLI read the CLAUDE.md of each folder it is given with --add-dir.
inline constexpr std::string_view MEMORY_OF_ADDED_FOLDERS = "CLAUDE_CODE_ADDITIONAL_DIRECTORIES_CLAUDE_MD";

// The owner's answer for one folder as it stands now.
struct Standing {
    bool trusted = false;
    // An answer is kept for this folder but no longer holds: its configuration changed since, or it
    // was given before answers carried a fingerprint.
    bool changed = false;
};
// Compared after canonicalisation; untrusted when the list cannot be read, never the other way.
Standing standing(const fs::path& cwd);
inline bool is_trusted(const fs::path& cwd) { return standing(cwd).trusted; }

// What an engine started in `cwd` takes from the owner's answer: the one decision every start
// (chat, relaunch, resume, fork, sub-task, one-shot, terminal) applies.
struct Launch {
    bool trusted = false;
    // Claude never reads a folder's own files live: those a pull, a checkout or a build step
    // rewrite while it runs would run unseen at its next message. Trusted, it takes the app's copy
    // of what they held when they matched the owner's answer (settings with the launch's own
    // folded in, servers); else the owner's own settings alone and only the MCP servers the app
    // names.
    std::vector<std::string> claude_args;
    // The arguments carry the launch's one "--settings" (the CLI keeps only the last it is given).
    bool claude_settings = false;
    // Trusted or not, the folder's CLAUDE.md reaches the model (it runs nothing: its tools still
    // ask); trusted, its commands, agents and skills too, from the app's copy.
    std::map<std::string, std::string> claude_env;
    // Codex: a thread's configuration override; when untrusted it marks the folder and every folder
    // above it untrusted, so no project layer (.codex/config.toml, its MCP servers) is loaded.
    nlohmann::json codex_config = nlohmann::json::object();
    // Grok: "--trust" only when trusted.
    bool grok_trust = false;
};
// `settings`: what the launch itself passes with --settings, folded into a trusted folder's copy.
Launch launch(const fs::path& cwd, const nlohmann::json& settings = nlohmann::json::object());
// Whether a link below `folder` resolves outside it, elsewhere than the system's programs and
// libraries. A walk stops after `budget` entries: it says so in the log and counts no link past
// where it stopped (a monorepo is no link out). Walks the tree on the caller's thread.
bool tree_links_out(const fs::path& folder, std::size_t budget = 200000);
// The same answer as launches take it: kept per folder until something in the walked tree changes
// (created, removed, renamed), and walked again on a thread of its own. A walk still running after
// `wait` leaves the launch with the answer kept before, or, for a folder never walked, with "a link
// out" (every command asks) until it ends.
bool links_out(const fs::path& folder, std::chrono::milliseconds wait = std::chrono::milliseconds(100));
inline std::vector<std::string> launch_arguments(const fs::path& cwd) { return launch(cwd).claude_args; }

// Settings merged as the CLI merges its sources: objects key by key, lists joined without
// repeats, any other value the later one's.
nlohmann::json merged_settings(nlohmann::json base, const nlohmann::json& over);

// Trusts the folder (canonical; it must exist; not the home folder nor "/") for the configuration
// whose fingerprint the owner was shown (when given; a different one now is a conflict), or takes
// the trust back from it and from every trusted folder it holds.
std::expected<void, common::Error> set_trusted(const fs::path& folder, bool trusted, std::optional<std::string> shown_fingerprint = std::nullopt);

} // namespace app::project_trust
