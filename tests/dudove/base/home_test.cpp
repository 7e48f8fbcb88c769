/*
 * Exercises the agent home folder on a real temporary directory: where the environment places it,
 * which folders and modes its layout gets, and how private files are written. A write goes to a
 * temporary file and is then renamed over the target, so several cases stage trouble at one of
 * those two paths and look at both afterwards. The last test forks writers and kills them to check
 * that a reader sees one whole version.
 */
#include "base/home.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dudove::home::Home;

class HomeTest : public test_support::TempDirFixture {};

TEST_F(HomeTest, FromEnvPinsARelativeHomeOnceAndKeepsOthers) {
    const char* saved_ptr = std::getenv("KESTRUNE_AGENTS_HOME");
    std::string saved = saved_ptr ? saved_ptr : "";
    fs::path cwd = fs::current_path();
    fs::current_path(dir_);

    ::setenv("KESTRUNE_AGENTS_HOME", "rel/./home", 1);
    // A relative value is joined to the current folder and loses its "." part, so a later change
    // of folder can't move the home.
    EXPECT_EQ(Home::from_env().root, dir_ / "rel/home");
    ::setenv("KESTRUNE_AGENTS_HOME", "/abs/h", 1);
    EXPECT_EQ(Home::from_env().root, fs::path("/abs/h"));
    ::setenv("KESTRUNE_AGENTS_HOME", "", 1);
    // Set but empty differs from unset: it gives an empty root, and the fallback under HOME is not
    // used.
    EXPECT_EQ(Home::from_env().root, fs::path(""));
    ::unsetenv("KESTRUNE_AGENTS_HOME");
    ::setenv("HOME", dir_.c_str(), 1);
    EXPECT_EQ(Home::from_env().root, dir_ / ".kestrune-agents");

    fs::current_path(cwd);
    if (saved_ptr) ::setenv("KESTRUNE_AGENTS_HOME", saved.c_str(), 1);
}

TEST_F(HomeTest, LayoutCreatesMissingParentsAndMakesTheRootPrivate) {
    Home home{dir_ / "a/b/home"};
    ASSERT_TRUE(home.ensure_layout());
    EXPECT_EQ(mode_of(home.root), 0700u);
    for (const char* sub : {"agents", "skills", "logs", "trash", "run"}) EXPECT_TRUE(fs::is_directory(home.root / sub)) << sub;
}

TEST_F(HomeTest, LayoutTightensTheRootButNotItsFolders) {
    Home home{dir_ / "h"};
    fs::create_directories(home.root / "agents");
    ::chmod(home.root.c_str(), 0755);
    ::chmod((home.root / "agents").c_str(), 0751);
    ASSERT_TRUE(home.ensure_layout());
    EXPECT_EQ(mode_of(home.root), 0700u);
    EXPECT_EQ(mode_of(home.root / "agents"), 0751u);
}

TEST_F(HomeTest, LayoutStopsAtAFileWhereAFolderShouldBe) {
    Home home{dir_ / "h"};
    fs::create_directories(home.root);
    std::ofstream(home.root / "logs") << "x";
    auto r = home.ensure_layout();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create \"" + (home.root / "logs").string() + "\": ")) << r.error();
    // Folders are made in order, logs before trash, and the first failure ends the run.
    EXPECT_FALSE(fs::exists(home.root / "trash"));
}

TEST_F(HomeTest, PrivateWriteIsModeSixHundredWhateverTheMask) {
    // With no mask bits, a file created with looser permissions would keep them, so 0600 has to
    // come from the call itself. The old mask is put back before the first assertion, which may
    // leave the test early.
    mode_t old = ::umask(0);
    fs::path target = dir_ / "dudove.json";
    auto r = dudove::home::write_private(target, "{}");
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / ("dudove.tmp-" + std::to_string(::getpid()))));
}

