// What counts as a change for a value computed from a folder's files, and what does not.
#include "common/watch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class Watch : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        test_support::TempDirFixture::SetUp();
        std::ofstream(dir_ / "a.json") << "{}";
        fs::create_directory(dir_ / "sub");
    }
};

TEST_F(Watch, EachKindOfChangeIsSeenOnceAndReadingIsNot) {
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> changes = {
        {"written in place", [](const fs::path& d) { std::ofstream(d / "a.json") << "{\"x\":1}"; }},
        {"replaced by rename", [](const fs::path& d) {
             std::ofstream(d / "a.json.tmp") << "{}";
             fs::rename(d / "a.json.tmp", d / "a.json");
         }},
        {"mode changed", [](const fs::path& d) { ::chmod((d / "a.json").c_str(), 0600); }},
        {"created", [](const fs::path& d) { std::ofstream(d / "b.json") << "{}"; }},
        {"removed", [](const fs::path& d) { fs::remove(d / "b.json"); }},
        {"folder made", [](const fs::path& d) { fs::create_directory(d / "c"); }},
    };
    auto watch = common::watch::Folders::open();
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->add(dir_));
    EXPECT_FALSE(watch->changed());
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change(dir_);
        EXPECT_TRUE(watch->changed());
        EXPECT_FALSE(watch->changed());
    }
    std::ifstream(dir_ / "a.json").get();
    EXPECT_FALSE(watch->changed());
}

// Only watched folders count: a file of a folder below is seen once that folder is added.
TEST_F(Watch, AFolderBelowCountsOnlyOnceAdded) {
    auto watch = common::watch::Folders::open();
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->add(dir_));
    std::ofstream(dir_ / "sub" / "agent.json") << "{}";
    EXPECT_FALSE(watch->changed());
    ASSERT_TRUE(watch->add(dir_ / "sub"));
    ASSERT_TRUE(watch->add(dir_ / "sub")); // twice is harmless
    std::ofstream(dir_ / "sub" / "agent.json") << "{\"x\":1}";
    EXPECT_TRUE(watch->changed());
    EXPECT_FALSE(watch->add(dir_ / "missing"));
    EXPECT_FALSE(watch->add(dir_ / "a.json")); // not a folder
}

// More events than one read takes are all drained by one look.
TEST_F(Watch, AFloodOfEventsIsDrainedByOneLook) {
    auto watch = common::watch::Folders::open();
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->add(dir_));
    for (int i = 0; i < 500; ++i) std::ofstream(dir_ / ("f" + std::to_string(i))) << i;
    EXPECT_TRUE(watch->changed());
    EXPECT_FALSE(watch->changed());
}

} // namespace
