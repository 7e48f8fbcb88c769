#pragma once
// Whole-file reads for state and settings files, and the one atomic writer every state file goes
// through. Failures are errno values, so each caller keeps its own wording of the message.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace common::file {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

struct ReadOptions {
    // Refuses a link in the last component (ELOOP) and anything but a regular file: EISDIR for a
    // folder, EINVAL for the rest. The open does not block, so a FIFO cannot hang the reader.
    bool regular_nofollow = false;
    // More bytes than this is EFBIG.
    std::size_t max_bytes = unbounded;
};

// For a file read or copied out of a project or a home folder, which someone else may have put
// there: a link (to a secret, /dev/zero, a FIFO) or a huge file is refused instead of followed.
inline constexpr std::size_t OUTSIDE_MAX_BYTES = 16 << 20;
inline constexpr ReadOptions OUTSIDE{.regular_nofollow = true, .max_bytes = OUTSIDE_MAX_BYTES};

// The whole file, or the errno of the open or read that failed (ENOENT when it does not exist).
std::expected<std::string, int> read(const std::filesystem::path& path, ReadOptions options = {});
// The rest of an open file, from its current offset; EFBIG past `max_bytes`.
std::expected<std::string, int> read_fd(int fd, std::size_t max_bytes = unbounded);
// The same, with nothing instead of ENOENT.
std::expected<std::optional<std::string>, int> read_if_exists(const std::filesystem::path& path,
                                                              ReadOptions options = {});
// Up to `want` bytes from the current offset of an open file; fewer only at its end.
std::expected<std::string, int> read_up_to(int fd, std::size_t want);

// Where the finished temporary goes.
enum class Place {
    Replace, // renamed over the target, whatever stands there (a link there is replaced, not followed)
    Create,  // linked to the target's name: an existing file is never replaced (EEXIST)
};

// What a failed flush of a folder logs when its writer names nothing else.
inline constexpr std::string_view DEFAULT_FOLDER_WARNING = "fsync du dossier impossible";

struct WriteOptions {
    // Permission bits of the new file, set exactly whatever the umask, so a private file stays private.
    mode_t mode = 0600;
    // `mode` goes to the creation alone and the process's umask narrows it, as for any new file.
    bool mode_before_umask = false;
    Place place = Place::Replace;
    // The warning logged when the folder cannot be flushed after the rename: each writer's own.
    std::string_view folder_warning = DEFAULT_FOLDER_WARNING;
    // False leaves the rename to the system's writeback: a power cut may then undo it, and the
    // older file stands, whole. For a change cheap to lose that is written often.
    bool flush_folder = true;
};

enum class Step { Open, Write, Fsync, Chmod, Rename, Link };

struct WriteError {
    Step step;
    int err; // errno of the failed step
    std::filesystem::path temporary;
    // errno of the temporary's removal when that failed too, else 0. Nothing is created, so nothing
    // is removed, when the open fails.
    int cleanup = 0;
};

// The step's verb: "open", "write", "fsync", "chmod", "rename" or "link".
std::string_view verb(Step step);
// "<verb> <quoted temporary>: <system error>".
std::string message(const WriteError& error);

// Writes `bytes` to a temporary created exclusively beside `target` (never through a link) under a
// unique ".<name>.tmp-<pid>-<n>", flushes it, puts it in place and flushes the folder. The target is
// the old file or the whole new one, never a mix; the temporary is removed on every failure. A
// failed folder flush is only logged.
std::expected<void, WriteError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                             const WriteOptions& options = {});
// The same through a temporary whose name the caller's file format fixes (beside the target). Its
// writers take turns, so a regular file found there is a killed writer's leftover and is replaced;
// a link or anything else there refuses the write.
std::expected<void, WriteError> write_atomic_via(const std::filesystem::path& target,
                                                 const std::filesystem::path& temporary, std::string_view bytes,
                                                 const WriteOptions& options = {});

// The same into the folder open at `dir`, under the one-component `name`: nothing on the way is
// resolved again, so a link put in place of a folder of the path cannot lead the write elsewhere.
// EINVAL for a name that is not one component or holds a NUL byte.
std::expected<void, WriteError> write_atomic_at(int dir, std::string_view name, std::string_view bytes,
                                                const WriteOptions& options = {});
// The same with the file's bytes in pieces, written one after the other (a ring's two halves).
std::expected<void, WriteError> write_atomic_at(int dir, std::string_view name, std::span<const std::string_view> pieces,
                                                const WriteOptions& options = {});

// The name as a C string; EINVAL when it holds a NUL byte (it would silently cut the name).
std::expected<std::string, int> c_name(std::string_view name);

// openat(2) without following a link in the last component, close-on-exec; no folder handle
// means relative to the current folder. The raw errno on failure.
std::expected<UniqueFd, int> open_at(std::optional<int> dir, std::string_view name, int flags, mode_t mode = 0);

// Creates the missing folders of `dir`, each with `mode` (the creation mask may narrow it); the
// folders already there keep theirs. The errno of the mkdir that failed.
std::expected<void, int> make_dirs(const std::filesystem::path& dir, mode_t mode);

// Writes all of `bytes`, retrying short writes and interruptions; false with errno set (EIO when
// a write takes nothing).
bool write_all(int fd, std::string_view bytes);

// rename(2) between folder handles that fails with EEXIST instead of replacing the target; EINVAL
// for a name holding a NUL byte, which would silently cut it.
std::expected<void, int> rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Flushes the folder holding `path` to disk; nothing when the path has no folder part. A failure is
// logged (`warning`) and its errno returned, 0 otherwise.
int sync_parent(const std::filesystem::path& path, std::string_view warning = DEFAULT_FOLDER_WARNING);

} // namespace common::file
