#pragma once
// The daemon executables the app carries, one per target in the folder "dudove" of its
// resources: the lookup for a target, the ELF shape of a Linux one, and the version an
// executable announces.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace app::install::bundle {

namespace fs = std::filesystem;

inline constexpr std::string_view MAC_TRIPLE = "aarch64-apple-darwin";

// "kestrune-dudove-<triple>"
std::string file_name(std::string_view triple);
std::optional<fs::path> find(std::string_view triple, const std::optional<fs::path>& override_dir,
                             const std::optional<fs::path>& resource_dir, const fs::path& fallback_dir);
// unreadable when the file cannot be read, invalid when it is no executable for the triple.
std::expected<void, common::Error> elf_matches(const fs::path& path, std::string_view triple);
// invalid when the announced version is another.
std::expected<void, common::Error> check_version(std::string_view output, std::string_view expected);

} // namespace app::install::bundle
