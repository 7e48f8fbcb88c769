#pragma once
// The log files' line, "[YYYY-MM-DD HH:MM:SS.mmm] [name] [level] text" in UTC: what spdlog's
// pattern "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v" writes, without its pattern machinery, whose
// cost every line pays. Used under its sink's lock, as spdlog's own formatters are.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <spdlog/formatter.h>

namespace common::log_files {

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::int64_t second_ = std::numeric_limits<std::int64_t>::min(); // the second `stamp_` shows
    std::string stamp_;                                               // "[YYYY-MM-DD HH:MM:SS."
};

} // namespace common::log_files
