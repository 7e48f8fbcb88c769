/*
 * Exercises the storage layer on real files under a temporary home: making the data folders,
 * writing and reading JSON documents, and moving unreadable ones aside. Results carry two levels,
 * an expected for failure and, for reads, an optional inside it for a document that does not
 * exist. The set-aside cases stress name collisions and two threads racing on one file.
 */
#include "base/storage.hpp"

#include <atomic>
#include <expected>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app;
using Json = nlohmann::ordered_json;

class Storage : public app_test::HomeTest {};

TEST_F(Storage, TheDataRootIsMadeUnderHome) {
    auto root = storage::kestrune_dir();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, dir_ / ".kestrune");
    EXPECT_TRUE(fs::is_directory(*root));
}

TEST_F(Storage, AProjectIdBecomesOneFolderOrNothing) {
    auto dir = storage::project_dir("af1af9f7cd51eac");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::is_directory(root() / "projects" / "af1af9f7cd51eac"));
    // An id must be exactly one plain path component, so empty text, dot names and anything
    // holding a separator are refused as invalid.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc"}) {
        auto refused = storage::project_dir(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind, common::ErrorKind::invalid) << bad;
    }
    // "../x" would land here if joined to the projects folder, and in the home directory if joined
    // to the data root. Neither may appear.
    EXPECT_FALSE(fs::exists(root() / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(Storage, WrittenDocumentsArePrettyWholeAndLeaveNoTemporary) {
    // The test makes neither the projects folder nor p1, so write_json has to create the missing
    // parents.
    const fs::path target = root() / "projects" / "p1" / "open_files.json";
    // The ordered JSON type keeps "path" before "a"; a sorting one would swap them and break the
    // exact text below.
    Json value = Json::array({Json{{"path", "/b"}, {"a", 1}}});
    ASSERT_TRUE(storage::write_json(target, value));
    EXPECT_EQ(slurp(target), "[\n  {\n    \"path\": \"/b\",\n    \"a\": 1\n  }\n]");
    std::vector<std::string> names;
    // Listing the whole folder catches any leftover beside the target, whatever its name.
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"open_files.json"});
    auto back = storage::read_json(target);
    // The first test is for a read without error, the second for a document that was there.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, value);
}

TEST_F(Storage, ReadingTellsAMissingDocumentFromABadOne) {
    EXPECT_EQ(storage::read_json(dir_ / "none.json").value(), std::nullopt);
    // A bad one is said in the app's English, where it went wrong and never what it holds.
    struct Case {
        const char* text;
        bool ok;
        const char* fault;
    };
    for (const Case& c : {Case{"", false, "the text ends too early at line 1, column 1"}, Case{"{} x", false, "not valid JSON at line 1, column 4"},
                          Case{"{}\n", true, ""}, Case{"{\"a\":1,\n\"a\":2}", false, "a key given twice, or a value too deep or too large at line 2, column 1"}}) {
        spit(dir_ / "doc.json", c.text);
        auto read = storage::read_json(dir_ / "doc.json");
        EXPECT_EQ(read.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(read.error().kind, common::ErrorKind::invalid) << c.text;
            EXPECT_EQ(read.error().text, c.fault) << c.text;
        }
    }
}

TEST_F(Storage, StoresSetAsideInOneMillisecondKeepEveryCopy) {
    const fs::path file = dir_ / "sessions.json";
    std::set<std::string> kept;
    // Twenty quick rounds are likely to share a millisecond, so a name built from the time alone
    // would repeat and a later copy could replace an earlier one.
    for (int i = 0; i < 20; ++i) {
        spit(file, "{" + std::to_string(i));
        auto aside = storage::set_aside(file);
        ASSERT_TRUE(aside) << aside.error();
        EXPECT_TRUE(aside->filename().native().starts_with("sessions.json.unreadable-")) << *aside;
        EXPECT_EQ(slurp(*aside), "{" + std::to_string(i));
        kept.insert(aside->filename());
    }
    // The set merges equal names, so a size of 20 proves that no name was reused.
    EXPECT_EQ(kept.size(), 20u);
    EXPECT_FALSE(fs::exists(file));
}

// Two readers of one unreadable store at once (a reloaded page asks for its tabs from more than one
// place): one sets the bytes aside and names the copy, the other finds the store gone; none says
// the bytes could not be set aside.
TEST_F(Storage, TwoReadersOfOneBadStoreSetItAsideOnce) {
    const fs::path file = dir_ / "sessions.json";
    // The interleaving differs from run to run, so one round would prove little.
    for (int round = 0; round < 100; ++round) {
        spit(file, "[{\"session_id\": ");
        std::atomic<int> ready{0};
        // Each thread writes only its own slot, so the results need no lock.
        std::expected<std::optional<Json>, common::Error> got[2];
        {
            // The jthreads join when this vector leaves the inner block, so both results are
            // complete before they are read below.
            std::vector<std::jthread> readers;
            for (int i = 0; i < 2; ++i)
                readers.emplace_back([&, i] {
                    // Each reader counts itself in and spins until both have arrived, which makes
                    // their reads overlap as closely as possible.
                    ++ready;
                    while (ready.load() < 2) std::this_thread::yield();
                    got[i] = storage::read_json_or_set_aside(file);
                });
        }
        int named = 0;
        for (const auto& g : got) {
            // The reader that comes too late gets a plain missing document; the one that moved the
            // bytes gets an error naming the copy.
            if (g) {
                EXPECT_EQ(*g, std::nullopt) << round;
                continue;
            }
            EXPECT_NE(g.error().text.find("its bytes are kept in"), std::string::npos) << round << ": " << g.error().text;
            ++named;
        }
        ASSERT_EQ(named, 1) << round;
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(Storage, TheFirstExistingCandidateWins) {
    const fs::path missing = dir_ / "nonexistent";
    // Unset and nonexistent candidates are skipped in order, not treated as errors.
    EXPECT_EQ(storage::first_existing({std::nullopt, missing, fs::path("/bin/sh")}), fs::path("/bin/sh"));
    EXPECT_EQ(storage::first_existing({std::nullopt, missing}), std::nullopt);
}

} // namespace
