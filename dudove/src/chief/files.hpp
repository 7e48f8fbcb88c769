#pragma once
// The files a request carries from the requester's workspace, and the result the Chief sends
// back. Both travel by chunks through the app's watcher, since the Chief may work on another
// machine: an attached file is served only while it is the very version recorded at filing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "chief/queue.hpp"
#include "common/error.hpp"

namespace dudove::chief::queue {

// One attached file at most this size; a whole request at most twice as much.
inline constexpr std::uint64_t FILE_MAX = 268'435'456;
inline constexpr std::uint64_t FILES_TOTAL_MAX = 536'870'912;

// The record of `path` (relative to the workspace, no hidden component), opened confined and
// hashed whole.
std::expected<TaskFile, common::Error> check_file(const std::filesystem::path& workspace, std::string_view path);

// The SHA-256 of what remains of an open file, read in large pieces, never whole in memory; the
// 64 lower-case hexadecimal digits, or the errno of the failed read. More than `limit` bytes is
// EFBIG.
std::expected<std::string, int> sha256_fd(int fd, std::uint64_t limit);

} // namespace dudove::chief::queue
