#pragma once
// An agent's two notes files, MEMORY.md and USER.md: lists of free-text entries separated by
// "\n§\n" under a character budget. The daemon and the agent's `mcp` process both change them, so
// every change runs under an exclusive flock on a lock file and rewrites the file by a rename.
// Operations take the agent's folder and never the daemon's state, so the MCP process uses them as is.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"

namespace dudove::memory {

namespace fs = std::filesystem;
using common::Error;

enum class Target { Memory, User };

// "memory" / "user"; anything else is refused.
std::optional<Target> target_from_name(std::string_view name);
std::string_view name_of(Target target);
std::string_view file_name(Target target); // MEMORY.md / USER.md
std::size_t limit_of(Target target);       // 2200 / 1375 characters
std::string_view title_of(Target target);  // MÉMOIRE / PROFIL

// SOUL.md, given whole at an agent's creation or replaced by the owner, has its own cap.
inline constexpr std::size_t SOUL_MAX = 20'000; // characters
// "âme : 20000 caractères au plus"
std::string soul_too_long();

struct Usage {
    std::size_t used = 0; // characters of the entries joined by "\n§\n"
    std::size_t limit = 0;
    std::size_t entries = 0;
    bool operator==(const Usage&) const = default;
};
// {"used":…,"limit":…,"entries":…} in that order.
common::json::Ordered to_json(const Usage& usage);

// The failure of a whole-file replacement.
struct ReplaceError {
    enum class Kind { Refused, Busy, Failed, Changed };
    Kind kind;
    // Refused, Failed: the message; Changed: the file's current text; Busy: empty.
    std::string text;

    static ReplaceError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
    static ReplaceError busy() { return {Kind::Busy, {}}; }
    static ReplaceError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
    static ReplaceError changed(std::string current) { return {Kind::Changed, std::move(current)}; }
    bool operator==(const ReplaceError&) const = default;
};

inline constexpr std::string_view BUSY_MESSAGE = "mémoire occupée, réessaie";

// Unicode White_Space.
bool is_blank(char32_t c);

// The text trimmed of white space, or why it cannot be an entry.
std::expected<std::string, Error> check_text(std::string_view text);
// A file's entries: "§" lines (white space around allowed) separate, entries are trimmed, blank
// ones dropped; CRLF reads as LF.
std::vector<std::string> split_entries(std::string_view text);
std::string join_entries(const std::vector<std::string>& entries);

// Readers take no lock: files only change by a rename.
std::expected<std::vector<std::string>, Error> entries(const fs::path& dir, Target target);
std::expected<Usage, Error> usage(const fs::path& dir, Target target);
// Both files as the block of the agent's system prompt; a read failure shows inside the block.
std::string render_block(const fs::path& dir);

// How long a writer waits for the lock held elsewhere, in steps; tests shorten it.
struct LockWait {
    std::chrono::milliseconds limit{5'000};
    std::chrono::milliseconds step{25};
};

// One entry changed under the lock; the usage after the write, or why not.
std::expected<Usage, Error> add(const fs::path& dir, Target target, std::string_view text,
                                      const LockWait& wait = {});
std::expected<Usage, Error> patch(const fs::path& dir, Target target, std::string_view old_text,
                                        std::string_view new_text, const LockWait& wait = {});
std::expected<Usage, Error> remove(const fs::path& dir, Target target, std::string_view text,
                                         const LockWait& wait = {});
// The whole file replaced under the lock; with `base`, only when the file still holds what the
// caller read (up to white space around entries, line endings and extra separators).
std::expected<Usage, ReplaceError> replace_all_if(const fs::path& dir, Target target, std::string_view text,
                                                  std::optional<std::string_view> base = std::nullopt,
                                                  const LockWait& wait = {});
// Checks the size and writes the whole list. The caller holds the lock.
std::expected<Usage, Error> write(const fs::path& dir, Target target, const std::vector<std::string>& entries);

// run/memory-<id>.lock when the folder is agents/<id> in a home with a `run` folder, else
// <folder>/.memory.lock.
fs::path lock_file(const fs::path& dir);

// The lock, held until this object is destroyed.
class Lock {
public:
    explicit Lock(common::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    common::UniqueFd fd_;
};
// The lock stayed held elsewhere for the whole wait.
struct Busy {};
using LockError = std::variant<Busy, std::string>;
// Tries every `wait.step` for at most `wait.limit`.
std::expected<Lock, LockError> acquire(const fs::path& dir, const LockWait& wait = {});

} // namespace dudove::memory
