#pragma once
// Where the `claude` program is, and the pseudo-terminal command the terminals start it with.
#include <filesystem>
#include <optional>

#include "common/process.hpp"

namespace app::claude_bin {

// Searched anew on every call: KESTRUNE_CLAUDE_BIN alone when set (an executable file, else none),
// otherwise PATH's absolute folders, then `which claude` when it answers an absolute path, then the
// usual install places.
std::optional<std::filesystem::path> resolve_opt();

// The program alone, our environment, no working folder; the terminal code adds the rest and the
// pseudo-terminal that becomes its controlling terminal.
common::process::Spec build_pty_command_builder(const std::filesystem::path& program);

} // namespace app::claude_bin
