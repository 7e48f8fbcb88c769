#include "common/claude_credentials.hpp"

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace common::claude_credentials {

std::optional<std::string> read_file(const std::filesystem::path& config_dir, int* errno_out) {
    auto bytes = common::file::read(config_dir / FILE_NAME, {.max_bytes = MAX_BYTES});
    if (!bytes) {
        if (errno_out) *errno_out = bytes.error();
        return std::nullopt;
    }
    const std::string text(common::text::trim(common::text::utf8_lossy(*bytes)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::uint64_t expires_at(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed || !parsed->is_object()) return 0;
    auto oauth = parsed->find("claudeAiOauth");
    if (oauth == parsed->end() || !oauth->is_object()) return 0;
    auto at = oauth->find("expiresAt");
    if (at == oauth->end()) return 0;
    if (at->is_number_unsigned()) return at->get<std::uint64_t>();
    if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
    return 0;
}

} // namespace common::claude_credentials
