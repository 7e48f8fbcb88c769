#pragma once
// Workspace commands in their least form: the sub-agent watchers' registry, the start-up ping and
// the reports folder with its watcher.
#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace app::workspace {

struct SubagentWatchers {};

void send_startup_ping(std::string_view version);
// ~/.kestrune/reports; creates nothing.
std::expected<std::filesystem::path, std::string> reports_dir();
// Watches the report cards of `dir` until `stop`; none are read yet.
void poll_loop(std::stop_token stop, const std::filesystem::path& dir, std::chrono::milliseconds period);

} // namespace app::workspace
