#pragma once
// The processes whose command line names a project folder, stopping one, and the openers that
// reach outside the app: a Chrome app window, the file manager and the default browser, through
// the desktop's programs of the platform (`open` on macOS, `xdg-open` and D-Bus on Linux).
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "base/desktop.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::processes {

struct ProcessInfo {
    int pid = 0;
    std::string command;
};

// The processes of `ps -ax -o pid=,command=` output that name `project_path`, without the app's
// own claude sessions and development builds; commands cut to 200 characters.
std::vector<ProcessInfo> parse_ps(std::string_view out, std::string_view project_path);
std::expected<std::vector<ProcessInfo>, common::Error> list(std::string_view project_path);
// Refuses pids below 2 and the app's own process and group, then runs `kill -- <pid>`.
std::expected<void, common::Error> kill(long long pid);

using desktop::Platform;

// "scheme://host" of an address, without credentials, or "invalide".
std::string origin_of(std::string_view url);
// Only http and https addresses are opened. On Linux the app window is Google Chrome's when it is
// installed, else the address goes to the default browser.
std::expected<void, common::Error> open_chrome(desktop::Programs& programs, std::string_view url, std::uint64_t width,
                                             std::uint64_t height, Platform platform = common::platform::HOST);
std::expected<void, common::Error> reveal_in_finder(desktop::Programs& programs, std::string_view path,
                                                  Platform platform = common::platform::HOST);
std::expected<void, common::Error> open_external_url(desktop::Programs& programs, std::string_view url,
                                                   Platform platform = common::platform::HOST);

std::optional<std::string> is_i32(const nlohmann::ordered_json& value);

shell::Outcome list_processes(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome kill_process(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome open_chrome_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome reveal_in_finder_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome open_external_url_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::processes
