#pragma once
// The Linux service install: `install-service --system [--user NAME]` writes a systemd unit and
// (re)starts it, `uninstall-service --system` stops it and moves the unit aside. Every call to
// systemd goes through a `Systemctl`, so the whole flow runs against a stand-in in tests.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace dudove::systemd {

namespace fs = std::filesystem;

inline constexpr std::string_view UNIT_PATH = "/etc/systemd/system/kestrune-dudove.service";
inline constexpr std::string_view UNIT_NAME = "kestrune-dudove.service";
inline constexpr std::string_view DEFAULT_USER = "kestrune";

class Systemctl {
public:
    virtual ~Systemctl() = default;
    // Runs `systemctl args…`; a failure carries the French text to show, not_found when systemd
    // does not know the unit.
    virtual std::expected<void, common::Error> run(const std::vector<std::string>& args) = 0;
};

// The real `systemctl`, bounded to 120 s per call.
class RealSystemctl final : public Systemctl {
public:
    std::expected<void, common::Error> run(const std::vector<std::string>& args) override;
};

// A systemctl run that ended with `status` and wrote `err`: not_found when systemd says it has no
// such unit, upstream otherwise.
common::Error systemctl_failure(const std::vector<std::string>& args, int status, std::string_view err);

struct Account {
    uid_t uid = 0;
    fs::path home;
};

// What the install asks of the machine; the defaults ask the real one.
struct Host {
    std::function<uid_t()> euid;
    std::function<std::expected<fs::path, common::Error>()> exe_path;
    std::function<std::expected<Account, common::Error>(std::string_view)> lookup_user;
    std::function<std::optional<uid_t>(const fs::path&)> owner_of; // follows links
    const common::Clock* clock = nullptr;

    static Host real();
};

// `install-service` / `uninstall-service`: the text to print, or the error to show.
std::expected<std::string, common::Error> command(std::string_view name, const std::vector<std::string>& args,
                                                  Systemctl& systemctl, const fs::path& unit_path);
std::expected<std::string, common::Error> command_with(std::string_view name, const std::vector<std::string>& args,
                                                       Systemctl& systemctl, const fs::path& unit_path, const Host& host);

// The service account named by the arguments, or nothing when they are not accepted.
std::optional<std::string> parse_install_args(const std::vector<std::string>& args);
bool valid_user_name(std::string_view name);
// Only plain absolute paths go into the unit: no "..", no blank, nothing systemd would expand.
bool unit_path_ok(const fs::path& path);
std::expected<std::string, common::Error> render_unit(std::string_view user, const fs::path& home, const fs::path& exe);

// Writes the unit atomically (0644), then daemon-reload, enable, restart.
std::expected<void, common::Error> install_system(Systemctl& systemctl, const fs::path& unit_path, std::string_view unit);
// disable --now, then moves the unit to "<unit>.removed-<ms>": that path, or nothing without a unit.
std::expected<std::optional<fs::path>, common::Error> uninstall_system(
    Systemctl& systemctl, const fs::path& unit_path, const common::Clock& clock = common::SystemClock::instance());

} // namespace dudove::systemd
