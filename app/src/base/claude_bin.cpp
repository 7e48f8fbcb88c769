/*
 * Finds an executable by trying sources in order and returning the first hit, and wraps a chosen
 * path as a process description. An environment pin settles the matter alone; without it come the
 * PATH folders, the `which` program, fixed system paths and install folders under the home. No
 * result is kept between calls, so a program installed or removed while the app runs is seen at
 * the next one.
 */
#include "base/claude_bin.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "common/text.hpp"

namespace app::claude_bin {

namespace fs = std::filesystem;

namespace {

// The error_code form turns a missing or unreachable path into false where the other form would
// throw. Links are followed, so a link to a regular file counts.
bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

} // namespace

std::optional<fs::path> resolve_opt() {
    // The one the daemon was given (`make run` gives both the same): no other is looked for.
    if (const char* pinned = std::getenv("KESTRUNE_CLAUDE_BIN"); pinned && *pinned) {
        const fs::path bin(pinned);
        if (regular(bin) && ::access(bin.c_str(), X_OK) == 0) return bin;
        log::warn("kestrune::claude_bin", "KESTRUNE_CLAUDE_BIN n'est pas un fichier exécutable", {{"bin", common::text::utf8_lossy(pinned)}});
        return std::nullopt;
    }
    // An empty or relative PATH entry names the folder we happen to run in: a repository's own
    // `claude` would be taken for the owner's.
    if (const char* path = std::getenv("PATH"))
        for (std::string_view dir : common::text::split(path, ':'))
            if (fs::path folder{std::string(dir)}; folder.is_absolute())
                if (fs::path candidate = folder / "claude"; regular(candidate)) return candidate;

    common::process::Spec which{.program = "which", .args = {"claude"}};
    which.err = common::process::Stdio::Null;
    if (auto out = common::process::run(which, std::chrono::seconds(5)); out && out->status == 0) {
        // `which` ends its answer with a newline, which would otherwise become part of the file
        // name.
        const std::string text(common::text::trim_ascii(common::text::utf8_lossy(out->out)));
        if (fs::path found{text}; found.is_absolute() && regular(found)) return found;
    }

    for (const char* fixed : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/usr/bin/claude"})
        if (regular(fixed)) return fs::path(fixed);
    const char* home_env = std::getenv("HOME");
    if (!home_env || !common::text::is_valid_utf8(home_env)) return std::nullopt;
    const fs::path home(home_env);
    for (const char* rel : {".claude/local/claude", ".local/bin/claude", ".npm-global/bin/claude", ".bun/bin/claude",
                            ".volta/bin/claude", ".cargo/bin/claude"})
        if (regular(home / rel)) return home / rel;
    // Without nvm the iterator fails to open, ec is set and the loop body does not run. Otherwise
    // the first version folder holding bin/claude wins, in the order the file system lists them.
    std::error_code ec;
    for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec))
        if (fs::path candidate = it->path() / "bin/claude"; regular(candidate)) return candidate;
    return std::nullopt;
}

common::process::Spec build_pty_command_builder(const fs::path& program) {
    return common::process::Spec{.program = program.native()};
}

} // namespace app::claude_bin
