/*
 * Reads and replaces the text of two CLAUDE.md files, one under the home folder and one in a
 * project, for the shell's commands. Both readers share one helper, which treats an absent file as
 * empty text and refuses text that is not UTF-8. The writers treat a missing folder differently:
 * the global one creates it, the project one fails. The command functions unpack arguments and
 * pass errors on; no state is kept between calls.
 */
#include "workspace/memory.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "base/tasks.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace app::workspace::memory {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::commands";

std::string shown(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// `what` only labels the log lines, so a failure can be traced to the reader that asked.
std::expected<std::string, common::Error> read_memory(const fs::path& path, std::string_view what) {
    log::debug(TARGET, what, {{"path", shown(path)}});
    auto bytes = common::file::read(path, common::file::OUTSIDE);
    common::Error error;
    // Absence is an answer, not a failure: the caller gets empty text and cannot tell it from an
    // empty file. Other errors, such as EACCES, go on to the branch below.
    if (!bytes && bytes.error() == ENOENT) {
        log::debug(TARGET, std::string(what) + ": absent", {{"path", shown(path)}});
        return std::string();
    }
    // The good case returns inside this chain, so the warning after it sees only failures, with
    // `error` filled by one of the two branches. The read error is tested first because the UTF-8
    // check dereferences `bytes`.
    if (!bytes) error = common::Error::unreadable(common::errno_text(bytes.error()));
    else if (!common::text::is_valid_utf8(*bytes)) error = common::Error::unreadable("stream did not contain valid UTF-8");
    else return std::move(*bytes);
    log::warn(TARGET, std::string(what) + " failed", {{"path", shown(path)}, {"error", error.text}});
    return std::unexpected(std::move(error));
}

} // namespace

std::expected<std::string, common::Error> read_global_memory() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    return read_memory(*home / ".claude" / "CLAUDE.md", "read_global_memory");
}

std::expected<std::string, common::Error> read_project_memory(const fs::path& project) {
    return read_memory(project / "CLAUDE.md", "read_project_memory");
}

std::expected<void, common::Error> write_global_memory(std::string_view content) {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    const fs::path dir = *home / ".claude";
    log::info(TARGET, "write_global_memory", {{"dir", shown(dir)}, {"bytes", content.size()}});
    std::error_code ec;
    // A folder that already exists is no error here, so later writes pass straight through.
    fs::create_directories(dir, ec);
    if (ec) {
        const std::string error = common::errno_text(ec.value());
        log::warn(TARGET, "write_global_memory: mkdir failed", {{"dir", shown(dir)}, {"error", error}});
        return std::unexpected(common::Error::io(error));
    }
    if (auto written = tasks::atomic_write_mode(dir / "CLAUDE.md", content); !written) {
        log::warn(TARGET, "write_global_memory: write failed", {{"dir", shown(dir)}, {"error", written.error()}});
        return std::unexpected(common::Error::io(std::move(written.error())));
    }
    return {};
}

std::expected<void, common::Error> write_project_memory(const fs::path& project, std::string_view content) {
    const fs::path path = project / "CLAUDE.md";
    log::info(TARGET, "write_project_memory", {{"path", shown(path)}, {"bytes", content.size()}});
    // The atomic write would make missing folders: a deleted project must stay deleted.
    common::Error error;
    struct stat st {};
    // stat follows links, so a project folder reached through a symbolic link is accepted. A
    // failed stat is reported as not found whatever its errno, with the errno text telling the
    // cases apart.
    if (::stat(project.c_str(), &st) != 0) error = common::Error::not_found(common::errno_text(errno));
    else if (!S_ISDIR(st.st_mode)) error = common::Error::invalid(common::errno_text(ENOTDIR));
    else if (auto written = tasks::atomic_write_mode(path, content); !written) error = common::Error::io(std::move(written.error()));
    else return {};
    log::warn(TARGET, "write_project_memory failed", {{"path", shown(path)}, {"error", error.text}});
    return std::unexpected(std::move(error));
}

shell::Outcome read_global_memory_command(shell::Ctx&, const shell::Args&) {
    auto text = read_global_memory();
    if (!text) return std::unexpected(text.error());
    return shell::Value(std::move(*text));
}

shell::Outcome read_project_memory_command(shell::Ctx&, const shell::Args& args) {
    auto text = read_project_memory(args.text("projectPath"));
    if (!text) return std::unexpected(text.error());
    return shell::Value(std::move(*text));
}

shell::Outcome write_global_memory_command(shell::Ctx&, const shell::Args& args) {
    if (auto done = write_global_memory(args.text("content")); !done) return std::unexpected(done.error());
    // A write has no result to show, so success is a null value.
    return shell::Value(nullptr);
}

shell::Outcome write_project_memory_command(shell::Ctx&, const shell::Args& args) {
    if (auto done = write_project_memory(args.text("projectPath"), args.text("content")); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

} // namespace app::workspace::memory
