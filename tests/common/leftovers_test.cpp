#include "common/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/pty.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::process::Spec;
using common::process::Stdio;

bool gone(pid_t pid) {
    auto s = common::process::proc_stat(pid);
    if (!s) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::ranges::all_of(pids, gone) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return std::ranges::all_of(pids, gone);
}

pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 500 && (!fs::exists(file) || fs::file_size(file) == 0); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
}

// A run that dies without ending its children, as when the kernel's signal could not be arranged:
// a group whose leader started a job, and a terminal whose shell put one job in the background and
// one under nohup. Their pids go to files in KESTRUNE_TEST_LEFT_OUT; it then waits to be killed.
TEST(LeftoversParentRole, StartsChildrenThenWaits) {
    const char* out = std::getenv("KESTRUNE_TEST_LEFT_OUT");
    const char* notes = std::getenv("KESTRUNE_TEST_LEFT_NOTES");
    if (!out || !notes) GTEST_SKIP() << "only run by WhatAKilledRunLeftEnds";
    ASSERT_TRUE(common::process::note_children_in(notes));
    const fs::path dir(out);
    Spec group{.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", (dir / "job").string()}};
    group.new_process_group = true;
    auto grouped = common::process::spawn(group);
    ASSERT_TRUE(grouped) << grouped.error();
    // Job control puts each job in a group of its own, out of the reach of the terminal's hangup.
    Spec shell{.program = "/bin/sh",
               .args = {"-c",
                        "set -m; nohup sleep 61 >/dev/null 2>&1 & echo $! > \"$1\"; sleep 62 & echo $! > \"$2\"; wait",
                        "sh", (dir / "nohup").string(), (dir / "background").string()}};
    auto terminal = common::pty::spawn(shell);
    ASSERT_TRUE(terminal) << terminal.error();
    std::ofstream(dir / "leaders.part") << grouped->pid() << ' ' << terminal->child.pid();
    fs::rename(dir / "leaders.part", dir / "leaders");
    std::this_thread::sleep_for(60s);
}

TEST(Leftovers, WhatAKilledRunLeftEndsAtTheNextStartButANohupJobAndALiveRunsChildren) {
    test_support::TempDir dir;
    const fs::path notes = dir.path() / "children";
    Spec parent{.program = fs::read_symlink("/proc/self/exe"), .args = {"--gtest_filter=LeftoversParentRole.*"},
                .out = Stdio::Null, .err = Stdio::Null};
    parent.env["KESTRUNE_TEST_LEFT_OUT"] = dir.path().native();
    parent.env["KESTRUNE_TEST_LEFT_NOTES"] = notes.native();
    auto started = common::process::spawn(parent);
    ASSERT_TRUE(started) << started.error();
    pid_t group = -1, shell = -1;
    for (int i = 0; i < 1000 && !fs::exists(dir.path() / "leaders"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream(dir.path() / "leaders") >> group >> shell;
    const pid_t job = read_pid(dir.path() / "job"), nohup = read_pid(dir.path() / "nohup"),
                background = read_pid(dir.path() / "background");
    for (pid_t pid : {group, shell, job, nohup, background}) ASSERT_GT(pid, 0);

    // A run still going, and a note whose pid now names another process (its start time differs):
    // neither is touched.
    auto live = common::process::spawn(Spec{.program = "/bin/sleep", .args = {"60"}, .out = Stdio::Null, .err = Stdio::Null});
    ASSERT_TRUE(live) << live.error();
    const auto self = common::process::proc_stat(::getpid());
    const auto live_stat = common::process::proc_stat(live->pid());
    ASSERT_TRUE(self && live_stat);
    const std::string boot = [] {
        std::string id;
        std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
        return id;
    }();
    const fs::path live_run = notes / (std::to_string(self->pid) + "-" + std::to_string(self->start) + "-" + boot);
    fs::create_directories(live_run);
    std::ofstream(live_run / std::to_string(live->pid())) << "g " << live_stat->start << ' ' << live_stat->sid << '\n';

    ASSERT_EQ(started->kill(SIGKILL), 0);
    started->wait();
    std::this_thread::sleep_for(200ms);
    for (pid_t pid : {group, job, nohup, background}) ASSERT_FALSE(gone(pid)) << pid << " ended with the run already";
    std::vector<fs::path> dead_runs;
    for (const auto& e : fs::directory_iterator(notes))
        if (e.path() != live_run) dead_runs.push_back(e.path());
    ASSERT_EQ(dead_runs.size(), 1u);
    std::ofstream(dead_runs[0] / std::to_string(live->pid())) << "g " << live_stat->start + 1 << ' ' << live_stat->sid << '\n';

    const auto left = common::process::end_left_by_earlier_runs(notes);
    EXPECT_EQ(left.groups, 1u);
    EXPECT_EQ(left.sessions, 1u);
    EXPECT_TRUE(all_gone({group, job, background}, 2s));
    EXPECT_FALSE(gone(nohup)) << "a job started under nohup ignores the hangup and lives on";
    EXPECT_FALSE(gone(live->pid()));
    EXPECT_FALSE(fs::exists(dead_runs[0]));
    EXPECT_TRUE(fs::exists(live_run / std::to_string(live->pid())));

    for (pid_t pid : {group, job, nohup, background})
        if (!gone(pid)) ::kill(pid, SIGKILL);
    live->kill(SIGKILL);
    live->wait();
}

// A child noted at its start is forgotten at its reap: a later run finds nothing of it.
TEST(Leftovers, AReapedChildLeavesNoNote) {
    test_support::TempDir dir;
    // This process's own notes: a child of a group of its own, reaped.
    ASSERT_TRUE(common::process::note_children_in(dir.path()));
    Spec child{.program = "/bin/true", .out = Stdio::Null, .err = Stdio::Null};
    child.new_process_group = true;
    auto ran = common::process::spawn(child);
    ASSERT_TRUE(ran) << ran.error();
    std::size_t notes = 0;
    for (const auto& run : fs::directory_iterator(dir.path()))
        for ([[maybe_unused]] const auto& note : fs::directory_iterator(run.path())) ++notes;
    EXPECT_EQ(notes, 1u);
    EXPECT_EQ(ran->wait(), 0);
    notes = 0;
    for (const auto& run : fs::directory_iterator(dir.path()))
        for ([[maybe_unused]] const auto& note : fs::directory_iterator(run.path())) ++notes;
    EXPECT_EQ(notes, 0u);
}

} // namespace
