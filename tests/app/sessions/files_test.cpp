/*
 * Checks scrollback and draft storage against real files in the folder that HomeTest supplies.
 * Tests write through the storage functions, then look at the disk directly for bytes, modes and
 * links, so a changed file name, JSON layout or permission bit fails here even if a save still
 * loads back. Scrollback loads have two layers: the outer result tells success from refusal, and
 * the optional inside it tells a stored text from a missing one. Draft saves take a ManualClock,
 * which makes savedAt and the listing order predictable.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "../base/home_fixture.hpp"
#include "common/clock.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "sessions/drafts.hpp"
#include "sessions/scrollback.hpp"

namespace {

using namespace app::sessions;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Scrollback : public app_test::HomeTest {};

TEST_F(Scrollback, RoundTripsFiveMegabytesClearsAndRefusesEscapingIds) {
    std::string big;
    while (big.size() < 5'000'000) big += "\x1b[31mligne é\x1b[0m\r\n";
    ASSERT_TRUE(scrollback::save("p1", "s-1", big));
    EXPECT_EQ(scrollback::load("p1", "s-1")->value(), big);
    ASSERT_TRUE(scrollback::clear("p1", "s-1"));
    // The arrow reaches the optional inside the result: a missing transcript is a successful load
    // with no value, not an error.
    EXPECT_FALSE(scrollback::load("p1", "s-1")->has_value());
    // Clearing what is already gone succeeds, so callers need not check first.
    EXPECT_TRUE(scrollback::clear("p1", "s-1"));
    EXPECT_FALSE(scrollback::load("p1", "never")->has_value());
    for (const std::string bad : {"../x", "a/b", ".."}) {
        EXPECT_EQ(scrollback::save("p1", bad, "x").error(), common::Error::invalid("invalid session_id for scrollback: " + bad));
        EXPECT_EQ(scrollback::load("p1", bad).error(), common::Error::invalid("invalid session_id for scrollback: " + bad));
    }
    EXPECT_FALSE(fs::exists(root() / "projects" / "x.ansi"));
    EXPECT_FALSE(scrollback::save("..", "s", "x"));
    // A lone 0xFF byte is not valid UTF-8. Here the outer result is false, so undecodable bytes
    // are an error, unlike a missing file.
    std::ofstream(root() / "projects" / "p1" / "scrollback" / "bad.ansi") << "\xff";
    EXPECT_FALSE(scrollback::load("p1", "bad"));
}

// A link planted under the data root never takes a save or a load outside it: not as the
// scrollback folder, nor as the project's folder, nor as the file itself.
TEST_F(Scrollback, LinksUnderTheDataRootAreRefusedAndNothingOutsideIsTouched) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    test_support::spit(outside / "s1.ansi", "victim");
    test_support::spit(outside / "secret", "export AWS_SECRET=abc");
    struct Case {
        const char* what;
        std::string project;
        std::function<void(const fs::path& project_dir)> plant;
    };
    // The two links sit at different depths. In the second case the linked folder is a parent of
    // the scrollback folder, so looking at the last folder alone would not catch it.
    const std::vector<Case> cases{
        {"scrollback folder linked", "p1", [&](const fs::path& p) { fs::create_directory_symlink(outside, p / "scrollback"); }},
        {"project folder linked", "p2", [&](const fs::path& p) {
             fs::remove_all(p);
             fs::create_directory_symlink(outside, p);
         }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(scrollback::clear(c.project, "none")) << c.what; // makes the folders
        const fs::path project = root() / "projects" / c.project;
        // The name must be free before planting, since creating a symlink over an existing folder
        // fails.
        fs::remove_all(project / "scrollback");
        c.plant(project);
        EXPECT_FALSE(scrollback::save(c.project, "s1", "overwritten")) << c.what;
        EXPECT_FALSE(scrollback::load(c.project, "s1")) << c.what;
        EXPECT_FALSE(scrollback::clear(c.project, "s1")) << c.what;
        EXPECT_EQ(test_support::slurp(outside / "s1.ansi"), "victim") << c.what;
    }
    // A linked file is neither read back nor followed by a save, which replaces the link itself.
    ASSERT_TRUE(scrollback::save("p3", "s0", "x"));
    const fs::path folder = root() / "projects" / "p3" / "scrollback";
    fs::create_symlink(outside / "secret", folder / "s1.ansi");
    auto read = scrollback::load("p3", "s1");
    ASSERT_FALSE(read);
    // The error reaches the caller, so it must not quote what the link's target holds.
    EXPECT_EQ(read.error().text.find("AWS_SECRET"), std::string::npos);
    ASSERT_TRUE(scrollback::save("p3", "s1", "new"));
    // Reading through a link would show "new" as well. This check proves that a regular file took
    // the link's place, and the read of the outside file proves that its target was not written.
    EXPECT_FALSE(fs::is_symlink(folder / "s1.ansi"));
    EXPECT_EQ(test_support::slurp(folder / "s1.ansi"), "new");
    EXPECT_EQ(test_support::slurp(outside / "secret"), "export AWS_SECRET=abc");
    // A link as the file's name is removed by a clear, never what it points at.
    fs::create_symlink(outside / "secret", folder / "s2.ansi");
    ASSERT_TRUE(scrollback::clear("p3", "s2"));
    // is_symlink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_FALSE(fs::is_symlink(folder / "s2.ansi"));
    EXPECT_TRUE(fs::exists(outside / "secret"));
}

// A NUL byte would cut the file name the system sees: "s1.ansi\0x" overwrote s1.
TEST_F(Scrollback, ASessionIdHoldingANulByteIsRefusedAndSavesAreTheUsersAlone) {
    ASSERT_TRUE(scrollback::save("p1", "s1", "first"));
    // The explicit length keeps the NUL and what follows it: 7 bytes of "s1.ansi", the NUL and "x"
    // make 9. Built from the bare literal, the string would end at "s1.ansi".
    const std::string nul("s1.ansi\0x", 9);
    for (const std::string& bad : {nul, std::string("s1\0", 3)}) {
        EXPECT_EQ(scrollback::save("p1", bad, "second").error(), common::Error::invalid("invalid session_id for scrollback: " + bad));
        EXPECT_FALSE(scrollback::load("p1", bad));
        EXPECT_FALSE(scrollback::clear("p1", bad));
    }
    EXPECT_EQ(scrollback::load("p1", "s1")->value(), "first");
    const fs::path folder = root() / "projects" / "p1" / "scrollback";
    // The whole chain of folders is checked, not just the last: each level down from the data root
    // is closed to group and others.
    for (const fs::path& p : {root(), root() / "projects", root() / "projects" / "p1", folder})
        EXPECT_EQ(test_support::mode_of(p), 0700u) << p;
    EXPECT_EQ(test_support::mode_of(folder / "s1.ansi"), 0600u);
}

TEST_F(Scrollback, TranscriptStatIsZeroWhenMissingAndRefusesEscapingIds) {
    auto none = scrollback::jsonl_mtime_ms("/work/p", "abc");
    ASSERT_TRUE(none);
    // A missing transcript is a success with zero size and zero time, so callers can tell it from
    // a refused id.
    EXPECT_EQ(none->size_bytes, 0u);
    EXPECT_EQ(none->mtime_ms, 0u);
    // The working folder "/work/p" becomes the single folder name "-work-p", with a dash for each
    // slash.
    const fs::path t = dir_ / ".claude" / "projects" / "-work-p" / "abc.jsonl";
    fs::create_directories(t.parent_path());
    std::ofstream(t) << "12345";
    auto some = scrollback::jsonl_mtime_ms("/work/p", "abc");
    EXPECT_EQ(some->size_bytes, 5u);
    // The bound also pins the unit: a present-day time in seconds would be about a thousand times
    // too small to pass.
    EXPECT_GT(some->mtime_ms, 1'600'000'000'000u);
    EXPECT_FALSE(scrollback::jsonl_mtime_ms("/work/p", "../../x"));
}

class Drafts : public app_test::HomeTest {
protected:
    fs::path dir() { return *drafts::drafts_dir(); }
    common::ManualClock clock_;
};

TEST_F(Drafts, NameIsTheFnv1aOfThePathAsPythonComputesIt) {
    const std::string path = "/tmp/a.txt";
    // An independent computation of the same hash, so this test needs python3 on the machine.
    // Python integers do not wrap, hence the mask to 64 bits after each multiplication.
    auto py = common::process::run({.program = "python3",
                                    .args = {"-c", "import sys\nh=0xcbf29ce484222325\nfor b in sys.argv[1].encode():\n"
                                                   " h=((h^b)*0x100000001b3)&0xFFFFFFFFFFFFFFFF\nprint('%016x.json'%h,end='')",
                                             path}},
                                   10s);
    ASSERT_TRUE(py);
    EXPECT_EQ(drafts::draft_name(path), py->out);
    // Sixteen hex digits and ".json" make 21 characters, even for an empty path, because the hash
    // is padded with zeros.
    EXPECT_EQ(drafts::draft_name("").size(), 21u);
    EXPECT_TRUE(drafts::valid_name("0123456789ABCDEF.json"));
    EXPECT_FALSE(drafts::valid_name("notes.json"));
}

TEST_F(Drafts, SaveKeepsBaseSetsModesAndRefusesBadPaths) {
    ASSERT_TRUE(drafts::save("/tmp/a.txt", "v1", "orig", clock_));
    // No base is passed, so the one stored by the first save ("orig") must be carried over while
    // the text is replaced.
    ASSERT_TRUE(drafts::save("/tmp/a.txt", "v2", std::nullopt, clock_));
    const auto file = dir() / drafts::draft_name("/tmp/a.txt");
    // Compares the exact bytes, which fixes the key order and the absence of spaces as well as the
    // values.
    EXPECT_EQ(*common::file::read(file),
              R"({"path":"/tmp/a.txt","text":"v2","base":"orig","savedAt":)" + std::to_string(clock_.now_ms()) + "}");
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without a base there must be an earlier draft to take one from, and this path has none.
    EXPECT_EQ(drafts::save("/tmp/new.txt", "x", std::nullopt, clock_).error(), common::Error::conflict("draft_no_base"));
    EXPECT_EQ(drafts::save("a.txt", "x", "b", clock_).error(), common::Error::invalid("invalid draft path: \"a.txt\""));
    EXPECT_EQ(drafts::save("/tmp/../etc/x", "x", "b", clock_).error(), common::Error::invalid("invalid draft path: \"/tmp/../etc/x\""));
    // The path is invalid and the base is missing too. The conflict wins, which fixes the order of
    // the two checks.
    EXPECT_EQ(drafts::save("a.txt", "x", std::nullopt, clock_).error(), common::Error::conflict("draft_no_base"));
    EXPECT_TRUE(drafts::delete_in(dir(), "/tmp/none"));
}

TEST_F(Drafts, ListingDropsDraftsEqualToTheirFileAndOldTemporariesAndSortsByTime) {
    const fs::path src = dir_ / "src.txt";
    std::ofstream(src) << "same";
    const fs::path other = dir_ / "other.txt";
    // Same length as the draft's text but a different last letter, so comparing sizes alone would
    // drop this draft wrongly.
    std::ofstream(other) << "samE";
    // Saved at 30, 10 and 20 seconds past the same instant, so save order differs from time order.
    // The first draft equals its file and goes, leaving the ones at 10 and 20 in that order.
    clock_.set_ms(1'700'000'030'000);
    ASSERT_TRUE(drafts::save(src.native(), "same", "b", clock_));
    clock_.set_ms(1'700'000'010'000);
    ASSERT_TRUE(drafts::save(other.native(), "same", "b", clock_));
    clock_.set_ms(1'700'000'020'000);
    // A draft whose file does not exist has nothing to equal, so it stays listed.
    ASSERT_TRUE(drafts::save("/gone/file", "t", "b", clock_));
    const auto now = std::chrono::system_clock::now();
    auto temp = [&](const char* name, std::chrono::hours age) {
        const fs::path p = dir() / name;
        std::ofstream(p) << "x";
        const auto t = std::chrono::system_clock::to_time_t(now - age);
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    };
    // One temporary on each side of the age limit: at 25 hours it is removed, at 23 hours it is
    // kept, as it could belong to a save still running.
    temp(".0123456789abcdef.json.tmp-1-1", 25h);
    temp(".0123456789abcdef.json.tmp-1-2", 23h);
    std::ofstream(dir() / "0123456789ABCDEF.json") << R"({"path":"/x","text":"","base":"","savedAt":1})";
    std::ofstream(dir() / "notes.json") << "{}";
    // The temporaries were dated from the system clock, so their age must be measured against it.
    // By clock_, which stands at a fixed past time, they would lie in the future.
    common::ManualClock wall(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    const auto listed = drafts::list_in(dir(), wall);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, other.native());
    EXPECT_EQ(listed[1].path, "/gone/file");
    EXPECT_FALSE(fs::exists(dir() / drafts::draft_name(src.native())));
    EXPECT_FALSE(fs::exists(dir() / ".0123456789abcdef.json.tmp-1-1"));
    EXPECT_TRUE(fs::exists(dir() / ".0123456789abcdef.json.tmp-1-2"));
    // Neither this draft nor notes.json is listed, yet both stay on disk: leaving a file out of
    // the listing does not mean deleting it.
    EXPECT_TRUE(fs::exists(dir() / "0123456789ABCDEF.json"));
    EXPECT_TRUE(fs::exists(dir() / "notes.json"));
}

// A draft that does not read is set aside when listed: saving that file's draft again would
// write over it.
TEST_F(Drafts, ACorruptDraftIsSetAsideBeforeASaveCanWriteOverIt) {
    ASSERT_TRUE(drafts::save("/tmp/a.txt", "v1", "orig", clock_));
    const fs::path file = dir() / drafts::draft_name("/tmp/a.txt");
    // Cuts the JSON in the middle of a key, as an interrupted write could.
    std::ofstream(file, std::ios::trunc) << R"({"path":"/tmp/a.txt","te)";
    // The listing must come before the save: it is the step that renames the corrupt file and
    // frees its name.
    EXPECT_TRUE(drafts::list_in(dir(), clock_).empty());
    ASSERT_TRUE(drafts::save("/tmp/a.txt", "v2", "orig", clock_));
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir()))
        if (e.path().filename().native().starts_with(file.filename().native() + ".unreadable-")) {
            ++aside;
            EXPECT_EQ(*common::file::read(e.path()), R"({"path":"/tmp/a.txt","te)");
        }
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(drafts::list_in(dir(), clock_).size(), 1u);
}

} // namespace
