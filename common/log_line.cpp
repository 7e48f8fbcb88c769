/*
 * Appends each record straight to the caller's buffer, keeping the text of the date and time down
 * to the second between calls, so records within one second redo only the milliseconds.
 */
#include "common/log_line.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/details/os.h>

namespace common::log_files {

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since);
    // Inequality rather than greater-than, so a clock set back also rebuilds the stamp; the
    // initial minimum value makes the first call build it.
    if (secs.count() != second_) {
        const std::time_t t = spdlog::log_clock::to_time_t(msg.time);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        stamp_ = fmt::format("[{}-{:02}-{:02} {:02}:{:02}:{:02}.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                             tm.tm_hour, tm.tm_min, tm.tm_sec);
        second_ = secs.count();
    }
    const auto millis = duration_cast<milliseconds>(since) - duration_cast<milliseconds>(secs);
    const auto level = spdlog::level::to_string_view(msg.level);
    const std::string_view eol(spdlog::details::os::default_eol);
    dest.append(stamp_.data(), stamp_.data() + stamp_.size());
    const auto ms = static_cast<int>(millis.count());
    // Three digits with leading zeros: 47 ms gives 47 / 100 = 0, 47 / 10 % 10 = 4, 47 % 10 = 7,
    // hence "047".
    const char fraction[] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                             static_cast<char>('0' + ms % 10), ']', ' ', '['};
    dest.append(fraction, fraction + sizeof fraction);
    dest.append(msg.logger_name.begin(), msg.logger_name.end());
    dest.append(std::string_view("] ["));
    dest.append(level.begin(), level.end());
    dest.append(std::string_view("] "));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.append(eol);
}

// The copy starts with an empty stamp and builds its own, so two formatters share no state.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

} // namespace common::log_files
