#include "common/stamp.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::stamp::of;
using common::stamp::settled;

class StampTest : public test_support::TempDirFixture {};

TEST_F(StampTest, MovesWithEveryWayAFileIsReplacedOrChanged) {
    const fs::path file = dir_ / "state.json";
    EXPECT_EQ(of(file), std::nullopt);
    EXPECT_EQ(of(dir_ / "state.json" / "below"), std::nullopt);

    spit(file, "{}");
    const auto first = of(file);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(of(file), first) << "the same file, untouched";

    // The atomic writer's way: a new file renamed over the old one, same length.
    spit(dir_ / "state.json.tmp", "[]");
    ASSERT_EQ(std::rename((dir_ / "state.json.tmp").c_str(), file.c_str()), 0);
    const auto renamed = of(file);
    EXPECT_NE(renamed, first);

    // Written in place, to another length.
    spit(file, "{\"a\":1}");
    EXPECT_NE(of(file), renamed);

    // A link is seen as itself, never through.
    fs::create_symlink(file, dir_ / "link");
    const auto link = of(dir_ / "link");
    ASSERT_TRUE(link && *link);
    EXPECT_TRUE(S_ISLNK((*link)->mode));
}

TEST_F(StampTest, ARecentChangeIsNotSettledUntilTheClockHasMovedOn) {
    const fs::path file = dir_ / "state.json";
    spit(file, "{}");
    const auto now = std::chrono::system_clock::now();
    EXPECT_FALSE(settled(of(file), now));
    EXPECT_TRUE(settled(of(file), now + 10s));
    // A clock set back: the change looks to come from the future, nothing is kept.
    EXPECT_FALSE(settled(of(file), now - 1h));
    // Nothing there settles at once: a file that appears changes the stamp.
    EXPECT_TRUE(settled(of(dir_ / "absent"), now));
    EXPECT_FALSE(settled(std::unexpected(EACCES), now + 10s));
}

} // namespace
