#pragma once
// The files every `claude` the app starts loads from the data root: the status-line dumper and the
// overlay settings that install it, the shared MCP configuration, and the per-terminal copies that
// tell the session MCP server which terminal and session it serves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::usage_snapshot {

namespace fs = std::filesystem;

// The dumper for this snapshot path: the path quoted for bash, a temporary of its own per run.
std::string dumper_script(const fs::path& snapshot);
// (Re)writes the dumper, the overlay settings and the shared MCP configuration, each only when
// its content changed.
std::expected<void, common::Error> ensure_installed();
std::expected<fs::path, common::Error> mcp_config_path();
// Settings that keep every session of the app from reading the files that let a process act in
// the owner's name: the daemon's token and this launch's tokens of the app.
nlohmann::json secrets_denied();
// Where kestrune-mcp would be: beside this program's executable.
std::optional<fs::path> session_mcp_server();

// Where the install step puts its pinned chrome-devtools-mcp: in the data root, never fetched later.
fs::path pinned_devtools_server(const fs::path& root);
// The chrome-devtools entry: the home folder's wrapper, else the pinned copy, else none. The pinned
// copy is started through `starter` (kestrune-mcp) when first used, when one is given.
std::optional<nlohmann::json> devtools_server(const std::optional<fs::path>& home, const fs::path& root,
                                              const std::optional<fs::path>& starter = std::nullopt);
// Where `starter` keeps what the pinned copy answers to a session's opening.
fs::path devtools_answers(const fs::path& root);

nlohmann::json session_mcp_config(const nlohmann::json& base, std::string_view term_id, std::optional<std::string_view> session_id);
// Terminal ids name files: one component of [A-Za-z0-9_-], 1 to 128 long.
bool valid_term_id(std::string_view term_id);
std::expected<fs::path, common::Error> write_session_mcp_config(std::string_view term_id, std::optional<std::string_view> session_id,
                                                                const fs::path& base_path);
std::expected<fs::path, common::Error> write_session_mcp_config_only(std::string_view term_id,
                                                                     std::optional<std::string_view> session_id,
                                                                     const fs::path& base_path, std::string_view only);
// The first regular file of that name along PATH.
std::optional<fs::path> which(std::string_view program);

struct UsageSnapshot {
    std::string body;
    std::uint64_t mtime_ms = 0;
};
std::expected<UsageSnapshot, std::string> read_usage_snapshot();
shell::Result read_claude_usage_snapshot(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::usage_snapshot
