#pragma once
// The app's durable write of a whole file, and the lock of the guarded writes (the editor's
// compare-and-write, the per-project task lists).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app::tasks {

// Held by every write that compares a file's content before replacing it.
extern std::mutex WRITE_LOCK;

// Replaces the whole file through the common atomic writer. A link is written through to the file
// it resolves to (a dangling one is refused); the parents are created; without `mode` the target
// keeps its permission bits (its low nine), a new file gets 0666 less the umask. The error is one
// of "{} is a broken symlink: {}", "tasks path has no parent", "mkdir failed: {}", "temp create
// failed: {}", "temp write failed: {}", "temp chmod failed: {}", "temp fsync failed: {}",
// "rename failed: {}".
std::expected<void, std::string> atomic_write_mode(const std::filesystem::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode = std::nullopt);

} // namespace app::tasks
