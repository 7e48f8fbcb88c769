#include "common/stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace common::stamp {

namespace {

// Wider than any filesystem's time stamp step (FAT counts in 2 s).
constexpr std::chrono::seconds SETTLE{3};

std::int64_t ns_of(const timespec& ts) { return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

} // namespace

std::expected<std::optional<Stamp>, int> of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(errno);
    }
    return Stamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

bool settled(const std::expected<std::optional<Stamp>, int>& stamp, std::chrono::system_clock::time_point now) {
    if (!stamp) return false;
    if (!*stamp) return true; // a file that appears is a change of its own
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t changed = std::max((*stamp)->mtime_ns, (*stamp)->ctime_ns);
    // A clock set back makes every change look recent: nothing is kept until it has passed.
    return now_ns - changed >= std::chrono::duration_cast<std::chrono::nanoseconds>(SETTLE).count();
}

} // namespace common::stamp
