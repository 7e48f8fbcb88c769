/*
 * Checks when a memo may answer from what it kept for a path. Each test pairs a stamp with a text,
 * changes the file or leaves it alone, then looks at whether find still returns that text.
 */
#include "common/file_memo.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::file::Memo;

class FileMemo : public test_support::TempDirFixture {
protected:
    // Read and kept as a reader does: the stamp first, then the bytes.
    void read_and_keep(const fs::path& p) {
        // With the stamp taken first, a rewrite between the two reads leaves newer bytes under an
        // older stamp, which no longer matches the file. Reversed, old bytes would sit under the
        // new stamp and be served.
        const auto before = common::stamp::of(p);
        auto bytes = common::file::read(p);
        ASSERT_TRUE(bytes);
        memo_.keep(p, before, *bytes);
    }
    Memo<std::string> memo_;
};

TEST_F(FileMemo, ASettledFileIsKeptUntilItIsRewrittenEitherWay) {
    const fs::path swapped = dir_ / "agent.json", in_place = dir_ / "settings.json";
    spit(swapped, "un");
    spit(in_place, "un");
    std::this_thread::sleep_for(3100ms); // past the stamp's settling time
    read_and_keep(swapped);
    read_and_keep(in_place);
    EXPECT_EQ(memo_.find(swapped), "un");
    EXPECT_EQ(memo_.find(in_place), "un");
    // The same size, at once: through the atomic writer, and over the same inode.
    ASSERT_TRUE(common::file::write_atomic(swapped, "de"));
    // Both texts are two bytes long, so a changed size cannot give the rewrite away.
    spit(in_place, "de");
    EXPECT_EQ(memo_.find(swapped), std::nullopt);
    EXPECT_EQ(memo_.find(in_place), std::nullopt);
}

TEST_F(FileMemo, AFreshFileOrALinkIsNotKeptAMissingOneIsUntilItAppears) {
    const fs::path fresh = dir_ / "fresh", target = dir_ / "target", link = dir_ / "link", later = dir_ / "later";
    spit(fresh, "{}");
    read_and_keep(fresh);
    EXPECT_EQ(memo_.find(fresh), std::nullopt);

    spit(target, "x");
    fs::create_symlink(target, link);
    memo_.keep(link, common::stamp::of(link), "x");
    EXPECT_EQ(memo_.find(link), std::nullopt);

    // Absence is kept under a stamp too, and without any settling wait.
    memo_.keep(later, common::stamp::of(later), "absent");
    EXPECT_EQ(memo_.find(later), "absent");
    spit(later, "là");
    EXPECT_EQ(memo_.find(later), std::nullopt);
}

} // namespace
