#include "sessions/scrollback.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "sessions/terminals.hpp"

namespace app::sessions::scrollback {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view T = "kestrune::commands";
}

std::expected<fs::path, std::string> path(std::string_view project_id, std::string_view session_id) {
    auto dir = storage::project_dir(project_id);
    if (!dir) return std::unexpected(dir.error().text);
    const fs::path folder = *dir / "scrollback";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(storage::io_error(ec).text);
    if (session_id.find('/') != std::string_view::npos || session_id.find("..") != std::string_view::npos)
        return std::unexpected("invalid session_id for scrollback: " + std::string(session_id));
    return folder / (std::string(session_id) + ".ansi");
}

std::expected<void, std::string> save(std::string_view project_id, std::string_view session_id, std::string_view content) {
    auto p = path(project_id, session_id);
    if (!p) return std::unexpected(p.error());
    log::debug(T, "save_terminal_scrollback",
               {{"project_id", project_id}, {"session_id", session_id}, {"bytes", content.size()}});
    // A unique temporary per save: two saves of one session never write into the same file.
    auto written = common::file::write_atomic(*p, content, {.mode = 0666, .mode_before_umask = true});
    if (!written) return std::unexpected(common::file::message(written.error()));
    return {};
}

std::expected<std::optional<std::string>, std::string> load(std::string_view project_id, std::string_view session_id) {
    auto p = path(project_id, session_id);
    if (!p) return std::unexpected(p.error());
    auto text = common::file::read_if_exists(*p);
    if (!text) return std::unexpected(common::errno_text(text.error()));
    if (!*text) {
        log::debug(T, "load_terminal_scrollback miss", {{"project_id", project_id}, {"session_id", session_id}});
        return std::optional<std::string>{};
    }
    if (!common::text::is_valid_utf8(**text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    log::debug(T, "load_terminal_scrollback hit",
               {{"project_id", project_id}, {"session_id", session_id}, {"bytes", (*text)->size()}});
    return std::move(*text);
}

std::expected<void, std::string> clear(std::string_view project_id, std::string_view session_id) {
    auto p = path(project_id, session_id);
    if (!p) return std::unexpected(p.error());
    log::debug(T, "clear_terminal_scrollback", {{"project_id", project_id}, {"session_id", session_id}});
    std::error_code ec;
    fs::remove(*p, ec);
    if (ec) return std::unexpected(storage::io_error(ec).text);
    return {};
}

std::expected<JsonlStat, std::string> jsonl_mtime_ms(const fs::path& project_cwd, std::string_view session_id) {
    // The id becomes a file name under ~/.claude: checked before the path is made.
    if (!valid_session_id(session_id)) return std::unexpected("invalid session id: " + std::string(session_id));
    const auto p = claude_paths::predict_jsonl_path(project_cwd, session_id);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return JsonlStat{};
        return std::unexpected(common::errno_text(errno));
    }
    if (st.st_mtim.tv_sec < 0) return std::unexpected(std::string("time is before the Unix epoch"));
    return JsonlStat{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000};
}

} // namespace app::sessions::scrollback
