// What counts as a change for a value computed from a folder's files, and what does not.
#include "common/watch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <stop_token>
#include <thread>
#include <tuple>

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

// The process's inotify instances, and the watches they hold, from /proc.
std::pair<int, int> instances_and_watches() {
    int instances = 0, watches = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != "anon_inode:inotify") continue;
        ++instances;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
    }
    return {instances, watches};
}

// An instance closed with its watches would hold up the process's exit for a kernel grace period:
// a watch put away leaves its instance without a watch, for the next one to take.
TEST_F(Watch, AWatchPutAwayLeavesAnEmptyInstanceForTheNext) {
    {
        auto first = common::watch::Folders::open();
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->add(dir_));
        ASSERT_TRUE(first->add(dir_ / "sub"));
        std::ofstream(dir_ / "a.json") << "[]";
        EXPECT_GE(instances_and_watches().second, 2);
    }
    const auto [instances, watches] = instances_and_watches();
    EXPECT_GE(instances, 1);
    EXPECT_EQ(watches, 0);
    auto next = common::watch::Folders::open();
    ASSERT_TRUE(next);
    EXPECT_EQ(instances_and_watches().first, instances);
    // Nothing of the first owner's is told to the next one.
    EXPECT_FALSE(next->changed());
    ASSERT_TRUE(next->add(dir_ / "sub"));
    std::ofstream(dir_ / "a.json") << "{}";
    EXPECT_FALSE(next->changed());
    std::ofstream(dir_ / "sub" / "b.json") << "{}";
    EXPECT_TRUE(next->changed());
}

} // namespace

// A waiter sleeps while nothing moves, wakes for a change made during the look before its wait,
// for one made while it waits, for a folder made anew, and at once for a stop.
TEST(FolderWaiter, SleepsUntilAChangeOrAStop) {
    using namespace std::chrono;
    test_support::TempDir tmp;
    const fs::path dir = tmp.path() / "cards";
    fs::create_directory(dir);
    common::watch::FolderWaiter changes(dir, milliseconds(100));
    std::stop_source stop;
    auto timed = [&](const std::function<void()>& meanwhile) {
        std::thread other([&] {
            std::this_thread::sleep_for(milliseconds(300));
            meanwhile();
        });
        const auto t0 = steady_clock::now();
        const bool going_on = changes.wait(stop.get_token());
        other.join();
        return std::pair{going_on, steady_clock::now() - t0};
    };
    std::ofstream(dir / "during-the-look.json") << "{}";
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(changes.wait(stop.get_token()));
    EXPECT_LT(steady_clock::now() - t0, milliseconds(250));

    auto [woken, after] = timed([&] { std::ofstream(dir / "b.json") << "{}"; });
    EXPECT_TRUE(woken);
    EXPECT_GE(after, milliseconds(290));
    EXPECT_LT(after, seconds(30));

    fs::remove_all(dir);
    EXPECT_TRUE(changes.wait(stop.get_token())); // nothing to watch: the fallback's wait
    fs::create_directory(dir);
    std::tie(woken, after) = timed([&] { std::ofstream(dir / "c.json") << "{}"; });
    EXPECT_TRUE(woken);
    EXPECT_GE(after, milliseconds(290));
    EXPECT_LT(after, seconds(30));

    // A waiter of its own: the one above may still have the last events of c.json's write.
    common::watch::FolderWaiter quiet(dir, milliseconds(100));
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(300));
        stop.request_stop();
    });
    const auto t1 = steady_clock::now();
    woken = quiet.wait(stop.get_token());
    after = steady_clock::now() - t1;
    stopper.join();
    EXPECT_FALSE(woken);
    EXPECT_LT(after, seconds(30));
}
