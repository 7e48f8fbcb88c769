#pragma once
// Daily log files named by the UTC day, and the background writer that keeps a thread that logs
// from ever waiting for the disk. Each program names its own files and installs its own logger.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common::log_files {

namespace fs = std::filesystem;

// "YYYY-MM-DD" of the UTC day.
std::string utc_day(spdlog::log_clock::time_point tp);

// A program's daily file names: `prefix` + "YYYY-MM-DD" + `suffix`; the oldest beyond `keep` go
// when a new day's file starts. Other files of the folder are never touched.
struct Naming {
    std::string prefix;
    std::string suffix;
    std::size_t keep = 7;

    std::string file(std::string_view day) const;
    bool matches(std::string_view name) const;
};

// A write appends whole lines only, so several processes can share a day's file.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static std::expected<std::shared_ptr<DailyFileSink>, Error> open(const fs::path& dir, Naming naming,
                                                                     spdlog::log_clock::time_point now);
    fs::path current_file() const;
    // Several lines in one write, as the background writer hands them over; a new UTC day
    // between two of them rolls the file there.
    void log_batch(std::span<const spdlog::details::log_msg_buffer> msgs);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    DailyFileSink(fs::path dir, Naming naming) : dir_(std::move(dir)), naming_(std::move(naming)) {}
    std::expected<void, Error> roll_to(const std::string& day);
    void prune() const;
    // utc_day, worked out once per day rather than once per line. Under the sink's mutex.
    const std::string& day_of(spdlog::log_clock::time_point tp);

    fs::path dir_;
    Naming naming_;
    std::string day_;
    UniqueFd fd_;
    std::int64_t seen_day_number_ = 0; // days since the epoch of `seen_day_`
    std::string seen_day_;
};

// Held while logging runs; dropping it writes out every queued line (bounded wait) and ends
// the writer, after which lines are written in place.
class FlushGuard {
public:
    class Writer;
    explicit FlushGuard(std::shared_ptr<Writer> writer);
    FlushGuard(const FlushGuard&) = delete;
    FlushGuard& operator=(const FlushGuard&) = delete;
    ~FlushGuard();

private:
    std::shared_ptr<Writer> writer_;
};

// The background writer: a logger whose lines reach `sink` on a thread of its own ("log-writer"),
// several lines to a write.
struct NonBlocking {
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<FlushGuard> guard;
};
NonBlocking non_blocking(std::shared_ptr<spdlog::sinks::sink> sink, std::string logger_name);

} // namespace common::log_files
