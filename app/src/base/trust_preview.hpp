#pragma once
// What a folder's own configuration would run or send once the owner trusts it, for every engine:
// Claude Code reads .claude/settings.json and settings.local.json of its working folder and the
// .mcp.json of that folder and of every folder above it, and its own commands, agents and skills;
// Codex the .codex/config.toml of each folder from the project's root (the nearest folder holding
// .git) down to the working folder; the folder's files that a hook, a helper or a server names are
// what those run. Files are read without following links; the fingerprint covers every byte read,
// so an answer given for one content is not taken for another.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::project_trust {

// Settings keys whose value is a command Claude Code runs.
inline constexpr std::array<std::string_view, 5> COMMAND_KEYS = {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "gcpAuthRefresh",
                                                                 "otelHeadersHelper"};
// Settings objects whose "command" Claude Code runs.
inline constexpr std::array<std::string_view, 2> COMMAND_OBJECTS = {"statusLine", "fileSuggestion"};

// The folder's files commands name: a word that reads as a path ("./x.sh", "scripts/x.py",
// "$CLAUDE_PROJECT_DIR/.claude/hooks/x.sh", an absolute path) inside the folder `where`
// (canonical), read from the folder itself, since hooks and servers start there; `relative` is set
// when one is named from the working folder.
std::vector<std::filesystem::path> named_files(const std::filesystem::path& where, const std::vector<std::string>& commands,
                                               bool* relative = nullptr);

// The files an engine started in `folder` would read, each as its path and, for those found,
// its bytes (empty when absent or unreadable).
struct ConfigFile {
    std::filesystem::path path;
    std::string shown{}; // relative to the folder when inside it, absolute otherwise
    bool found = false;
    int error = 0;     // the errno of a read that failed, but for a missing file
    std::string bytes{};
    // "" for a settings, servers or Codex file (told by its name); "command", "agent" or "skill"
    // for a file below .claude/commands, agents or skills; "run" for a file a shown entry runs.
    std::string kind{};
    std::string relative{}; // below .claude/<kind>s for the first three
    bool executable = false;
};
std::vector<ConfigFile> config_files(const std::filesystem::path& folder);

// "sha256:" and the hex digest of every file's path, presence and bytes.
std::string fingerprint(const std::vector<ConfigFile>& files);
inline std::string fingerprint(const std::filesystem::path& folder) { return fingerprint(config_files(folder)); }

// The `hooks:` of a command's, agent's or skill's header (its YAML front matter), which the CLI
// reads as a settings file's hooks. Read in a plain subset of YAML (block mappings and lists,
// one-line scalars, a JSON value); a header that names hooks in any other form is `unsure`, for
// reading it otherwise than the CLI does could leave a command unguarded.
struct FrontHooks {
    enum class State { none, read, unsure } state = State::none;
    nlohmann::json hooks{};
    std::size_t begin = 0, end = 0; // the block's bytes in the file, when read
};
FrontHooks front_hooks(std::string_view bytes);
// `hooks` as a header's block, "hooks:" and its lines, each string quoted.
std::string front_hooks_block(const nlohmann::json& hooks);
// What the panel says of a file whose header's hooks are unsure.
inline constexpr std::string_view UNSURE_HOOKS =
    "its header's hooks are written in a form Kestrune cannot check at each run: trusted chats go without this file";

// {"hooks":[{"event","type","command"|"url"|"prompt","file"}],
//  "env":[{"name","value","file","redirects"}],
//  "commands":[{"key","command","file"}],
//  "mcp_servers":[{"engine","name","command","args","url","file"}],
//  "plugins":[{"kind":"plugin"|"marketplace","name","source","file"}],
//  "settings":[{"key","value","effect":"runs"|"place"|"kept","carried","file"}],
//  "files":[{"kind":"command"|"agent"|"skill"|"run","name","file","head"}],
//  "unknown":[{"key","file"}],
//  "codex":[{"file","text"}],
//  "skipped":[{"file","error"}], "fingerprint"}
nlohmann::ordered_json preview(const std::filesystem::path& folder);
nlohmann::ordered_json preview_of(const std::vector<ConfigFile>& files);

// A folder's settings as a trusted launch hands them on: without what the panel shows as never
// applied (a cleanup of every project's conversations, a mode that asks for nothing, a rule that
// lets an owner tool run without its card).
nlohmann::json carried_settings(const nlohmann::json& doc);

} // namespace app::project_trust
