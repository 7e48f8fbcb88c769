#include "common/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::file::read;
using common::file::ReadOptions;

class FileRead : public test_support::TempDirFixture {
protected:
    fs::path put(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        spit(p, bytes);
        return p;
    }
};

constexpr ReadOptions kRegular{.regular_nofollow = true};

TEST_F(FileRead, ReadsWholeFileAcrossBuffers) {
    std::string big(40000, 'x');
    big += "fin";
    EXPECT_EQ(read(put("a", big)), big);
    EXPECT_EQ(read(put("b", big), kRegular), big);
    EXPECT_EQ(read(put("empty", "")), "");
}

TEST_F(FileRead, MissingIsEnoent) {
    EXPECT_EQ(read(dir_ / "none").error(), ENOENT);
    EXPECT_EQ(read(dir_ / "none", kRegular).error(), ENOENT);
}

TEST_F(FileRead, IfExistsTellsMissingFromFailure) {
    auto missing = common::file::read_if_exists(dir_ / "none");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, std::nullopt);
    auto present = common::file::read_if_exists(put("a", "x"));
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, std::optional<std::string>("x"));
    fs::create_directory(dir_ / "sub");
    EXPECT_EQ(common::file::read_if_exists(dir_ / "sub", kRegular).error(), EISDIR);
}

TEST_F(FileRead, RegularNofollowRefusesLinkFolderAndFifo) {
    fs::path target = put("target", "secret");
    fs::create_symlink(target, dir_ / "link");
    EXPECT_EQ(read(dir_ / "link"), "secret");
    EXPECT_EQ(read(dir_ / "link", kRegular).error(), ELOOP);

    fs::create_directory(dir_ / "sub");
    EXPECT_EQ(read(dir_ / "sub", kRegular).error(), EISDIR);

    // A FIFO with no writer would block a plain open.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read(dir_ / "fifo", kRegular).error(), EINVAL);
}

TEST_F(FileRead, BoundCountsBytes) {
    fs::path exact = put("exact", std::string(20000, 'y'));
    EXPECT_EQ(read(exact, {.max_bytes = 20000})->size(), 20000u);
    EXPECT_EQ(read(exact, {.max_bytes = 19999}).error(), EFBIG);
    EXPECT_EQ(read(exact, {.regular_nofollow = true, .max_bytes = 10}).error(), EFBIG);
}

} // namespace
