/*
 * Checks how a filter text is turned into log levels by target, and how old log files are pruned
 * from a directory by age and extension. The pruning test passes in the current time and sets the
 * files' write times itself, so it has no need to wait.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::log;
using namespace std::chrono_literals;

TEST(AppLog, DirectivesSetLevelsByTarget) {
    auto f = parse_filter("warn,kestrune::storage=debug, kestrune=info");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for("other"), Level::warn);
    EXPECT_EQ(f->level_for("kestrune::boot"), Level::info);
    EXPECT_EQ(f->level_for("kestrune::storage"), Level::debug);
    // A directive covers its target and what follows "::", not a longer name: storagex falls back
    // to the info of kestrune.
    EXPECT_EQ(f->level_for("kestrune::storagex"), Level::info);
    EXPECT_EQ(parse_filter("debug")->fallback, Level::debug);
    for (const char* bad : {"", "x=loud", "=debug", "a b=info"}) EXPECT_FALSE(parse_filter(bad)) << bad;
}

TEST(AppLog, OnlyLogFilesOlderThanAWeekArePruned) {
    test_support::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (const char* name : {"kestrune.2026-01-01.log", "recent.log", "old.txt"}) test_support::spit(dir.path() / name, "12345");
    fs::last_write_time(dir.path() / "kestrune.2026-01-01.log", now - 8 * 24h);
    fs::last_write_time(dir.path() / "old.txt", now - 30 * 24h);
    fs::last_write_time(dir.path() / "recent.log", now - 24h);
    // 604,800 seconds are seven days. Only the eight-day-old .log goes: one file, five bytes.
    EXPECT_EQ(prune_old(dir.path(), now, 604'800s), (std::pair<std::size_t, std::uintmax_t>{1, 5}));
    EXPECT_FALSE(fs::exists(dir.path() / "kestrune.2026-01-01.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "recent.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "old.txt"));
}

} // namespace
