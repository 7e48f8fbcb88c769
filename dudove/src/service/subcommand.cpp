/*
 * Maps the daemon's first argument to its work and carries out the launchd part. The platform is a
 * parameter of the mapping, so either system's answer can be had on any host; the executable's
 * path is found by code chosen at compile time.
 */
#include "service/subcommand.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace dudove::service {

Subcommand subcommand(std::optional<std::string_view> first, Platform platform) {
    if (!first) return Subcommand::Unknown;
    if (*first == "serve") return Subcommand::Serve;
    if (*first == "mcp") return Subcommand::Mcp;
    if (*first == "version" || *first == "--version") return Subcommand::Version;
    const bool install = *first == "install-service";
    if (!install && *first != "uninstall-service") return Subcommand::Unknown;
    // Both names give one value on Linux, so the name itself must still tell install from
    // uninstall later.
    if (platform == Platform::Linux) return Subcommand::SystemdService;
    return install ? Subcommand::LaunchdInstall : Subcommand::LaunchdUninstall;
}

std::expected<fs::path, common::Error> executable_path() {
#ifdef __APPLE__
    // With no buffer the first call fails but writes the needed length into size, which the second
    // call then uses.
    std::uint32_t size = 0;
    (void)::_NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (::_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected(common::Error::io("chemin trop long"));
    std::error_code ec;
    // The loader may report a path through symbolic links; canonical resolves them.
    fs::path exe = fs::canonical(buf.data(), ec);
    if (ec) return std::unexpected(common::Error::io(ec.message()));
    return exe;
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(common::Error::io(ec.message()));
    return exe;
#endif
}

std::expected<std::optional<std::string>, common::Error> launchd_command(
    Subcommand which, const std::expected<fs::path, common::Error>& exe, const home::Home& home, Launchctl& launchctl,
    const common::Clock& clock) {
    // Uninstalling returns before exe is looked at, so an unknown binary path cannot block it.
    if (which == Subcommand::LaunchdUninstall) return uninstall_launchd(home, launchctl, clock);
    if (!exe) return std::unexpected(common::Error{exe.error().kind, fmt::format("chemin du binaire: {}", exe.error())});
    auto installed = install_launchd(*exe, home, launchctl);
    if (!installed) return std::unexpected(std::move(installed.error()));
    return std::optional<std::string>(std::move(*installed));
}

} // namespace dudove::service
