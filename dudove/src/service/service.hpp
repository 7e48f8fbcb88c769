#pragma once
// What the daemon process needs around its own life: one daemon per home, the open-file limit,
// the API token and dudove.json, the daily log files with their filter, and the log tail.
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/log_files.hpp"
#include "base/home.hpp"

namespace dudove::service {

namespace fs = std::filesystem;

// dudove.json: where the running daemon listens and with which token.
struct DudoveInfo {
    std::uint16_t port = 0;
    std::string token;
    std::string version;
    std::uint32_t pid = 0;

    bool operator==(const DudoveInfo&) const = default;
};

// The instance lock, held for the life of the process: run/dudove.lock, and the home folder
// itself, which stays locked even when the lock file is moved away or replaced.
struct InstanceLock {
    common::UniqueFd file;
    common::UniqueFd home;
};

// Takes both exclusive locks, or refuses with the lock file's path.
std::expected<InstanceLock, common::Error> acquire_lock(const home::Home& home);

// Raises the soft open-file limit towards 4096; only logs.
void raise_nofile_limit();
// The soft limit to set given the current ones, or nothing when it is already high enough.
std::optional<rlim_t> nofile_target(rlim_t soft, rlim_t hard);

// The token of the previous dudove.json when well-formed, else a new one (not stored here).
std::string load_or_new_token(const home::Home& home);
std::string new_token();
bool valid_token(std::string_view token);

std::expected<void, common::Error> write_info(const home::Home& home, const DudoveInfo& info);
std::optional<DudoveInfo> load_info(const home::Home& home);
std::string info_json(const DudoveInfo& info);
std::optional<DudoveInfo> parse_info(std::string_view text);

// The log filter variable and the targets this program pins at warn.
inline constexpr std::string_view FILTER_VAR = "SPDLOG_LEVEL";
inline constexpr std::string_view HTTP_TARGET = "curl";
inline constexpr std::string_view TLS_TARGET = "openssl";

// Shapes the filter variable's value: span/field pieces and the HTTP and TLS library targets are
// dropped, "info" when nothing is left, then both libraries are pinned at warn.
std::string log_filter(std::optional<std::string_view> value);

// Parsed directives: "level" or "target=level", comma-separated.
struct LogFilter {
    spdlog::level::level_enum global = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
};
std::expected<LogFilter, common::Error> parse_filter(std::string_view directives);
// Applies the filter to every logger, present and future.
void apply_filter(const LogFilter& filter);

// Daily log files "dudove.log.YYYY-MM-DD" (UTC day), at most 14 kept.
inline const common::log_files::Naming LOG_FILES{"dudove.log.", "", 14};
using common::log_files::DailyFileSink;
using common::log_files::FlushGuard;
using common::log_files::NonBlocking;

std::expected<std::shared_ptr<DailyFileSink>, common::Error> log_appender(const fs::path& dir);

// The background writer of a logger named "dudove".
NonBlocking non_blocking(std::shared_ptr<spdlog::sinks::sink> sink);

// Makes `logger` the process's logger with the filter, colourless, UTC time stamps.
void install_logger(std::shared_ptr<spdlog::logger> logger, const LogFilter& filter);

// The last lines of the newest log file, oldest first, secrets masked; at most 500.
std::expected<std::vector<std::string>, common::Error> tail_logs(const fs::path& dir,
                                                                 std::optional<std::string_view> agent,
                                                                 std::size_t requested);
// Whether a log line carries agent="id" or agent=id for that id.
bool mentions_agent(std::string_view line, std::string_view id);

} // namespace dudove::service
