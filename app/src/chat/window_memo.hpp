#pragma once
// The last context window learned for each Claude session id, in context-windows.json under the
// data root, so that a resumed session knows its window before its first result line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace app::window_memo {

inline constexpr std::size_t MAX_ENTRIES = 256;

std::optional<std::filesystem::path> path();
std::optional<std::uint64_t> recall(std::string_view session_id);
// Errors are logged, never returned.
void remember(std::string_view session_id, std::optional<std::string_view> model, std::uint64_t window, std::int64_t at_ms);

} // namespace app::window_memo
