// The Linux window of Kestrune Agent, showing the page compiled into it. `--page DIR` serves the
// front end from DIR instead (for its development); `--selftest` loads a built-in page that calls
// the core through the window's bridge and hears an event back, then exits 0 (1 when it fails);
// `--automation` lets one WebDriver session drive the window. Without a display the exit status
// is 101. The page may end the app, or end it and start it again with the same arguments.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>

#include "app/core.hpp"
#include "base/claude_bin.hpp"
#include "gtk/gtk_shell.hpp"

// The window's page, bundled from web/app and compiled in by the build (cmake/embed_dir.cmake).
namespace app::page_bundle {
std::span<const gtk::page::File> files();
} // namespace app::page_bundle

namespace {

int usage() {
    std::fprintf(stderr, "usage: kestrune-agent [--page DIR | --selftest] [--automation]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    app::gtk::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--selftest") options.selftest = true;
        else if (arg == "--automation") options.automation = true;
        else if (arg == "--page" && i + 1 < argc) options.page_dir = argv[++i];
        else return usage();
    }
    if (options.selftest && options.page_dir) return usage();
    // Asked for by the window tests, honoured only in a driven window.
    if (const char* mock = std::getenv("KESTRUNE_MOCK_MICROPHONE"); options.automation && mock && std::string_view(mock) == "1")
        options.mock_microphone = true;
    if (options.page_dir) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*options.page_dir, ec)) {
            std::fprintf(stderr, "kestrune-agent: %s is not a folder\n", options.page_dir->c_str());
            return 2;
        }
    }
    // Started by itself rather than by `make run`: with no claude given or found, the one the
    // checkout's commands pinned, given as `make run` gives it, to the window and what it starts.
    if (const char* given = std::getenv("KESTRUNE_CLAUDE_BIN"); (!given || !*given) && !app::claude_bin::resolve_opt() &&
        ::access(KESTRUNE_PINNED_CLAUDE, X_OK) == 0)
        ::setenv("KESTRUNE_CLAUDE_BIN", KESTRUNE_PINNED_CLAUDE, 1);
    options.bundle = app::page_bundle::files();
    app::gtk::Shell shell(std::move(options));
    const int status = app::run(shell);
    if (!shell.restart_requested()) return status;
    // The app again, as it was started; nothing of this one is left open to it.
    ::close_range(3, ~0U, 0);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "kestrune-agent: the restart failed: %s\n", std::strerror(errno));
    return 1;
}
