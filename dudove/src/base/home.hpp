#pragma once
// The daemon's home folder and the private atomic write every state file goes through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dudove::home {

namespace fs = std::filesystem;

struct Home {
    fs::path root;

    // KESTRUNE_AGENTS_HOME (made absolute once), else ~/.kestrune-agents, else /tmp/.kestrune-agents.
    static Home from_env();
    // Creates the root and agents, skills, logs, trash, run; sets the root to 0700.
    std::expected<void, std::string> ensure_layout() const;

    fs::path logs_dir() const { return root / "logs"; }
    fs::path trash_dir() const { return root / "trash"; }
    fs::path run_dir() const { return root / "run"; }
    fs::path agents_dir() const { return root / "agents"; }
    fs::path agent_dir(std::string_view id) const { return root / "agents" / std::string(id); }
};

// Replaces `target` privately (0600) and atomically through "<stem>.tmp-<pid>". Each caller writes
// one target from one thread at a time (a leftover at the temporary's name is taken for a killed
// writer's and replaced).
std::expected<void, std::string> write_private(const fs::path& target, std::string_view bytes);
// The same through a temporary chosen by the caller.
std::expected<void, std::string> write_private_via(const fs::path& target, const fs::path& tmp,
                                                   std::string_view bytes);
// The user's home folder: $HOME when set and not empty, else the password database.
std::optional<fs::path> user_home();
// Flushes the folder holding `path`; failures are only logged.
void sync_parent(const fs::path& path);
// Milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();

// The quoted form used in messages: "…" with quotes, backslashes and controls escaped.
std::string quoted(const fs::path& path);

} // namespace dudove::home
