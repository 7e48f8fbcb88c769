#pragma once
// Which work the daemon's first argument names, on which system. `install-service` and
// `uninstall-service` manage systemd on Linux, before any home is made, and the per-user launchd
// agent on macOS, once the home is laid out.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/platform.hpp"
#include "service/launchd.hpp"

namespace dudove::service {

using Platform = common::platform::Platform;
inline constexpr Platform HOST_PLATFORM = common::platform::HOST;

enum class Subcommand { Serve, Mcp, Version, SystemdService, LaunchdInstall, LaunchdUninstall, Unknown };

// The first argument (none without arguments), as `platform` serves it.
Subcommand subcommand(std::optional<std::string_view> first, Platform platform);

// The running executable, or the system's error text.
std::expected<fs::path, common::Error> executable_path();

// `LaunchdInstall` or `LaunchdUninstall`: the line to print (none when an uninstall found nothing to
// move), or the error that ends the process with status 1.
std::expected<std::optional<std::string>, common::Error> launchd_command(
    Subcommand which, const std::expected<fs::path, common::Error>& exe, const home::Home& home, Launchctl& launchctl,
    const common::Clock& clock = common::SystemClock::instance());

} // namespace dudove::service
