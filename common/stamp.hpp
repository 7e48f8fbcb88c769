#pragma once
// A file's identity as lstat(2) sees it, to tell whether a value read from the file is still
// current without reading it again.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace common::stamp {

struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

// The stamp of `path` itself (a link is not followed): none when nothing is there, the system's
// error number when it cannot be had.
std::expected<std::optional<Stamp>, int> of(const std::filesystem::path& path);

// Whether what was read under `stamp` may be kept for as long as the stamp stays the same. A file
// changed in the last moments may change again within the same tick of the filesystem's clock
// without its stamp moving: such a read is only good once.
bool settled(const std::expected<std::optional<Stamp>, int>& stamp, std::chrono::system_clock::time_point now);

} // namespace common::stamp
