#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"

namespace common::file {

namespace {

// errno, or 0 when `fd` is a regular file.
int not_regular(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return 0;
}

} // namespace

std::expected<std::string, int> read(const std::filesystem::path& path, ReadOptions options) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.regular_nofollow) flags |= O_NOFOLLOW | O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(errno);
    if (options.regular_nofollow) {
        if (int err = not_regular(fd.get())) return std::unexpected(err);
    }
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return bytes;
        if (static_cast<std::size_t>(n) > options.max_bytes - bytes.size()) return std::unexpected(EFBIG);
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<std::optional<std::string>, int> read_if_exists(const std::filesystem::path& path,
                                                              ReadOptions options) {
    auto bytes = read(path, options);
    if (!bytes && bytes.error() == ENOENT) return std::nullopt;
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

} // namespace common::file
