/*
 * Reads whole files and replaces them atomically on top of raw descriptors, reporting failures as
 * errno values. The write_atomic functions all end in write_through, which creates a temporary,
 * fills it, flushes it, gives it the target's name and then flushes the folder; that order is what
 * keeps a half-written file from showing under the target's name. Reads go through read_fd, which
 * enforces the size limit while the bytes arrive. The rest are helpers for opening, renaming and
 * creating folders relative to a path or a folder handle.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio> // renameat2

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/log.hpp"

namespace common::file {

namespace {

// errno, or 0 when `fd` is a regular file.
int not_regular(int fd) {
    // Asked of the open descriptor, not of the path, so the file examined is the very one that
    // will be read.
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return 0;
}

namespace fs = std::filesystem;

// O_EXCL fails on any name already present, a dangling link included, so a descriptor opened with
// these flags is a file this call has just created.
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string os_error(int err) { return std::generic_category().message(err); }

// The temporary at the caller's name. Its one writer at a time is the caller's rule, so a regular
// file found there is what a killed writer left, and goes.
std::expected<UniqueFd, int> create_named(int dir, const fs::path& tmp, mode_t mode) {
    // Two passes at most: the first may find a leftover and remove it, the second must succeed. A
    // name taken again in between means another writer is active, and EEXIST goes to the caller.
    for (bool retried = false;; retried = true) {
        UniqueFd fd(::openat(dir, tmp.c_str(), kCreate, mode));
        if (fd) return fd;
        if (errno != EEXIST || retried) return std::unexpected(errno);
        struct stat st{};
        if (::fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(errno);
        }
        // Said as an open that does not follow links says it.
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
        // A folder, FIFO or socket is left where it stands; only a regular file is ever unlinked
        // here.
        if (!S_ISREG(st.st_mode)) return std::unexpected(EEXIST);
        // ENOENT means the leftover vanished by itself, which frees the name just as well.
        if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    }
}

// A fresh ".<name>.tmp-<pid>-<n>" beside the target. A name taken (a leftover of an earlier
// process with the same id, or something planted) is skipped, never opened.
std::expected<UniqueFd, int> create_unique(int dir, const fs::path& target, mode_t mode, fs::path& tmp) {
    // Shared by all threads, so two writers of one target in this process draw different numbers;
    // the process id separates processes.
    static std::atomic<std::uint64_t> counter{0};
    const std::string name = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        // For the target conf/state.json, process 42 and counter 7 this gives
        // conf/.state.json.tmp-42-7. Staying in the target's folder lets the rename or link work
        // within one filesystem. The name goes out through tmp even on failure, for the error
        // report.
        tmp = target.parent_path() / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
        UniqueFd fd(::openat(dir, tmp.c_str(), kCreate, mode));
        if (fd) return fd;
        // Attempts 0 to 15 make sixteen names before EEXIST is returned; any other error ends the
        // search at once.
        if (errno != EEXIST || attempt == 15) return std::unexpected(errno);
    }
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
    return read_fd(fd.get(), options.max_bytes);
}

std::expected<std::string, int> read_fd(int fd, std::size_t max_bytes) {
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return bytes;
        // Compared by subtraction because adding could overflow when max_bytes is unbounded; bytes
        // never grows past the limit, so the difference cannot wrap. With a limit of 10 and 8
        // bytes held, a chunk of 2 passes and one of 3 is EFBIG.
        if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) return std::unexpected(EFBIG);
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, int> read_up_to(int fd, std::size_t want) {
    std::string out(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, out.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts the zero filling that was never overwritten when the file ended early.
    out.resize(got);
    return out;
}

std::expected<void, int> rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to) {
    if (from.find('\0') != std::string_view::npos || to.find('\0') != std::string_view::npos)
        return std::unexpected(EINVAL);
    // A string_view need not end in a NUL byte, so the system call gets terminated copies.
    const std::string a(from), b(to);
#ifdef __APPLE__
    if (::renameatx_np(from_dir, a.c_str(), to_dir, b.c_str(), RENAME_EXCL) != 0) return std::unexpected(errno);
#else
    if (::renameat2(from_dir, a.c_str(), to_dir, b.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
#endif
    return {};
}

std::expected<std::optional<std::string>, int> read_if_exists(const std::filesystem::path& path,
                                                              ReadOptions options) {
    auto bytes = read(path, options);
    // ENOENT alone becomes nothing; other errors, such as a refused permission, stay errors. An
    // existing empty file gives an empty string, not nullopt.
    if (!bytes && bytes.error() == ENOENT) return std::nullopt;
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

std::string_view verb(Step step) {
    switch (step) {
    case Step::Open: return "open";
    case Step::Write: return "write";
    case Step::Fsync: return "fsync";
    case Step::Chmod: return "chmod";
    case Step::Rename: return "rename";
    case Step::Link: return "link";
    }
    return "write";
}

std::string message(const WriteError& error) {
    // A failed removal of the temporary (error.cleanup) is not part of this text; a caller who
    // wants to report it reads the field.
    return fmt::format("{} {}: {}", verb(error.step), common::log::quoted(error.temporary.native()), os_error(error.err));
}

// On false, part of the bytes may already be in the file. Empty input succeeds without a system
// call.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Nothing written without an error would loop forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int sync_parent(const fs::path& path, std::string_view warning) {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return 0;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When the open fails, fsync is not tried and errno is still that of the open.
    const int err = !fd || ::fsync(fd.get()) != 0 ? errno : 0;
    if (err) common::log::warn(warning, {{"dir", dir.native()}, {"error", os_error(err)}});
    return err;
}

namespace {

// `tmp` empty: a unique name is chosen. `target` and `tmp` are relative to `dir` (AT_FDCWD for a
// path).
std::expected<void, WriteError> write_through(int dir, const fs::path& target, fs::path tmp,
                                              std::span<const std::string_view> pieces, const WriteOptions& options) {
    // create_unique fills in tmp, so from here on it names the temporary in both cases.
    auto made = tmp.empty() ? create_unique(dir, target, options.mode, tmp) : create_named(dir, tmp, options.mode);
    if (!made) return std::unexpected(WriteError{Step::Open, made.error(), tmp});
    UniqueFd fd = std::move(*made);

    // Takes the errno by value, before the close and the unlink can overwrite it. Once the
    // descriptor has been released, the reset has nothing left to close.
    auto fail = [&](Step step, int err) {
        fd.reset();
        WriteError error{step, err, tmp};
        if (::unlinkat(dir, tmp.c_str(), 0) != 0) error.cleanup = errno;
        return std::unexpected(std::move(error));
    };
    // The creation mask may have narrowed the bits.
    if (!options.mode_before_umask && ::fchmod(fd.get(), options.mode) != 0) return fail(Step::Chmod, errno);
    for (const auto piece : pieces)
        if (!write_all(fd.get(), piece)) return fail(Step::Write, errno);
    // The content must reach the disk before the name changes; otherwise a power cut could leave
    // the target's name on an incomplete file.
    if (::fsync(fd.get()) != 0) return fail(Step::Fsync, errno);
    // Ownership is given up first, so a close that reports an error is not repeated on a
    // descriptor number another thread may have received since.
    if (::close(fd.release()) != 0) return fail(Step::Write, errno);
    if (options.place == Place::Replace) {
        if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) return fail(Step::Rename, errno);
    } else {
        // A link fails with EEXIST when the target exists, where a rename would replace it.
        if (::linkat(dir, tmp.c_str(), dir, target.c_str(), 0) != 0) return fail(Step::Link, errno);
        // The content has its name; the temporary one is only a second name for it.
        (void)::unlinkat(dir, tmp.c_str(), 0);
    }
    // The target is already in place at this point, so nothing below turns into a failed write.
    if (!options.flush_folder) return {};
    // AT_FDCWD is a marker, not an open descriptor that could be flushed, so the folder is opened
    // from the target's path instead.
    if (dir == AT_FDCWD) {
        sync_parent(target, options.folder_warning);
    } else if (::fsync(dir) != 0) {
        common::log::warn(options.folder_warning, {{"error", os_error(errno)}});
    }
    return {};
}

} // namespace

std::expected<void, WriteError> write_atomic(const fs::path& target, std::string_view bytes,
                                             const WriteOptions& options) {
    return write_through(AT_FDCWD, target, {}, {&bytes, 1}, options);
}

std::expected<void, WriteError> write_atomic_via(const fs::path& target, const fs::path& temporary,
                                                 std::string_view bytes, const WriteOptions& options) {
    // An empty temporary path selects a unique name, as in write_atomic.
    return write_through(AT_FDCWD, target, temporary, {&bytes, 1}, options);
}

std::expected<void, WriteError> write_atomic_at(int dir, std::string_view name, std::string_view bytes,
                                                const WriteOptions& options) {
    return write_atomic_at(dir, name, std::span<const std::string_view>(&bytes, 1), options);
}

std::expected<void, WriteError> write_atomic_at(int dir, std::string_view name, std::span<const std::string_view> pieces,
                                                const WriteOptions& options) {
    // A slash or ".." would let the write leave the folder held open by dir.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(WriteError{Step::Open, EINVAL, fs::path(std::string(name))});
    return write_through(dir, fs::path(std::string(name)), {}, pieces, options);
}

std::expected<void, int> make_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        struct stat st{};
        // mkdir reports EEXIST for whatever has the name. stat follows links, so a link to a
        // folder counts as a folder; a plain file gives ENOTDIR.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(ENOTDIR);
    }
    if (err != ENOENT) return std::unexpected(err);
    const fs::path parent = dir.lexically_normal().parent_path();
    // Ends the recursion: a single relative name has an empty parent, and the root is its own
    // parent.
    if (parent.empty() || parent == dir) return std::unexpected(err);
    // With only a present, a/b/c fails with ENOENT, the call for a/b creates that folder, and the
    // mkdir below then adds c.
    if (auto made = make_dirs(parent, mode); !made) return made;
    // EEXIST is expected when another process was faster, or for a path such as a/b/, whose parent
    // a/b the recursion has just created.
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
    return std::unexpected(errno);
}

std::expected<std::string, int> c_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    return std::string(name);
}

std::expected<UniqueFd, int> open_at(std::optional<int> dir, std::string_view name, int flags, mode_t mode) {
    auto c = c_name(name);
    if (!c) return std::unexpected(c.error());
    int fd;
    do {
        // The two flags are added whatever the caller passes. openat ignores the folder handle
        // when the name is an absolute path.
        fd = ::openat(dir.value_or(AT_FDCWD), c->c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

} // namespace common::file
