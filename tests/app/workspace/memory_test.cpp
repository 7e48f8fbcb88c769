// The memory files: read whole, replaced whole through the durable write.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "workspace/memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace memory = app::workspace::memory;

class MemoryTest : public app_test::HomeTest {};

TEST_F(MemoryTest, TheGlobalFileIsMadeWithItsFolder) {
    EXPECT_EQ(memory::read_global_memory(), "");
    ASSERT_TRUE(memory::write_global_memory("# mine\n"));
    EXPECT_EQ(slurp(dir_ / ".claude/CLAUDE.md"), "# mine\n");
    EXPECT_EQ(memory::read_global_memory(), "# mine\n");
    spit(dir_ / ".claude/CLAUDE.md", "\xff");
    auto bad = memory::read_global_memory();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), common::Error::unreadable("stream did not contain valid UTF-8"));
}

TEST_F(MemoryTest, AProjectFileIsWrittenOnlyIntoAnExistingFolder) {
    fs::create_directories(dir_ / "proj");
    ASSERT_TRUE(memory::write_project_memory(dir_ / "proj", ""));
    EXPECT_EQ(memory::read_project_memory(dir_ / "proj"), "");
    EXPECT_TRUE(fs::exists(dir_ / "proj/CLAUDE.md"));
    auto gone = memory::write_project_memory(dir_ / "gone", "x");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), common::Error::not_found("No such file or directory"));
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    spit(dir_ / "file", "x");
    EXPECT_EQ(memory::write_project_memory(dir_ / "file", "x").error(), common::Error::invalid("Not a directory"));
    EXPECT_FALSE(memory::read_project_memory(dir_ / "file"));
}

TEST_F(MemoryTest, ALinkedFileGetsTheTextAndKeepsItsMode) {
    fs::create_directories(dir_ / "proj");
    spit(dir_ / "shared.md", "old");
    ::chmod((dir_ / "shared.md").c_str(), 0640);
    fs::create_symlink(dir_ / "shared.md", dir_ / "proj/CLAUDE.md");
    ASSERT_TRUE(memory::write_project_memory(dir_ / "proj", "new"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "proj/CLAUDE.md"));
    EXPECT_EQ(slurp(dir_ / "shared.md"), "new");
    EXPECT_EQ(test_support::mode_of(dir_ / "shared.md"), 0640u);
}

// What the memory view shows is never read through a link nor from a device or a FIFO: the read
// fails at once instead of showing a secret, filling memory or hanging the window.
TEST_F(MemoryTest, AReadRefusesLinksAndSpecialFiles) {
    spit(dir_ / "secret", "key");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    for (const fs::path& target : {dir_ / "secret", fs::path("/dev/zero"), dir_ / "fifo"}) {
        const fs::path project = dir_ / "p" / target.filename();
        fs::create_directories(project);
        fs::create_symlink(target, project / "CLAUDE.md");
        auto read = memory::read_project_memory(project);
        ASSERT_FALSE(read) << target;
        EXPECT_EQ(read.error(), common::Error::unreadable("Too many levels of symbolic links")) << target;
    }
    fs::create_directories(dir_ / ".claude");
    fs::create_symlink(dir_ / "secret", dir_ / ".claude/CLAUDE.md");
    EXPECT_FALSE(memory::read_global_memory());
}

} // namespace
