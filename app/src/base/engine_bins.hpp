#pragma once
// Where the `codex` and `grok` programs are: PATH, then `which`, then their usual install places.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace app::codex_bin {
// The ChatGPT desktop app ships its own codex, which is not the CLI the app drives.
bool is_chatgpt_bundle(const std::filesystem::path& path);
std::optional<std::filesystem::path> resolve_opt();
// not_found, coded CODEX_MISSING, when none.
std::expected<std::filesystem::path, common::Error> resolve();
} // namespace app::codex_bin

namespace app::grok_bin {
std::optional<std::filesystem::path> resolve_opt();
// not_found, coded GROK_MISSING, when none.
std::expected<std::filesystem::path, common::Error> resolve();
} // namespace app::grok_bin
