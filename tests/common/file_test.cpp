/*
 * Exercises the file reader and the atomic writer on a real temporary folder, comparing exact
 * errno values. The reader tests cover links, special files and size bounds. The writer tests make
 * a write succeed or fail at a chosen step, then check three things together: the target's bytes,
 * the error's step and code, and the folder's listing, where a forgotten temporary would show.
 * Tests that change the umask, a signal action or a resource limit put it back before checking the
 * write's result.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "log_capture.hpp"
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

// The strict way to read: the path itself must be a regular file, so links, folders and FIFOs are
// refused.
constexpr ReadOptions kRegular{.regular_nofollow = true};

TEST_F(FileRead, ReadsWholeFileAcrossBuffers) {
    // The distinct tail makes a lost or repeated last chunk visible: the whole is 40003 bytes and
    // must end in "fin".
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
    // A folder exists but cannot be read as a file, so it must come back as an error and not as
    // the empty optional that means missing.
    fs::create_directory(dir_ / "sub");
    EXPECT_EQ(common::file::read_if_exists(dir_ / "sub", kRegular).error(), EISDIR);
}

TEST_F(FileRead, RegularNofollowRefusesLinkFolderAndFifo) {
    fs::path target = put("target", "secret");
    fs::create_symlink(target, dir_ / "link");
    // Default options follow the link; only the strict ones refuse it, with the ELOOP that a
    // no-follow open gives.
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
    // The bound is inclusive: 20000 bytes pass a limit of 20000 and fail one of 19999. An
    // oversized file is an error, never a shortened text.
    EXPECT_EQ(read(exact, {.max_bytes = 20000})->size(), 20000u);
    EXPECT_EQ(read(exact, {.max_bytes = 19999}).error(), EFBIG);
    EXPECT_EQ(read(exact, {.regular_nofollow = true, .max_bytes = 10}).error(), EFBIG);
}

TEST_F(FileRead, UpToStopsAtTheWantOrTheEnd) {
    // The calls share one descriptor, so each goes on from where the last stopped: 65536 bytes,
    // then the remaining 4464, then an empty text. Reaching the end is a success, not an error.
    common::UniqueFd fd(::open(put("a", std::string(70000, 'z')).c_str(), O_RDONLY));
    EXPECT_EQ(common::file::read_up_to(fd.get(), 65536)->size(), 65536u);
    EXPECT_EQ(common::file::read_up_to(fd.get(), 65536)->size(), 70000u - 65536u);
    EXPECT_EQ(common::file::read_up_to(fd.get(), 10), "");
}

TEST_F(FileRead, RenameNoReplaceKeepsTheTarget) {
    spit(dir_ / "a", "a");
    spit(dir_ / "b", "b");
    common::UniqueFd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(common::file::rename_noreplace(d.get(), "a", d.get(), "b"), std::unexpected(EEXIST));
    EXPECT_EQ(slurp(dir_ / "b"), "b");
    EXPECT_TRUE(common::file::rename_noreplace(d.get(), "a", d.get(), "c"));
    EXPECT_EQ(slurp(dir_ / "c"), "a");
    // The view holds a NUL inside. Cut there, as a C string would be, it would name "c", which
    // exists by now, and the wrong file would be renamed; the name has to be refused instead.
    EXPECT_EQ(common::file::rename_noreplace(d.get(), std::string_view("c\0d", 3), d.get(), "e"),
              std::unexpected(EINVAL));
}

// ---- the atomic writer ----

using common::file::Place;
using common::file::Step;
using common::file::write_atomic;
using common::file::write_atomic_via;
using common::file::WriteOptions;

// Builds on the reader's fixture for put and the temporary folder, and adds ways to look at a
// result without going through the code under test.
class AtomicWrite : public FileRead {
protected:
    std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Names in the folder: whatever a writer left behind shows here.
    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }
    // lstat reports on the name itself, so a link left in place is not mistaken for its target.
    // The mask also keeps the setuid, setgid and sticky bits, so a stray one fails the comparison.
    static unsigned mode_of(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
};

TEST_F(AtomicWrite, ModeIsChosenExactlyOrLeftToTheUmask) {
    struct Case {
        mode_t mode;
        // When false, the mode is final: 0644 under umask 077 stays 0644. When true, the umask is
        // taken off as for an ordinary create: 0666 under 027 gives 0640.
        bool before_umask;
        mode_t umask;
        unsigned expect;
    } cases[] = {
        {0600, false, 0, 0600},    {0600, false, 077, 0600},  {0644, false, 077, 0644},
        {0666, true, 022, 0644},   {0666, true, 0, 0666},     {0666, true, 027, 0640},
    };
    for (const Case& c : cases) {
        const fs::path target = dir_ / "state.json";
        // The umask belongs to the whole process, so it is restored right after the write, before
        // a failed assertion can leave the test.
        const mode_t old = ::umask(c.umask);
        auto r = write_atomic(target, "{\"a\":1}", {.mode = c.mode, .mode_before_umask = c.before_umask});
        ::umask(old);
        ASSERT_TRUE(r) << common::file::message(r.error());
        EXPECT_EQ(slurp(target), "{\"a\":1}");
        EXPECT_EQ(mode_of(target), c.expect) << std::oct << c.mode << " umask " << c.umask;
        EXPECT_EQ(names(), std::set<std::string>{"state.json"});
        // Removed so that the next case creates the file anew and cannot pass on the mode left by
        // this one.
        fs::remove(target);
    }
}

TEST_F(AtomicWrite, ReplacesTheTargetAndALinkThereWithoutFollowingIt) {
    fs::path victim = put("victim", "keep");
    fs::create_symlink(victim, dir_ / "state");
    ASSERT_TRUE(write_atomic(dir_ / "state", "one"));
    // The first write meets a link, the second the regular file that took its place; both must end
    // in a replacement.
    ASSERT_TRUE(write_atomic(dir_ / "state", "two"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "state"));
    EXPECT_EQ(slurp(dir_ / "state"), "two");
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(names(), (std::set<std::string>{"state", "victim"}));
}

TEST_F(AtomicWrite, NamedTemporaryNeverFollowsAPlantedLink) {
    fs::path victim = put("victim", "keep");
    fs::create_symlink(victim, dir_ / "state.tmp");
    // The two links catch different mistakes: following the first would overwrite the victim,
    // following the dangling one would create "absent".
    fs::create_symlink(dir_ / "absent", dir_ / "dangling.tmp");
    for (const char* name : {"state", "dangling"}) {
        const fs::path tmp = dir_ / (std::string(name) + ".tmp");
        auto r = write_atomic_via(dir_ / name, tmp, "new");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().step, Step::Open);
        EXPECT_EQ(r.error().err, ELOOP);
        EXPECT_EQ(r.error().temporary, tmp);
        // The writer did not make this link, so its cleanup must not remove it either.
        EXPECT_TRUE(fs::is_symlink(tmp));
        EXPECT_FALSE(fs::exists(dir_ / name));
    }
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// A killed writer's leftover does not block the next write, and a hard link planted there only
// loses its name: the file it shares is never written.
TEST_F(AtomicWrite, NamedTemporaryLeftoverIsReplacedNotWritten) {
    fs::path victim = put("victim", "keep");
    // The victim gets a mode other than the 0600 expected of the new file, so reusing its inode
    // would show in the mode as well as in the bytes.
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    fs::create_hard_link(victim, dir_ / "state.tmp");
    auto r = write_atomic_via(dir_ / "state", dir_ / "state.tmp", "new");
    ASSERT_TRUE(r) << common::file::message(r.error());
    EXPECT_EQ(slurp(dir_ / "state"), "new");
    EXPECT_EQ(mode_of(dir_ / "state"), 0600u);
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(names(), (std::set<std::string>{"state", "victim"}));

    // A folder under the temporary's name is not a leftover that can simply be unlinked, so the
    // write gives up with EEXIST and leaves it there.
    fs::create_directory(dir_ / "busy.tmp");
    auto busy = write_atomic_via(dir_ / "state", dir_ / "busy.tmp", "x");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().err, EEXIST);
    EXPECT_TRUE(fs::is_directory(dir_ / "busy.tmp"));
}

TEST_F(AtomicWrite, FailedPlacementRemovesTheTemporaryAndKeepsTheTarget) {
    struct Case {
        const char* what;
        fs::path temporary; // empty: a unique one
        Place place;
        Step step;
        int err;
    } cases[] = {
        {"rename, unique", {}, Place::Replace, Step::Rename, EISDIR},
        {"rename, named", dir_ / "mine.tmp", Place::Replace, Step::Rename, EISDIR},
        {"link", {}, Place::Create, Step::Link, EEXIST},
        {"link, named", dir_ / "mine.tmp", Place::Create, Step::Link, EEXIST},
    };
    // One obstacle serves both placements: renaming a file over a folder gives EISDIR, while link
    // refuses any existing name with EEXIST.
    fs::create_directories(dir_ / "target" / "inside");
    for (const Case& c : cases) {
        const WriteOptions options{.place = c.place};
        // An empty path selects the writer that picks its own temporary name; otherwise the case's
        // name is used.
        auto r = c.temporary.empty() ? write_atomic(dir_ / "target", "data", options)
                                     : write_atomic_via(dir_ / "target", c.temporary, "data", options);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().step, c.step) << c.what;
        EXPECT_EQ(r.error().err, c.err) << c.what;
        EXPECT_EQ(r.error().cleanup, 0) << c.what;
        // The temporary has to be in the target's own folder, since neither rename nor link works
        // across file systems.
        EXPECT_EQ(r.error().temporary.parent_path(), dir_) << c.what;
        EXPECT_EQ(names(), std::set<std::string>{"target"}) << c.what;
        EXPECT_TRUE(fs::is_directory(dir_ / "target" / "inside"));
    }
    auto r = write_atomic_via(dir_ / "target", dir_ / "mine.tmp", "data");
    const std::string text = common::file::message(r.error());
    // Only the failed step and the quoted temporary are fixed here; the wording after the colon is
    // left open.
    EXPECT_TRUE(text.starts_with("rename \"" + dir_.string() + "/mine.tmp\": ")) << text;
}

TEST_F(AtomicWrite, LinkIntoPlaceCreatesButNeverReplaces) {
    const mode_t old = ::umask(022);
    auto first = write_atomic(dir_ / "req.conf", "site=a\n", {.mode = 0666, .mode_before_umask = true, .place = Place::Create});
    ::umask(old);
    ASSERT_TRUE(first) << common::file::message(first.error());
    EXPECT_EQ(slurp(dir_ / "req.conf"), "site=a\n");
    EXPECT_EQ(mode_of(dir_ / "req.conf"), 0644u);
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "req.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u); // the temporary's name is gone

    // Placing by link makes the existence check and the creation one kernel operation, so there is
    // no gap in which another writer's file could be replaced.
    auto second = write_atomic(dir_ / "req.conf", "site=b\n", {.place = Place::Create});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().step, Step::Link);
    EXPECT_EQ(second.error().err, EEXIST);
    EXPECT_EQ(slurp(dir_ / "req.conf"), "site=a\n");
    // Not even a dangling link is replaced.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.conf");
    EXPECT_EQ(write_atomic(dir_ / "dangling.conf", "x", {.place = Place::Create}).error().err, EEXIST);
    EXPECT_EQ(names(), (std::set<std::string>{"req.conf", "dangling.conf"}));
}

// A write the file-size limit cuts short fails at the write step, and its temporary goes.
TEST_F(AtomicWrite, FailedWriteRemovesTheTemporary) {
    put("state", "old");
    struct sigaction ignore{}, saved{};
    // Writing past the size limit raises SIGXFSZ, which kills the process by default. Ignored, it
    // lets the write return EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // Only the soft limit drops, because a process without privileges could not raise a lowered
    // hard limit again. Of the 100 bytes, at most 16 fit before a write fails.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the ignored signal hold for the whole process, so both are put back straight
    // after this call, before its result is checked.
    auto r = write_atomic(dir_ / "state", std::string(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, Step::Write);
    EXPECT_EQ(r.error().err, EFBIG);
    EXPECT_EQ(slurp(dir_ / "state"), "old");
    EXPECT_EQ(names(), std::set<std::string>{"state"});
}

TEST_F(AtomicWrite, FolderFlushReportsWhatItCouldNotOpen) {
    put("file", "x");
    // Only the parent is opened, so the name itself need not exist.
    EXPECT_EQ(common::file::sync_parent(dir_ / "state"), 0);
    EXPECT_EQ(common::file::sync_parent("state"), 0); // no folder part: nothing to flush
    EXPECT_EQ(common::file::sync_parent(dir_ / "absent" / "state"), ENOENT);
    // Here the parent exists but is a regular file, which is told apart from a missing one.
    EXPECT_EQ(common::file::sync_parent(dir_ / "file" / "state"), ENOTDIR);
}

TEST_F(AtomicWrite, AFolderFlushFailureIsLoggedInItsWritersWords) {
    test_support::LogCapture logs;
    EXPECT_EQ(common::file::sync_parent(dir_ / "absent" / "state"), ENOENT);
    EXPECT_EQ(common::file::sync_parent(dir_ / "absent" / "state", "machines : fsync du dossier impossible"), ENOENT);
    // Both calls log this phrase, the first through the default wording. The prefixed form counts
    // once, so a caller's words replace the default for that call only.
    EXPECT_EQ(logs.count("fsync du dossier impossible"), 2u) << logs.text();
    EXPECT_EQ(logs.count("machines : fsync du dossier impossible"), 1u) << logs.text();
}

} // namespace
