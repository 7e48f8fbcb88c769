/*
 * Builds the path of the reports folder under the home directory without creating it, and keeps
 * poll_loop's caller waiting, one period at a time, until a stop is requested.
 */
#include "workspace/workspace.hpp"

#include "base/storage.hpp"
#include "common/thread.hpp"

namespace app::workspace {

void send_startup_ping(std::string_view) {}

std::expected<std::filesystem::path, std::string> reports_dir() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(std::string("no home dir"));
    return *home / ".kestrune" / "reports";
}

void poll_loop(std::stop_token stop, const std::filesystem::path&, std::chrono::milliseconds period) {
    while (common::wait_unless_stopped(stop, period)) {
    }
}

} // namespace app::workspace
