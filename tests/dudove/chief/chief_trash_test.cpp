// The trash of closed passes kept to its newest entries, and the workspace opened without a link.
#include "chief/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace jobs = dudove::chief::jobs;

// Builds a trash whose entries carry chosen times, so which ones count as newest does not depend
// on how fast the test creates them.
class ChiefTrash : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the lines below would go on with a folder that may not exist.
        if (HasFatalFailure()) return;
        trash_ = dir_ / "trash";
        fs::create_directories(trash_);
    }
    // An entry dated `seconds` after the epoch; a folder holds a file.
    void entry(const std::string& name, long seconds, bool folder = false) {
        const fs::path p = trash_ / name;
        if (folder) {
            fs::create_directories(p / "in");
            spit(p / "in" / "a.txt", "a");
        } else {
            spit(p, "x");
        }
        // The date is set last because creating something inside a folder moves the folder's own
        // modification time to the present.
        date(p, seconds);
    }
    static void date(const fs::path& p, long seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // AT_SYMLINK_NOFOLLOW dates the link itself; without it the call would change the time of
        // the folder the link points to.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(trash_)) out.push_back(e.path().filename());
        // Directory iteration has no fixed order, and the tests use binary_search, which needs
        // sorted names.
        std::ranges::sort(out);
        return out;
    }
    fs::path trash_;
};

TEST_F(ChiefTrash, KeepsTheTenNewestChiefEntries) {
    for (int i = 0; i < 12; ++i) {
        const std::string id = std::to_string(100 + i);
        // Even numbers become "chief-stage-", odd ones "chief-job-", and multiples of three are
        // folders. The two oldest are therefore the folder chief-stage-100 and the file
        // chief-job-101, and both prefixes share one limit of ten.
        entry((i % 2 ? "chief-job-" : "chief-stage-") + id, 1000 + i, i % 3 == 0);
    }
    // These two are older than every chief entry, yet they stay and do not count towards the ten:
    // 14 entries less 2 leave 12.
    entry("other-old", 10);
    entry("skills-failed", 5, true);
    jobs::purge_trash(trash_);
    const auto left = names();
    EXPECT_EQ(left.size(), 12u);
    for (const char* gone : {"chief-stage-100", "chief-job-101"})
        EXPECT_FALSE(std::ranges::binary_search(left, std::string(gone))) << gone;
    for (const char* kept : {"chief-stage-102", "chief-job-111", "other-old", "skills-failed"})
        EXPECT_TRUE(std::ranges::binary_search(left, std::string(kept))) << kept;

    // At ten nothing more goes.
    jobs::purge_trash(trash_);
    EXPECT_EQ(names().size(), 12u);
}

TEST_F(ChiefTrash, EqualTimesGoByPathAndLinksAreNotFollowed) {
    fs::create_directories(dir_ / "keep");
    spit(dir_ / "keep" / "precious", "p");
    // With the link and "chief-b" there are twelve entries of the same age, two too many. The
    // smallest paths go first, and "chief-a-link" and "chief-b" sort before "chief-z0".
    for (int i = 0; i < 10; ++i) entry("chief-z" + std::to_string(i), 2000);
    fs::create_directory_symlink(dir_ / "keep", trash_ / "chief-a-link");
    date(trash_ / "chief-a-link", 2000);
    entry("chief-b", 2000, true);

    jobs::purge_trash(trash_);
    const auto left = names();
    EXPECT_EQ(left.size(), 10u);
    EXPECT_FALSE(std::ranges::binary_search(left, std::string("chief-a-link")));
    EXPECT_FALSE(std::ranges::binary_search(left, std::string("chief-b")));
    // Removing the link must leave its target's content in place.
    EXPECT_EQ(slurp(dir_ / "keep" / "precious"), "p");
}

TEST_F(ChiefTrash, AMissingTrashIsLeftAlone) {
    fs::remove(trash_);
    jobs::purge_trash(trash_);
    EXPECT_FALSE(fs::exists(trash_));
}

TEST_F(ChiefTrash, WorkspaceOpenedOnlyAsARealFolder) {
    fs::create_directories(dir_ / "ws");
    auto opened = jobs::open_ws(dir_ / "ws");
    ASSERT_TRUE(opened);
    struct stat st {};
    ASSERT_EQ(::fstat(opened->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Close-on-exec keeps the descriptor from leaking into programs started later.
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);

    fs::create_directory_symlink(dir_ / "ws", dir_ / "ws-link");
    spit(dir_ / "plain", "x");
    test_support::LogCapture logs;
    // A link to a real folder, a plain file and a missing path get the same error, and each
    // refusal is logged once.
    for (const char* bad : {"ws-link", "plain", "missing"}) {
        auto refused = jobs::open_ws(dir_ / bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), common::Error::conflict("dossier de l'atelier invalide")) << bad;
    }
    EXPECT_EQ(logs.count("chief: dossier de l'atelier refusé"), 3u);
}

} // namespace
