// What GET /status keeps of the home's files between requests when two of them compute at once.
#include "api/status_cache.hpp"

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dudove::api::StatusCache;
using dudove::api::StatusFiles;

class StatusCaching : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        test_support::TempDirFixture::SetUp();
        fs::create_directory(dir_ / "agents");
    }
    static StatusFiles counting(std::size_t agents) {
        StatusFiles f;
        f.agents = agents;
        return f;
    }
};

TEST_F(StatusCaching, KeptUntilAFileChanges) {
    StatusCache cache(dir_, dir_ / "agents");
    int computed = 0;
    auto compute = [&] { return counting(++computed); };
    EXPECT_EQ(cache.get(0, compute)->agents, 1u);
    EXPECT_EQ(cache.get(0, compute)->agents, 1u);
    std::ofstream(dir_ / "chief-queue.json") << "[]";
    EXPECT_EQ(cache.get(0, compute)->agents, 2u);
    fs::create_directory(dir_ / "agents" / "mira"); // watched from the next computation on
    EXPECT_EQ(cache.get(0, compute)->agents, 3u);
    std::ofstream(dir_ / "agents" / "mira" / "agent.json") << "{}";
    EXPECT_EQ(cache.get(0, compute)->agents, 4u);
    EXPECT_EQ(cache.get(0, compute)->agents, 4u);
}

TEST_F(StatusCaching, KeptUntilItsDeadline) {
    StatusCache cache(dir_, dir_ / "agents");
    int computed = 0;
    auto compute = [&] {
        StatusFiles f = counting(++computed);
        f.until_ms = 100;
        return f;
    };
    EXPECT_EQ(cache.get(99, compute)->agents, 1u);
    EXPECT_EQ(cache.get(99, compute)->agents, 1u);
    EXPECT_EQ(cache.get(100, compute)->agents, 2u);
}

// A slow look that sees a change after a quicker one kept its value: that value is not kept either.
TEST_F(StatusCaching, AChangeSeenAfterAnotherLookKeptItsValueDropsThatValue) {
    StatusCache cache(dir_, dir_ / "agents");
    std::promise<void> slow_started, release_slow;
    auto released = release_slow.get_future().share();
    auto slow = std::async(std::launch::async, [&] {
        return cache.get(0, [&] {
            slow_started.set_value();
            released.wait();
            return counting(1);
        });
    });
    slow_started.get_future().wait();
    EXPECT_EQ(cache.get(0, [] { return counting(2); })->agents, 2u); // kept
    std::ofstream(dir_ / "skills-sync.json") << "{}";
    release_slow.set_value();
    EXPECT_EQ(slow.get()->agents, 1u);
    EXPECT_EQ(cache.get(0, [] { return counting(3); })->agents, 3u);
}

// Requests that find nothing changed take no lock: a change made before a look must still be seen
// by that look while other requests look at the same moment.
TEST_F(StatusCaching, AChangeMadeBeforeALookIsSeenWhileOthersLookAtOnce) {
    StatusCache cache(dir_, dir_ / "agents");
    std::atomic<std::size_t> computed{0};
    auto compute = [&] { return counting(++computed); };
    std::atomic<bool> stop{false};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 4; ++i)
        lookers.emplace_back([&] {
            while (!stop) (void)cache.get(0, compute);
        });
    for (int i = 0; i < 200; ++i) {
        const std::size_t before = computed;
        std::ofstream(dir_ / "chief-queue.json") << i;
        EXPECT_GT(cache.get(0, compute)->agents, before) << "change " << i;
    }
    stop = true;
    for (auto& t : lookers) t.join();
}

// A body goes out as rendered until the files or the request's other inputs move; each thread
// keeps its own copy, and a change made before a look is seen by that look on every thread.
TEST_F(StatusCaching, TheBodyIsRenderedAgainOnlyOnceTheFilesOrTheKeyMoved) {
    StatusCache cache(dir_, dir_ / "agents");
    std::atomic<std::size_t> computed{0}, rendered{0};
    auto compute = [&] { return counting(++computed); };
    auto render = [&](const StatusFiles& f) {
        ++rendered;
        return std::to_string(f.agents);
    };
    auto body = [&](std::string_view key) { return *cache.body(0, key, compute, render); };
    EXPECT_EQ(body("a"), "1");
    EXPECT_EQ(body("a"), "1");
    EXPECT_EQ(std::async(std::launch::async, [&] { return body("a"); }).get(), "1");
    EXPECT_EQ(rendered, 1u);
    EXPECT_EQ(body("b"), "1");
    EXPECT_EQ(rendered, 2u);
    std::ofstream(dir_ / "chief-queue.json") << "[]";
    EXPECT_EQ(body("b"), "2");
    EXPECT_EQ(std::async(std::launch::async, [&] { return body("b"); }).get(), "2");
    EXPECT_EQ(body("b"), "2");
    EXPECT_EQ(rendered, 3u);

    std::atomic<bool> stop{false};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 4; ++i)
        lookers.emplace_back([&] {
            while (!stop) (void)body("b");
        });
    for (int i = 0; i < 200; ++i) {
        const std::size_t before = computed;
        std::ofstream(dir_ / "chief-queue.json") << i;
        EXPECT_GT(std::stoul(body("b")), before) << "change " << i;
    }
    stop = true;
    for (auto& t : lookers) t.join();
}

} // namespace
