#pragma once
// This Mac's daemon as a per-user launchd agent, lower half: the paths the service uses, the
// launchd operations and the daemon's own subcommands behind one interface, and the command
// runner under them with a time limit and bounded capture.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"

namespace app::link::service {

namespace fs = std::filesystem;

inline constexpr std::string_view LABEL = "com.kestrune.dudove";
inline constexpr std::string_view LAUNCHCTL = "/bin/launchctl";

struct ServiceEnv {
    fs::path home;
    fs::path plist;
    std::optional<fs::path> bin_override;
    std::optional<fs::path> app_executable;
    std::optional<fs::path> crash_reports;

    static ServiceEnv from_system_with(const std::optional<fs::path>& resources);
};

class Launcher {
public:
    virtual ~Launcher() = default;
    virtual std::expected<void, common::Error> kickstart(const fs::path& plist) = 0;
    virtual std::expected<void, common::Error> install(const fs::path& executable, const fs::path& home) = 0;
    virtual std::expected<std::string, common::Error> version(const fs::path& executable, const fs::path& home) = 0;
    virtual std::expected<std::string, common::Error> inspect() = 0;
    virtual std::expected<void, common::Error> bootout() = 0;
    virtual std::expected<void, common::Error> bootstrap(const fs::path& plist) = 0;
};

// Every limit and pause of the launchd operations, so tests run them short.
struct LaunchTiming {
    std::chrono::milliseconds launchctl_limit{10'000};
    std::chrono::milliseconds install_limit{20'000};
    std::chrono::milliseconds version_limit{10'000};
    int bootstrap_tries = 8;
    std::chrono::milliseconds bootstrap_pause{400};
};

class Launchctl final : public Launcher {
public:
    explicit Launchctl(fs::path program = fs::path(LAUNCHCTL), uid_t uid = ::getuid(), LaunchTiming timing = {})
        : program_(std::move(program)), uid_(uid), timing_(timing) {}
    // /bin/launchctl, or the stand-in KESTRUNE_LAUNCHCTL names (Linux has no launchd).
    static Launchctl system();
    // Whether the program is there to run: Linux has none unless a stand-in is named.
    bool available() const;

    std::expected<void, common::Error> kickstart(const fs::path& plist) override;
    std::expected<void, common::Error> install(const fs::path& executable, const fs::path& home) override;
    std::expected<std::string, common::Error> version(const fs::path& executable, const fs::path& home) override;
    std::expected<std::string, common::Error> inspect() override;
    std::expected<void, common::Error> bootout() override;
    std::expected<void, common::Error> bootstrap(const fs::path& plist) override;

private:
    std::string target() const;
    std::expected<void, common::Error> bootstrap_once(const fs::path& plist);

    fs::path program_;
    uid_t uid_;
    LaunchTiming timing_;
};

std::vector<std::string> bootstrap_argv(uid_t uid, const fs::path& plist);

// Runs one prepared command: standard output kept (64 KiB) only when `capture`, standard error
// (4 KiB) for the failure text; `what` names it in messages.
std::expected<std::string, common::Error> run_inner(common::process::Spec command, std::string_view what,
                                                  std::chrono::milliseconds limit, bool capture);
// "exit status: 1", "signal: 9 (SIGKILL)"
std::string exit_text(int status, int signal);

} // namespace app::link::service
