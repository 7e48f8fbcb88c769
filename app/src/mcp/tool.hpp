#pragma once
// What every tool of the session MCP server shares: the shape of a tool result, the cut of long
// answers and the data root.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::mcp {

using Json = nlohmann::json; // keys in byte order, as every free-form object here is written
template <class T> using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

inline constexpr std::size_t CAP_CHARS = 50'000;

// The text itself up to 50,000 characters, else its first 50,000 and "\n… (tronqué)".
std::string cap_text(std::string_view text);
Json text_result(std::string text);
Json err_result(std::string text);

// ~/.kestrune, not created here; none without a home folder.
std::optional<std::filesystem::path> kestrune_dir();
// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t now_ms();

} // namespace app::mcp
