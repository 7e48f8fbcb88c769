#pragma once
// The desktop's own programs, through which the app reaches outside itself: `open` on macOS;
// `xdg-open`, Google Chrome's launcher and the file manager's D-Bus interface on Linux. Each is
// found on PATH and started with its arguments as argv, never through a shell, behind `Programs`
// so that tests record what would run.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace app::desktop {

using common::platform::Platform;

// How a program ended: its exit code, or none when a signal ended it.
using Exit = std::optional<int>;
// "Some(code)" or "None".
std::string exit_text(Exit exit);

class Programs {
public:
    virtual ~Programs() = default;
    // Runs the program and waits for its end; the cause when it cannot be started.
    virtual std::expected<Exit, std::string> run(const std::string& program, const std::vector<std::string>& args) = 0;
    // For an opener, which may go on as the program it opened (a browser started in the
    // foreground): its end is awaited a few seconds, after which it is left running and counts
    // as a success.
    virtual std::expected<Exit, std::string> launch(const std::string& program, const std::vector<std::string>& args) {
        return run(program, args);
    }
};
// The programs found on PATH, their output discarded.
Programs& system_programs();

// "file://" and the absolute path, every byte but the unreserved ones and "/" percent-encoded: a
// comma, a quote or a space can then split nothing.
std::string file_uri(const std::filesystem::path& path);

// Shows `path` selected in its folder on a Linux desktop: the file manager's ShowItems over D-Bus,
// else the folder opened by `xdg-open`. The failure of the latter when both fail.
std::expected<Exit, std::string> show_in_folder(Programs& programs, const std::filesystem::path& path);

} // namespace app::desktop
