#include "common/file_memo.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::file::Memo;
using common::file::read_stamped;

class FileMemo : public test_support::TempDirFixture {
protected:
    // Read and kept as a reader would; the stamp is the one of the bytes read.
    void read_and_keep(const fs::path& p) {
        auto read = read_stamped(p);
        ASSERT_TRUE(read);
        memo_.keep(p, read->second, read->first);
    }
    Memo<std::string> memo_;
};

TEST_F(FileMemo, ASettledFileIsKeptUntilItIsRewritten) {
    const fs::path p = dir_ / "agent.json";
    spit(p, "un");
    std::this_thread::sleep_for(150ms);
    read_and_keep(p);
    EXPECT_EQ(memo_.find(p), "un");
    // Same size, written through the atomic writer, within the same clock tick as the read.
    ASSERT_TRUE(common::file::write_atomic(p, "de"));
    EXPECT_EQ(memo_.find(p), std::nullopt);
    std::this_thread::sleep_for(150ms);
    read_and_keep(p);
    EXPECT_EQ(memo_.find(p), "de");
    // Rewritten in place, same size.
    spit(p, "to");
    EXPECT_EQ(memo_.find(p), std::nullopt);
}

TEST_F(FileMemo, AFileChangedJustNowIsNotKept) {
    const fs::path p = dir_ / "settings.json";
    spit(p, "{}");
    read_and_keep(p);
    EXPECT_EQ(memo_.find(p), std::nullopt);
}

TEST_F(FileMemo, ALinkOrAMissingFileIsNeverFound) {
    const fs::path target = dir_ / "target", link = dir_ / "link";
    spit(target, "x");
    fs::create_symlink(target, link);
    std::this_thread::sleep_for(150ms);
    auto read = read_stamped(link);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, "x");
    memo_.keep(link, read->second, read->first);
    EXPECT_EQ(memo_.find(link), std::nullopt);
    EXPECT_EQ(read_stamped(link, {.regular_nofollow = true}).error(), ELOOP);
    EXPECT_EQ(read_stamped(dir_ / "absent").error(), ENOENT);
    EXPECT_EQ(read_stamped(dir_, {.regular_nofollow = true}).error(), EISDIR);
    EXPECT_EQ(memo_.find(dir_ / "absent"), std::nullopt);
}

} // namespace