TEST_F(HomeTest, PrivateWriteTightensALeftoverTemporary) {
    // The temporary's name is the target's with any extension replaced by "tmp-" and the process
    // id. A mode passed at creation has no effect on a file that already exists, so the long text
    // and the 0644 both need explicit handling.
    fs::path tmp = dir_ / ("queue.tmp-" + std::to_string(::getpid()));
    std::ofstream(tmp) << "old leftover content, longer than the new one";
    ::chmod(tmp.c_str(), 0644);
    ASSERT_TRUE(dudove::home::write_private(dir_ / "queue", "new"));
    EXPECT_EQ(slurp(dir_ / "queue"), "new");
    EXPECT_EQ(mode_of(dir_ / "queue"), 0600u);
}

TEST_F(HomeTest, PrivateWriteReplacesALinkedTargetNotItsTarget) {
    fs::path real = dir_ / "real";
    std::ofstream(real) << "untouched";
    fs::create_symlink(real, dir_ / "settings.json");
    // The rename replaces the directory entry, so the link itself goes and the file it led to is
    // not written.
    ASSERT_TRUE(dudove::home::write_private(dir_ / "settings.json", "new"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "settings.json"));
    EXPECT_EQ(slurp(dir_ / "settings.json"), "new");
    EXPECT_EQ(slurp(real), "untouched");
}

TEST_F(HomeTest, PrivateWriteRefusesALinkAtTheTemporary) {
    fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    fs::path tmp = dir_ / ("settings.tmp-" + std::to_string(::getpid()));
    fs::create_symlink(victim, tmp);
    auto r = dudove::home::write_private(dir_ / "settings.json", "new");
    ASSERT_FALSE(r);
    // Failing at the open is what keeps the victim whole: following the link would have put the
    // new content there before any rename.
    EXPECT_TRUE(r.error().starts_with("open \"" + tmp.string() + "\": ")) << r.error();
    EXPECT_TRUE(fs::is_symlink(tmp));
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

TEST_F(HomeTest, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
    fs::path target = dir_ / "busy";
    // A plain file can't be renamed over a directory, so the data gets written and only the last
    // step fails.
    fs::create_directories(target / "inside");
    fs::path tmp = dir_ / "busy.mine";
    auto r = dudove::home::write_private_via(target, tmp, "data");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("rename \"" + tmp.string() + "\": ")) << r.error();
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// Wall time in milliseconds: seconds or microseconds would fall outside the bracket.
TEST(HomeClock, NowIsTheWallClockInMilliseconds) {
    auto wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = wall_ms();
    const auto now = dudove::home::now_ms();
    const auto after = wall_ms();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// A writer killed at any instant leaves the old or the new content, never a mix.
TEST_F(HomeTest, KilledWriterNeverLeavesAPartialFile) {
    fs::path target = dir_ / "state.json";
    // Both the letter and the length differ, so a truncated file or a blend of the two equals
    // neither string.
    const std::string a(3000, 'a'), b(7000, 'b');
    ASSERT_TRUE(dudove::home::write_private(target, a));

    std::mt19937 rng(12345);
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0, saw_b = 0;
    // 3 s of rounds, longer on a loaded machine until a child got a write through.
    auto more = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= std::chrono::seconds(30)) return false;
        // Up to 3 s and 200 rounds go by as normal. After that it continues only while no b has
        // been seen or fewer than 11 rounds are done, and the 30 s test above ends it in any case.
        return (spent < std::chrono::seconds(3) && rounds < 200) || saw_b == 0 || rounds <= 10;
    };
    while (more()) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child writes b first, since i starts at 0, while the target starts as a: seeing b
        // proves that a child's rename landed. It leaves through _exit so as not to run on into
        // the test runner.
        if (pid == 0) {
            for (int i = 0; i < 100000; ++i) (void)dudove::home::write_private(target, i % 2 ? a : b);
            ::_exit(0);
        }
        // Between 0.2 ms and about 30 ms, so that the kill falls at varied points of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 30000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Read only after waitpid, when the child is surely gone and nothing else writes the
        // target.
        std::string got = slurp(target);
        ASSERT_TRUE(got == a || got == b) << "round " << rounds << ": " << got.size() << " bytes";
        saw_b += got == b;
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
    EXPECT_GT(saw_b, 0); // the children did get writes through
}

} // namespace
