#pragma once
// The processes whose command line names a project folder, stopping one, and the openers that
// reach outside the app: a Chrome app window, the file manager and the default browser. `open`
// and Chrome are macOS programs, so they sit behind `Opener`; the Linux build opens nothing.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"

namespace app::workspace::processes {

struct ProcessInfo {
    int pid = 0;
    std::string command;
};

// The processes of `ps -ax -o pid=,command=` output that name `project_path`, without the app's
// own claude sessions and development builds; commands cut to 200 characters.
std::vector<ProcessInfo> parse_ps(std::string_view out, std::string_view project_path);
std::expected<std::vector<ProcessInfo>, std::string> list(std::string_view project_path);
// Refuses pids below 2 and the app's own process and group, then runs `kill -- <pid>`.
std::expected<void, std::string> kill(long long pid);

// Runs `open` with its arguments: the exit code, nothing when a signal ended it, or why it could
// not start.
class Opener {
public:
    virtual ~Opener() = default;
    virtual std::expected<std::optional<int>, std::string> open(const std::vector<std::string>& args) = 0;
};
// The platform's: none on Linux, where every call fails to start.
Opener& platform_opener();

// "scheme://host" of an address, without credentials, or "invalide".
std::string origin_of(std::string_view url);
std::expected<void, std::string> open_chrome(Opener& opener, std::string_view url, std::uint64_t width, std::uint64_t height);
std::expected<void, std::string> reveal_in_finder(Opener& opener, std::string_view path);
std::expected<void, std::string> open_external_url(Opener& opener, std::string_view url);

std::optional<std::string> is_i32(const nlohmann::ordered_json& value);

shell::Result list_processes(shell::Ctx& ctx, const shell::Args& args);
shell::Result kill_process(shell::Ctx& ctx, const shell::Args& args);
shell::Result open_chrome_command(shell::Ctx& ctx, const shell::Args& args);
shell::Result reveal_in_finder_command(shell::Ctx& ctx, const shell::Args& args);
shell::Result open_external_url_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::processes
