#include "common/log_line.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono;

std::string line(spdlog::formatter& f, spdlog::log_clock::time_point at, spdlog::level::level_enum level,
                 std::string_view name, std::string_view text) {
    spdlog::details::log_msg msg(at, spdlog::source_loc{}, name, level, text);
    spdlog::memory_buf_t buf;
    f.format(msg, buf);
    return fmt::to_string(buf);
}

// The lines must read exactly as spdlog's pattern wrote them: readers of the files parse them.
TEST(LogLine, WritesWhatThePatternWrote) {
    spdlog::pattern_formatter pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v", spdlog::pattern_time_type::utc);
    common::log_files::LineFormatter ours;
    const spdlog::log_clock::time_point base(milliseconds(1'798'483'262'007)); // 2026-12-28 18:41:02.007 UTC
    struct Case {
        microseconds after;
        spdlog::level::level_enum level;
        std::string_view name, text;
    };
    const Case cases[] = {
        {milliseconds(0), spdlog::level::info, "dudove", "api method=\"GET\" url=\"/status\" code=200"},
        {milliseconds(5), spdlog::level::warn, "dudove", "requête illisible"}, // same second
        {milliseconds(993), spdlog::level::err, "dudove", ""},                // the next second, 000 ms
        {milliseconds(994), spdlog::level::debug, "x", "a\nb"},
        {hours(24 * 4) + milliseconds(59'999), spdlog::level::critical, "dudove", "jour suivant"},
        {hours(-24 * 365 * 30), spdlog::level::trace, "", "1996"}, // back in time: the cache is not trusted
        {microseconds(999'999), spdlog::level::info, "dudove", "fractions below the millisecond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto at = base + duration_cast<spdlog::log_clock::duration>(c.after);
        EXPECT_EQ(line(ours, at, c.level, c.name, c.text), line(pattern, at, c.level, c.name, c.text));
    }
    EXPECT_EQ(line(ours, base, spdlog::level::info, "dudove", "x"), "[2026-12-28 18:41:02.007] [dudove] [info] x\n");
}

TEST(LogLine, ACloneFormatsAlike) {
    common::log_files::LineFormatter ours;
    auto copy = ours.clone();
    const spdlog::log_clock::time_point at(seconds(86'400));
    EXPECT_EQ(line(*copy, at, spdlog::level::warn, "n", "t"), "[1970-01-02 00:00:00.000] [n] [warning] t\n");
}

} // namespace
