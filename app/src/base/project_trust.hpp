#pragma once
// Whether the owner trusts a folder with its own Claude settings: its .claude/settings.json and
// settings.local.json (hooks, env, status line, helpers) and its .mcp.json servers all run as the
// owner. A folder is not trusted because it was added as a project; only the owner's answer in
// the window counts, kept per folder in project_trust.json of the data root until taken back.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::project_trust {

namespace fs = std::filesystem;

// The trusted folder that holds `cwd` (itself or a parent), compared after canonicalisation; none
// when there is none or the list cannot be read (untrusted, never the other way).
std::optional<fs::path> trusted_root(const fs::path& cwd);
inline bool is_trusted(const fs::path& cwd) { return trusted_root(cwd).has_value(); }

// What a chat or a Claude terminal working in `cwd` adds to its command line: nothing in a trusted
// folder; elsewhere the owner's own settings alone and only the MCP servers the app names.
std::vector<std::string> launch_arguments(const fs::path& cwd);

// Trusts the folder (canonical; it must exist) or takes the trust back from it and from every
// trusted folder it holds.
std::expected<void, common::Error> set_trusted(const fs::path& folder, bool trusted);

// What the folder's own settings would run once trusted, read without following links:
// {"hooks":[{"event","command","file"}], "env":[{"name","value","file"}],
//  "commands":[{"key","command","file"}], "mcp_servers":[{"name","command","args","file"}],
//  "skipped":[{"file","error"}]}.
nlohmann::ordered_json preview(const fs::path& folder);

} // namespace app::project_trust
