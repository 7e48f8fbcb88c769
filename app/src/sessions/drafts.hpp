#pragma once
// The editor's unsaved texts: one compact JSON file per source path in ~/.kestrune/drafts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/clock.hpp"

namespace app::sessions::drafts {

struct FileDraft {
    std::string path, text, base;
    std::uint64_t saved_at = 0;
    bool operator==(const FileDraft&) const = default;
};

std::string encode(const FileDraft& draft);
std::expected<FileDraft, common::Error> decode(std::string_view text);

// 64-bit FNV-1a of the path's bytes, 16 lower-case hex digits, then ".json".
std::string draft_name(std::string_view path);
bool valid_name(std::string_view name);
std::expected<void, common::Error> valid_source(std::string_view path);
std::expected<std::filesystem::path, common::Error> drafts_dir();

std::expected<void, common::Error> save(std::string_view path, std::string_view text, std::optional<std::string> base,
                                      const common::Clock& clock = common::SystemClock::instance());
std::vector<FileDraft> list_in(const std::filesystem::path& dir,
                               const common::Clock& clock = common::SystemClock::instance());
std::expected<void, common::Error> delete_in(const std::filesystem::path& dir, std::string_view path);

} // namespace app::sessions::drafts
