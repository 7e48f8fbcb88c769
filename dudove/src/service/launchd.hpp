#pragma once
// The macOS per-user launchd agent "com.kestrune.dudove": its property list, written byte for
// byte, and the install/uninstall flows. `launchctl` sits behind an interface so the flows run
// against a stand-in in tests.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "base/home.hpp"

namespace dudove::service {

namespace fs = std::filesystem;

inline constexpr std::string_view LAUNCHD_LABEL = "com.kestrune.dudove";

class Launchctl {
public:
    virtual ~Launchctl() = default;
    // Runs `launchctl args…` to its end: its exit status (128 + signal when killed), or why it
    // could not be started.
    virtual std::expected<int, common::Error> run(const std::vector<std::string>& args) = 0;
};

class RealLaunchctl final : public Launchctl {
public:
    std::expected<int, common::Error> run(const std::vector<std::string>& args) override;
};

// ~/Library/LaunchAgents/com.kestrune.dudove.plist
std::expected<fs::path, common::Error> plist_path();
fs::path plist_path_in(const fs::path& user_home);
std::expected<std::string, common::Error> launchd_plist(const fs::path& exe, const home::Home& home);
std::string launchd_plist_for(const fs::path& exe, const home::Home& home, const fs::path& user_home);
std::string xml_escape(std::string_view text);
// Through "<name>.tmp-<pid>" and a rename; an existing property list is replaced.
std::expected<void, common::Error> write_plist(const fs::path& path, std::string_view text);

// `install-service` on macOS: the line to print, or the error that ends the process.
std::expected<std::string, common::Error> install_launchd(const fs::path& exe, const home::Home& home,
                                                          Launchctl& launchctl);
// `uninstall-service` on macOS: the line to print (none when there was no property list), or
// the error that ends the process. Only moving an existing property list can fail.
std::expected<std::optional<std::string>, common::Error> uninstall_launchd(
    const home::Home& home, Launchctl& launchctl, const common::Clock& clock = common::SystemClock::instance());

} // namespace dudove::service
