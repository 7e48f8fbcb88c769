// The followed project's task list: a change of its file, whoever made it, is told once, and
// nothing else is.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "workspace/projects.hpp"
#include "workspace/tasks_watch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::workspace::tasks_watch::TasksWatch;

class TasksWatchTest : public app_test::HomeTest {
protected:
    fs::path tasks_file(const std::string& id) { return root() / "projects" / id / "tasks.json"; }
    // An agent's write in place, in one call: a truncation first would be a change of its own,
    // told apart from the write when the watch looks in between.
    void write(const std::string& id, const std::string& body) {
        fs::create_directories(tasks_file(id).parent_path());
        const int fd = ::open(tasks_file(id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
        if (fs::file_size(tasks_file(id)) > body.size()) {
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(body.size())), 0);
        }
        ::close(fd);
    }
    // The ids told so far, once `count` of them came or 10 s passed.
    std::vector<std::string> told(std::size_t count) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return ids_.size() >= count; });
        return ids_;
    }
    TasksWatch::Changed recorder() {
        return [this](const std::string& id) {
            {
                std::lock_guard lock(mu_);
                ids_.push_back(id);
            }
            cv_.notify_all();
        };
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> ids_;
};

TEST_F(TasksWatchTest, EachChangeOfTheFollowedListIsToldAndOthersAreNot) {
    write("p1", R"({"tasks":[]})");
    write("p2", R"({"tasks":[]})");
    TasksWatch watch;
    ASSERT_TRUE(watch.follow("p1", recorder()));
    std::this_thread::sleep_for(100ms);
    write("p2", R"({"tasks":[1]})");                          // not followed
    std::ofstream(tasks_file("p1").parent_path() / "other") << "x"; // beside the list
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(told(0).empty());
    write("p1", R"({"tasks":[1]})"); // an agent's write in place
    EXPECT_EQ(told(1), std::vector<std::string>{"p1"});
    const fs::path tmp = tasks_file("p1").parent_path() / "tasks.json.tmp";
    std::ofstream(tmp) << R"({"tasks":[1,2]})";
    fs::rename(tmp, tasks_file("p1")); // the app's own atomic write
    EXPECT_EQ(told(2), (std::vector<std::string>{"p1", "p1"}));

    ASSERT_TRUE(watch.follow("p2", recorder()));
    std::this_thread::sleep_for(100ms);
    write("p1", R"({"tasks":[]})");
    write("p2", R"({"tasks":[2]})");
    EXPECT_EQ(told(3), (std::vector<std::string>{"p1", "p1", "p2"}));
    ASSERT_TRUE(watch.follow(std::nullopt));
    write("p2", R"({"tasks":[3]})");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told(3).size(), 3u);
}

// The page reads the list once the follow is answered: a write right after is still told.
TEST_F(TasksWatchTest, AChangeRightAfterTheFollowIsTold) {
    write("p1", R"({"tasks":[]})");
    for (int round = 0; round < 20; ++round) {
        TasksWatch watch;
        ASSERT_TRUE(watch.follow("p1", recorder()));
        // Each body longer than the last: one write, no truncation after it to be told apart.
        write("p1", R"({"tasks":[)" + std::string(static_cast<std::size_t>(round) + 1, ' ') + "]}");
        EXPECT_EQ(told(static_cast<std::size_t>(round) + 1).size(), static_cast<std::size_t>(round) + 1) << round;
    }
}

TEST_F(TasksWatchTest, AnIdThatNamesNoFolderIsRefused) {
    TasksWatch watch;
    auto refused = watch.follow("../x", recorder());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), common::Error::invalid(R"(invalid project id: "../x")"));
}

} // namespace
