#include "mcp/tool.hpp"

#include <chrono>
#include <cstdlib>

#include "common/text.hpp"
#include "common/user_home.hpp"

namespace app::mcp {

std::string cap_text(std::string_view text) {
    return common::text::cut_then(text, CAP_CHARS, "\n… (tronqué)");
}

Json text_result(std::string text) {
    return {{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

Json err_result(std::string text) {
    return {{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", true}};
}

std::optional<std::filesystem::path> kestrune_dir() {
    auto home = common::user_home::home_dir();
    if (!home) return std::nullopt;
    return *home / ".kestrune";
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !common::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

} // namespace app::mcp
