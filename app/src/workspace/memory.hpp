#pragma once
// Claude Code's memory files, read and replaced whole: ~/.claude/CLAUDE.md and <project>/CLAUDE.md.
// A write goes through the durable atomic write, so a crash never leaves a torn file, and a file
// that is a link is written through to its target with its mode kept.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::memory {

std::expected<std::string, common::Error> read_global_memory();
std::expected<std::string, common::Error> read_project_memory(const std::filesystem::path& project);
std::expected<void, common::Error> write_global_memory(std::string_view content);
// The project folder must exist; none is made.
std::expected<void, common::Error> write_project_memory(const std::filesystem::path& project, std::string_view content);

shell::Outcome read_global_memory_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome read_project_memory_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome write_global_memory_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome write_project_memory_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::memory
