/*
 * Identifies a state of a file by device, inode, size and times, and reads a file together with
 * that stamp. Equal stamps stand for unchanged content only once the stamp has settled, so callers
 * check both.
 */
#include "common/file_memo.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace common::file {

namespace {

// Two writes close together can receive the same timestamp, so a very recent stamp cannot tell
// them apart.
constexpr auto SETTLED = std::chrono::milliseconds(100);

Stamp of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::nanoseconds since_epoch(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

bool Stamp::operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime);
}

bool Stamp::settled() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto latest = std::max(since_epoch(mtime), since_epoch(ctime));
    // Changed 40 ms ago is not settled, 150 ms ago is. A time in the future gives a negative age
    // and is not settled either.
    return since_epoch(now) - latest >= SETTLED;
}

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat st{};
    // lstat does not follow links, so a link has no stamp.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return of(st);
}

std::expected<std::pair<std::string, std::optional<Stamp>>, int> read_stamped(const std::filesystem::path& path,
                                                                              ReadOptions options) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.regular_nofollow) flags |= O_NOFOLLOW | O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(errno);
    struct stat st{};
    // Taken from the descriptor, so stamp and bytes belong to one file even if another is renamed
    // over the path meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (options.regular_nofollow && S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (options.regular_nofollow && !S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    auto bytes = read_fd(fd.get(), options.max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    std::optional<Stamp> stamp;
    if (S_ISREG(st.st_mode)) stamp = of(st);
    return std::pair{std::move(*bytes), stamp};
}

} // namespace common::file
