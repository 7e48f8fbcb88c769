#pragma once
// Terminal scrollback stored per project and session, and the size and time of a transcript.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace app::sessions::scrollback {

struct JsonlStat {
    std::uint64_t size_bytes = 0;
    std::uint64_t mtime_ms = 0;
};

// projects/<project>/scrollback/<session>.ansi under the data root, reached without following a
// link; "invalid session_id for scrollback: {}" for an id holding "/", ".." or a NUL byte.
std::expected<void, common::Error> save(std::string_view project_id, std::string_view session_id, std::string_view content);
// The same with the content in pieces, one after the other.
std::expected<void, common::Error> save(std::string_view project_id, std::string_view session_id,
                                        std::span<const std::string_view> content);
std::expected<std::optional<std::string>, common::Error> load(std::string_view project_id, std::string_view session_id);
std::expected<void, common::Error> clear(std::string_view project_id, std::string_view session_id);
// Zero and zero for a transcript that does not exist.
std::expected<JsonlStat, common::Error> jsonl_mtime_ms(const std::filesystem::path& project_cwd, std::string_view session_id);

} // namespace app::sessions::scrollback
