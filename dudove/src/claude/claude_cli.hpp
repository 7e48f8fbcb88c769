#pragma once
// The one place that knows where `claude` lives, whether it is recent enough and which arguments
// each kind of `claude` process gets. Stateless; callable from any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dudove::claude_cli {

namespace fs = std::filesystem;

inline constexpr std::string_view MIN_CLAUDE_VERSION = "2.1.270";
// From this version a resumed session keeps the system prompt of its first launch unless told
// otherwise; the switch that turns that off exists since then.
inline constexpr std::string_view SYSTEM_PROMPT_SNAPSHOT_SINCE = "2.1.257";

using Version = std::array<std::uint64_t, 3>; // major, minor, patch

// The verdict of one `claude --version` probe. An unreadable version blocks nothing.
struct ClaudeCheck {
    std::optional<std::string> version; // the three numbers in plain decimal
    bool ok = true;

    static ClaudeCheck judge(const std::optional<std::string>& found);
    bool operator==(const ClaudeCheck&) const = default;
};

// What a one-shot pass may use.
enum class PassTools : std::uint8_t {
    Task = 0,   // Claude Code's tools and the agent's MCP server
    Review = 1, // only the agent's MCP server
    Bare = 2,   // no tool at all
    Job = 3,    // confined Chief job: no web tools, sub-agents, MCP nor user/project settings
};

// The long-lived conversation process of an agent.
struct SpawnSpec {
    std::string model;
    std::optional<std::string> effort;
    fs::path system_file;
    fs::path mcp_config;
    fs::path settings;
    std::optional<std::string> resume;
    // "--system-prompt-snapshot off": a resumed session reads today's system prompt file.
    bool fresh_system_prompt = false;
};

struct OneShotSpec {
    std::string model;
    std::optional<std::string> effort;
    fs::path system_file;
    fs::path mcp_config;
    fs::path settings;
    PassTools tools = PassTools::Task;
};

// KESTRUNE_CLAUDE_BIN when set (and then nothing else), else PATH, else the usual folders.
std::expected<fs::path, std::string> resolve_claude();
std::expected<fs::path, std::string> resolve_claude_from(const std::optional<fs::path>& override_path);

// CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
fs::path default_config_dir();

// What `bin --version` printed on success; nothing when it could not start, failed or outlived
// `limit` (then it is killed with its whole process group).
std::optional<std::string> read_version(const fs::path& bin, std::chrono::milliseconds limit);
std::optional<Version> parse_claude_version(std::string_view text);
// read_version, judge, and one log line.
ClaudeCheck check_claude(const fs::path& bin, std::chrono::milliseconds limit);

std::vector<std::string> build_args(const SpawnSpec& cmd);
// True when the checked `claude` is known to take "--system-prompt-snapshot".
bool knows_system_prompt_snapshot(const ClaudeCheck& check);
std::vector<std::string> build_oneshot_args(const OneShotSpec& cmd);
// The tool-less pass: a Bare one-shot without effort that reads no user or project settings.
std::vector<std::string> build_bare_args(std::string_view model, const fs::path& system_file,
                                         const fs::path& mcp_config, const fs::path& settings);

// Whether the transcript of `session` stands in the workspace's folder of the transcript folder
// (common::claude_paths::project_dir_name).
bool transcript_exists(const fs::path& workspace, std::string_view session,
                       const std::optional<fs::path>& config_dir);

} // namespace dudove::claude_cli
