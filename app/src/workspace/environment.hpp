#pragma once
// Whether the programs the app's sessions need are here: claude and its version, a stored Claude
// Code login, node and its version, git. Each program run is bounded, so one that hangs counts as
// absent instead of holding up the command thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"

namespace app::workspace::environment {

struct Options {
    std::chrono::milliseconds limit{5000};
    // `claude auth status` starts the whole CLI, seconds on a busy machine: one cut short would
    // be told as no login at all. The daemon gives it as long.
    std::chrono::milliseconds login_limit{30000};
    // The fixed places tried last, before the ones under HOME.
    std::vector<std::filesystem::path> node_fixed{"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
    std::vector<std::filesystem::path> git_fixed{"/opt/homebrew/bin/git", "/usr/local/bin/git", "/usr/bin/git"};
};

// PATH, then `$SHELL -ilc 'command -v NAME'`, then the fallbacks: the first regular file.
std::optional<std::filesystem::path> find_bin(std::string_view name, const std::vector<std::filesystem::path>& fallbacks,
                                              std::chrono::milliseconds limit);
// The trimmed standard output of `program --version`; nothing when it is empty, fails to start
// or outlasts `limit` (its process group is then killed).
std::optional<std::string> version_of(const std::filesystem::path& program, std::chrono::milliseconds limit);
// The keychain item, else ~/.claude/.credentials.json; the password itself is never kept.
bool claude_authed(std::chrono::milliseconds limit);

// The EnvCheck record.
shell::Value check(const Options& options = {});

// {"claude","logged_in","auth_method","detail"}: the claude a chat runs and the login it would use
// without a rotation account, as that claude's `auth status` tells (email or key source as detail).
shell::Value claude_login(const Options& options = {});

shell::Outcome check_environment(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome claude_login_status(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::environment
