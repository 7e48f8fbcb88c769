/*
 * Stores the terminal output of a session as one file, and reads the size and time of a session's
 * transcript. save, load and clear all start in place, which walks from the data root to the
 * scrollback folder one directory at a time and returns an open descriptor with the file name.
 * They then work relative to that descriptor, so swapping a folder for a link after the walk does
 * not redirect them. jsonl_mtime_ms stands apart: it uses a plain path and follows links.
 */
#include "sessions/scrollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "sessions/terminals.hpp"

namespace app::sessions::scrollback {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view T = "kestrune::commands";

// Opening a directory without following links fails with ELOOP or ENOTDIR when a link or a plain
// file stands in its place; both get one readable text, other errors the system's own.
std::string refusal(int err, std::string_view what) {
    if (err == ELOOP || err == ENOTDIR) return fmt::format("refused: {} is a symbolic link or not a folder", what);
    return fmt::format("{}: {}", what, common::errno_text(err));
}

// The folder and the file name of a session's scrollback. Under the data root nothing is followed:
// a link planted as "projects", a project's folder or "scrollback" would send the write elsewhere.
struct Place {
    common::UniqueFd folder;
    std::string name;
};

// The project's folder must exist already, while the scrollback folder is created on demand. As
// load and clear come through here too, they can also leave an empty folder behind.
std::expected<Place, common::Error> place(std::string_view project_id, std::string_view session_id) {
    auto dir = storage::project_dir(project_id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Two steps up from <root>/projects/<id> is the root, from which the loop below walks down
    // again.
    const fs::path root = dir->parent_path().parent_path();
    // The root itself may be reached through a link: this open does not forbid it. The stricter
    // rule starts below it.
    common::UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return std::unexpected(common::Error::io(refusal(errno, root.native())));
    for (std::string_view step : {std::string_view("projects"), project_id}) {
        auto next = common::file::open_at(at.get(), step, O_RDONLY | O_DIRECTORY);
        if (!next) return std::unexpected(common::Error::io(refusal(next.error(), step)));
        // The assignment closes the previous directory, so one descriptor is held at a time and
        // none is left open on an early return.
        at = std::move(*next);
    }
    // EEXIST is accepted whatever the existing entry is; the open that follows decides whether it
    // is a real directory.
    if (::mkdirat(at.get(), "scrollback", 0700) != 0 && errno != EEXIST) return std::unexpected(common::Error::io(refusal(errno, "scrollback")));
    auto folder = common::file::open_at(at.get(), "scrollback", O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(common::Error::io(refusal(folder.error(), "scrollback")));
    // A NUL byte would cut the name the system sees: "s1.ansi\0x" would be "s1.ansi".
    if (session_id.find('/') != std::string_view::npos || session_id.find("..") != std::string_view::npos ||
        session_id.find('\0') != std::string_view::npos)
        return std::unexpected(common::Error::invalid("invalid session_id for scrollback: " + std::string(session_id)));
    // The id "s1" becomes "s1.ansi". The descriptor moves to the caller, who keeps the folder open
    // for as long as the Place lives.
    return Place{std::move(*folder), std::string(session_id) + ".ansi"};
}

} // namespace

// Wraps the one piece in a span over the parameter, which lives until the call returns.
std::expected<void, common::Error> save(std::string_view project_id, std::string_view session_id, std::string_view content) {
    return save(project_id, session_id, std::span<const std::string_view>(&content, 1));
}

// The pieces are handed on as they are, not joined in memory first; the sum of their sizes serves
// the log line only.
std::expected<void, common::Error> save(std::string_view project_id, std::string_view session_id,
                                        std::span<const std::string_view> content) {
    auto p = place(project_id, session_id);
    if (!p) return std::unexpected(p.error());
    std::size_t bytes = 0;
    for (const auto piece : content) bytes += piece.size();
    log::debug(T, "save_terminal_scrollback", {{"project_id", project_id}, {"session_id", session_id}, {"bytes", bytes}});
    // A unique temporary per save: two saves of one session never write into the same file.
    auto written = common::file::write_atomic_at(p->folder.get(), p->name, content, {.mode = 0600});
    if (!written) return std::unexpected(common::Error::io(common::file::message(written.error())));
    return {};
}

// An empty optional means nothing was ever saved or it was cleared, which differs from a saved
// file of zero bytes: that gives an empty string.
std::expected<std::optional<std::string>, common::Error> load(std::string_view project_id, std::string_view session_id) {
    auto p = place(project_id, session_id);
    if (!p) return std::unexpected(p.error());
    // Non-blocking, so that a FIFO under the name cannot hang the command.
    auto file = common::file::open_at(p->folder.get(), p->name, O_RDONLY | O_NONBLOCK);
    if (!file && file.error() == ENOENT) {
        log::debug(T, "load_terminal_scrollback miss", {{"project_id", project_id}, {"session_id", session_id}});
        return std::optional<std::string>{};
    }
    if (!file) {
        if (file.error() == ELOOP) return std::unexpected(common::Error::forbidden(fmt::format("refused: {} is a symbolic link", p->name)));
        return std::unexpected(common::Error::io(common::errno_text(file.error())));
    }
    struct stat st {};
    // fstat asks about the opened file, not the name, so the file that is checked is the one that
    // gets read. A directory or FIFO can be opened read-only and is turned away here.
    if (::fstat(file->get(), &st) != 0) return std::unexpected(common::Error::io(common::errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error::forbidden(fmt::format("refused: {} is not a regular file", p->name)));
    auto text = common::file::read_fd(file->get());
    if (!text) return std::unexpected(common::Error::io(common::errno_text(text.error())));
    // The text is refused as a whole if one sequence is broken; nothing is replaced or cut off.
    if (!common::text::is_valid_utf8(*text)) return std::unexpected(common::Error::unreadable("stream did not contain valid UTF-8"));
    log::debug(T, "load_terminal_scrollback hit",
               {{"project_id", project_id}, {"session_id", session_id}, {"bytes", text->size()}});
    return std::optional<std::string>(std::move(*text));
}

// Clearing a session without a file succeeds, so callers need not check first.
std::expected<void, common::Error> clear(std::string_view project_id, std::string_view session_id) {
    auto p = place(project_id, session_id);
    if (!p) return std::unexpected(p.error());
    log::debug(T, "clear_terminal_scrollback", {{"project_id", project_id}, {"session_id", session_id}});
    // Removes a link itself, never what it points at.
    if (::unlinkat(p->folder.get(), p->name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(common::Error::io(common::errno_text(errno)));
    return {};
}

std::expected<JsonlStat, common::Error> jsonl_mtime_ms(const fs::path& project_cwd, std::string_view session_id) {
    // The id becomes a file name under ~/.claude: checked before the path is made.
    if (!valid_session_id(session_id)) return std::unexpected(common::Error::invalid("invalid session id: " + std::string(session_id)));
    const auto p = claude_paths::predict_jsonl_path(project_cwd, session_id);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        // Only a missing file or folder counts as "no transcript"; a lack of permission, for
        // example, is reported as an error.
        if (errno == ENOENT) return JsonlStat{};
        return std::unexpected(common::Error::io(common::errno_text(errno)));
    }
    // Checked before the casts below, which would turn a negative second into an enormous time.
    if (st.st_mtim.tv_sec < 0) return std::unexpected(common::Error::invalid("time is before the Unix epoch"));
    // Nanoseconds are cut down to whole milliseconds: 1700000000 s and 123456789 ns give
    // 1700000000123.
    return JsonlStat{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000};
}

} // namespace app::sessions::scrollback
