// The optimizer's task-run log: the line, the status rule, links refused and the bound.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "optimizer/task_runs.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using optimizer::task_runs::TaskRun;
using test_support::mode_of;
using test_support::slurp;

class TaskRuns : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        agent = store::create(home_, {"Alpha", "veille", std::nullopt, std::nullopt})->id;
        file = optimizer::task_runs::path(home_, agent);
    }
    std::string agent;
    std::filesystem::path file;
};

TEST_F(TaskRuns, OneCompactLinePerRunAndOnlyExactlyOkIsOk) {
    optimizer::task_runs::append(home_, agent, TaskRun{1000, "t-3", "ok", 42, false});
    optimizer::task_runs::append(home_, agent, TaskRun{2000, "t-3", "OK", 0, true});
    optimizer::task_runs::append(home_, agent, TaskRun{3000, "t-4", "délai dépassé", 7, false});
    EXPECT_EQ(slurp(file), R"({"ms":1000,"secs":42,"silent":false,"status":"ok","task":"t-3"})"
                           "\n"
                           R"({"ms":2000,"secs":0,"silent":true,"status":"erreur","task":"t-3"})"
                           "\n"
                           R"({"ms":3000,"secs":7,"silent":false,"status":"erreur","task":"t-4"})"
                           "\n");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(TaskRuns, ALinkOrAMissingAgentGetsNothing) {
    const auto target = dir_ / "ailleurs.jsonl";
    test_support::spit(target, "");
    std::filesystem::create_symlink(target, file);
    optimizer::task_runs::append(home_, agent, TaskRun{1, "t-1", "ok", 0, false});
    EXPECT_EQ(slurp(target), "");
    optimizer::task_runs::append(home_, "disparu", TaskRun{1, "t-1", "ok", 0, false});
    EXPECT_FALSE(std::filesystem::exists(home_.agent_dir("disparu")));
}

// 2200 lines stay; the append that makes 2201 keeps the newest 2000, blank lines dropped.
TEST_F(TaskRuns, TheLogIsBoundedWithSlack) {
    std::string body = "\n  \n";
    for (int i = 0; i < 2199; ++i) body += "{\"n\":" + std::to_string(i) + "}\n";
    test_support::spit(file, body);
    ::chmod(file.c_str(), 0600);
    optimizer::task_runs::append(home_, agent, TaskRun{1, "t-1", "ok", 0, false});
    EXPECT_TRUE(slurp(file).starts_with(body)); // 2200 lines: not rewritten
    optimizer::task_runs::append(home_, agent, TaskRun{2, "t-2", "ok", 0, false});
    const std::string kept = slurp(file);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2000);
    EXPECT_TRUE(kept.starts_with("{\"n\":201}\n")) << kept.substr(0, 20);
    EXPECT_TRUE(kept.ends_with("\"task\":\"t-2\"}\n"));
    EXPECT_EQ(mode_of(file), 0600u);
}

// A line of invalid UTF-8 ends the reading, not the bound: the bound counts bytes.
TEST_F(TaskRuns, ALineOfInvalidUtf8HidesLaterRunsButNeverStopsTheBound) {
    std::string body;
    for (int i = 0; i < 100; ++i) body += R"({"ms":)" + std::to_string(i) + R"(,"secs":1,"status":"ok","task":"t-1"})" "\n";
    body += "\xff\xfe pas du texte\n";
    for (int i = 100; i < 2200; ++i) body += R"({"ms":)" + std::to_string(i) + R"(,"secs":1,"status":"ok","task":"t-1"})" "\n";
    test_support::spit(file, body);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(optimizer::task_runs::read_since(home_, agent, 0).size(), 100u);
    optimizer::task_runs::append(home_, agent, TaskRun{9999, "t-2", "ok", 0, false});
    const std::string kept = slurp(file);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2000);
    EXPECT_FALSE(kept.contains("\xff"));
    const auto runs = optimizer::task_runs::read_since(home_, agent, 0);
    ASSERT_EQ(runs.size(), 2000u);
    EXPECT_EQ(runs.front().ms, 201);
    EXPECT_EQ(runs.back().task, "t-2");
}

TEST_F(TaskRuns, ReadingKeepsTheWindowAndSkipsLinesThatDoNotParse) {
    test_support::spit(file, R"({"ms":5,"task":"t-1","status":"ok","secs":3})" "\n"
                             R"({"ms":6,"task":"t-1","status":"ok"})" "\n"
                             R"({"ms":"7","task":"t-1","status":"ok","secs":3})" "\n"
                             "pas du json\n\n"
                             R"({"ms":8,"task":"t-2","status":"erreur","secs":4,"silent":true,"extra":1})" "\n"
                             R"({"ms":4,"task":"t-3","status":"ok","secs":1})");
    auto runs = optimizer::task_runs::read_since(home_, agent, 5);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].ms, 5);
    EXPECT_FALSE(runs[0].silent);
    EXPECT_EQ(runs[0].secs, 3u);
    EXPECT_EQ(runs[1].task, "t-2");
    EXPECT_TRUE(runs[1].silent);
    EXPECT_EQ(runs[1].status, "erreur");
    EXPECT_TRUE(optimizer::task_runs::read_since(home_, "disparu", 0).empty());
    std::filesystem::remove(file);
    std::filesystem::create_symlink(dir_ / "ailleurs.jsonl", file);
    test_support::spit(dir_ / "ailleurs.jsonl", R"({"ms":5,"task":"t-1","status":"ok","secs":3})" "\n");
    EXPECT_TRUE(optimizer::task_runs::read_since(home_, agent, 0).empty());
}

} // namespace
