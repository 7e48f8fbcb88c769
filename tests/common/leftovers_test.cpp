#include "common/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/fd.hpp"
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

// A run of LeftoversParentRole started with its files in `out`, its notes in `notes`.
struct DeadRun {
    common::process::Child run;
    pid_t group = -1, shell = -1, job = -1, nohup = -1, background = -1;
};

DeadRun start_parent_role(const fs::path& out, const fs::path& notes) {
    fs::create_directories(out);
    Spec parent{.program = fs::read_symlink("/proc/self/exe"), .args = {"--gtest_filter=LeftoversParentRole.*"},
                .out = Stdio::Null, .err = Stdio::Null};
    parent.env["KESTRUNE_TEST_LEFT_OUT"] = out.native();
    parent.env["KESTRUNE_TEST_LEFT_NOTES"] = notes.native();
    parent.env["KESTRUNE_TEST_REUSE_DIR"] = std::nullopt;
    auto started = common::process::spawn(parent);
    EXPECT_TRUE(started) << started.error();
    DeadRun r;
    if (!started) return r;
    r.run = std::move(*started);
    for (int i = 0; i < 1000 && !fs::exists(out / "leaders"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream(out / "leaders") >> r.group >> r.shell;
    r.job = read_pid(out / "job");
    r.nohup = read_pid(out / "nohup");
    r.background = read_pid(out / "background");
    return r;
}

// The next process of this pid namespace gets `pid`, if free.
bool hand_out_next(pid_t pid) {
    char last[16];
    const int n = std::snprintf(last, sizeof last, "%d", static_cast<int>(pid - 1));
    common::UniqueFd ns(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
    return ns && ::write(ns.get(), last, static_cast<std::size_t>(n)) == n;
}

// Started as the init of a pid namespace of its own by AGroupOrSessionWhoseLeadersPidWentToAStrangerIsLeftAlone,
// so that it can hand a pid out again at will.
TEST(LeftoversReuseRole, InAPidNamespaceOfItsOwn) {
    const char* where = std::getenv("KESTRUNE_TEST_REUSE_DIR");
    if (!where) GTEST_SKIP() << "only run by AGroupOrSessionWhoseLeadersPidWentToAStrangerIsLeftAlone";
    ASSERT_EQ(::getpid(), 1);
    const fs::path dir(where), notes = dir / "children";
    // Two runs killed with children left: the first one's all end, their leaders' pids handed out
    // again below; of the second one's only the leaders end, and the next start must still end
    // what they started.
    DeadRun reused = start_parent_role(dir / "reused", notes), left = start_parent_role(dir / "left", notes);
    for (const DeadRun* r : {&reused, &left})
        for (pid_t pid : {r->group, r->shell, r->job, r->nohup, r->background}) ASSERT_GT(pid, 1);
    for (DeadRun* r : {&reused, &left}) {
        ASSERT_EQ(r->run.kill(SIGKILL), 0);
        r->run.wait();
    }
    // Orphans come to this init, which reaps them: until then their pids stay taken.
    const std::vector<pid_t> ended = {reused.group, reused.shell, reused.job, reused.nohup, reused.background, left.group, left.shell};
    for (pid_t pid : ended) ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::ranges::all_of(ended, [](pid_t pid) { return !common::process::proc_stat(pid); }) &&
           std::chrono::steady_clock::now() < until) {
        for (pid_t pid : ended) ::waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(5ms);
    }
    for (pid_t pid : ended) ASSERT_FALSE(common::process::proc_stat(pid)) << pid << " still there";

    // A stranger gets each noted leader's pid, leads a group (a session) of its own with it, starts
    // a job there and ends.
    struct Stranger {
        pid_t pid;
        bool session;
        const char* job;
    };
    std::vector<pid_t> jobs;
    for (const Stranger s : {Stranger{reused.group, false, "sleep 901"}, Stranger{reused.shell, true, "sleep 903"}}) {
        const fs::path file = dir / ("stranger-" + std::to_string(s.pid));
        ASSERT_TRUE(hand_out_next(s.pid)) << common::errno_text(errno);
        const std::string line = std::string(s.job) + " </dev/null >/dev/null 2>&1 & echo $! > " + file.native();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (s.session ? ::setsid() < 0 : ::setpgid(0, 0) < 0) ::_exit(126);
            // Its job's pid far from the next stranger's.
            if (!hand_out_next(1000 + s.pid)) ::_exit(125);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_EQ(pid, s.pid) << "the stranger did not get the pid handed out again";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const pid_t job = read_pid(file);
        const auto stat = common::process::proc_stat(job);
        ASSERT_TRUE(stat);
        ASSERT_EQ(s.session ? stat->sid : stat->pgid, s.pid);
        jobs.push_back(job);
    }

    const auto ends = common::process::end_left_by_earlier_runs(notes);
    EXPECT_EQ(ends.groups, 1u);
    EXPECT_EQ(ends.sessions, 1u);
    EXPECT_TRUE(all_gone({left.group, left.job, left.background}, 2s)) << "what the dead run left lives on";
    for (pid_t job : jobs) EXPECT_FALSE(gone(job)) << "a stranger's job on a reused pid was ended";
    std::ofstream(dir / "ran") << "ran";
}

TEST(Leftovers, AGroupOrSessionWhoseLeadersPidWentToAStrangerIsLeftAlone) {
    test_support::TempDir dir;
    // A user namespace of its own lets an ordinary user own the pid namespace and hand pids out.
    Spec inner{.program = "unshare",
               .args = {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child",
                        fs::read_symlink("/proc/self/exe").native(),
                        "--gtest_filter=LeftoversReuseRole.*"}};
    inner.env["KESTRUNE_TEST_REUSE_DIR"] = dir.path().native();
    auto ran = common::process::run(inner, 120s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, 0) << ran->out << ran->err;
    EXPECT_TRUE(fs::exists(dir.path() / "ran")) << ran->out << ran->err;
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

namespace {

// A shell that puts a job in a session of its own, as a coding CLI runs its tools, writes the
// job's pid to `file`, then waits for it or (`leaves`) ends at once, the job left orphaned.
Spec escaping_job(const fs::path& file, bool leaves, bool whole_tree) {
    const std::string line = std::string("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"$1\"") + (leaves ? "" : "; wait");
    Spec s{.program = "/bin/sh", .args = {"-c", line, "sh", file.native()}, .out = Stdio::Null, .err = Stdio::Null};
    s.new_process_group = true;
    s.whole_tree = whole_tree;
    return s;
}

} // namespace

// A run that dies with a whole tree's job in a session of its own, its leader ended, and another
// group's such job: pids in KESTRUNE_TEST_TREE_OUT, then it waits to be killed.
TEST(LeftoversTreeRole, StartsTreesThenWaits) {
    const char* out = std::getenv("KESTRUNE_TEST_TREE_OUT");
    const char* notes = std::getenv("KESTRUNE_TEST_TREE_NOTES");
    if (!out || !notes) GTEST_SKIP() << "only run by WhatAKilledRunsTreeLeftEndsAtTheNextStart";
    ASSERT_TRUE(common::process::note_children_in(notes));
    const fs::path dir(out);
    // The tree's leader ends and is not reaped, as a crashed CLI the run had no time to reap; the
    // other group's is reaped, its note forgotten.
    auto tree = common::process::spawn(escaping_job(dir / "tree", true, true));
    auto group = common::process::spawn(escaping_job(dir / "group.part", true, false));
    ASSERT_TRUE(tree && group);
    EXPECT_EQ(group->wait(), 0);
    fs::rename(dir / "group.part", dir / "group");
    std::this_thread::sleep_for(60s);
}

TEST(Leftovers, WhatAKilledRunsTreeLeftEndsAtTheNextStartButNotAnotherGroupsJob) {
    test_support::TempDir dir;
    const fs::path notes = dir.path() / "children";
    Spec parent{.program = fs::read_symlink("/proc/self/exe"), .args = {"--gtest_filter=LeftoversTreeRole.*"},
                .out = Stdio::Null, .err = Stdio::Null};
    parent.env["KESTRUNE_TEST_TREE_OUT"] = dir.path().native();
    parent.env["KESTRUNE_TEST_TREE_NOTES"] = notes.native();
    auto started = common::process::spawn(parent);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 1000 && !fs::exists(dir.path() / "group"); ++i) std::this_thread::sleep_for(10ms);
    const pid_t tree_job = read_pid(dir.path() / "tree"), group_job = read_pid(dir.path() / "group");
    ASSERT_GT(tree_job, 0);
    ASSERT_GT(group_job, 0);
    ASSERT_EQ(started->kill(SIGKILL), 0);
    started->wait();

    const auto left = common::process::end_left_by_earlier_runs(notes);
    EXPECT_EQ(left.groups, 1u);
    EXPECT_TRUE(all_gone({tree_job}, 2s)) << "the tree's job in a session of its own lives on";
    EXPECT_FALSE(gone(group_job)) << "a job of a group that is not a whole tree was ended";
    ::kill(group_job, SIGKILL);
}

// A whole tree's job in a session of its own ends with the tree's end, whether its leader still
// runs or ended by itself and was reaped first; another child's such job is left alone.
TEST(Leftovers, AWholeTreesJobInASessionOfItsOwnEndsWithItsLeader) {
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "its leader ended first" : "its leader runs");
        test_support::TempDir dir;
        auto tree = common::process::spawn(escaping_job(dir.path() / "tree", leaves, true));
        auto other = common::process::spawn(escaping_job(dir.path() / "other", true, false));
        ASSERT_TRUE(tree && other);
        const pid_t job = read_pid(dir.path() / "tree"), bystander = read_pid(dir.path() / "other");
        ASSERT_GT(job, 0);
        ASSERT_GT(bystander, 0);
        EXPECT_EQ(other->wait(), 0);
        if (leaves) {
            EXPECT_EQ(tree->wait(), 0);
        }
        ASSERT_FALSE(gone(job));
        ASSERT_EQ(common::process::proc_stat(job)->sid, job) << "the job is not in a session of its own";
        tree->end_group(0ms);
        EXPECT_TRUE(all_gone({job}, 2s)) << "the tree's job lives on";
        EXPECT_FALSE(gone(bystander)) << "another child's job was ended";
        ::kill(bystander, SIGKILL);
    }
}
