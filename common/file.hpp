#pragma once
// Whole-file reads for state and settings files. Failures are errno values, so each caller keeps
// its own wording of the message.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace common::file {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

struct ReadOptions {
    // Refuses a link in the last component (ELOOP) and anything but a regular file: EISDIR for a
    // folder, EINVAL for the rest. The open does not block, so a FIFO cannot hang the reader.
    bool regular_nofollow = false;
    // More bytes than this is EFBIG.
    std::size_t max_bytes = unbounded;
};

// The whole file, or the errno of the open or read that failed (ENOENT when it does not exist).
std::expected<std::string, int> read(const std::filesystem::path& path, ReadOptions options = {});
// The same, with nothing instead of ENOENT.
std::expected<std::optional<std::string>, int> read_if_exists(const std::filesystem::path& path,
                                                              ReadOptions options = {});

} // namespace common::file
