#pragma once
// The files a request carries from the requester's workspace, and the result the Chief sends
// back. Both travel by chunks through the app's watcher, since the Chief may work on another
// machine: an attached file is served only while it is the very version recorded at filing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"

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

// At most this much of an attached file per read.
inline constexpr std::size_t CHUNK_MAX = 524'288;

struct Chunk {
    std::string bytes;
    std::uint64_t total = 0; // the recorded size
    bool eof = false;
};

// A piece of the `n`th file of a request in progress, from `offset`, refused once the file
// differs from its record: by size on every piece, by fingerprint on the piece at offset 0.
std::expected<Chunk, common::Error> read_chunk(const home::Home& home, std::string_view id, std::size_t n,
                                               std::uint64_t offset, std::int64_t now_ms);

// One chunk of the Chief's result for a request in progress, appended to `run/chief-{id}.part`
// (offset 0 starts over). The last one stores the whole into the requester's inbox: its path
// relative to the workspace; nothing while more chunks are expected.
std::expected<std::optional<std::string>, common::Error> put_result(const home::Home& home, std::string_view id,
                                                                    std::string_view name, std::uint64_t offset,
                                                                    std::uint64_t total, std::string_view bytes,
                                                                    std::int64_t now_ms);

} // namespace dudove::chief::queue
