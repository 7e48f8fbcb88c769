#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::process::Output;
using common::process::Spec;
using common::process::Stdio;

Spec sh(std::string script) { return Spec{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

Output run_ok(Spec cmd, std::string_view input = {}, std::size_t max_bytes = 16 << 20) {
    auto out = common::process::run(std::move(cmd), 20s, input, max_bytes);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(Output{});
}

using test_support::TempDir;

void write_file(const fs::path& p, std::string_view text, fs::perms perms) {
    std::ofstream(p) << text;
    fs::permissions(p, perms);
}

// True once `pid` is gone or a zombie waiting for its (other) parent.
bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool dies_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) { // the kill is already sent; only delivery remains
        if (dead(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Process, StatusIsTheCodeOr128PlusTheSignal) {
    struct Case {
        const char* script;
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM},
                 {"kill -KILL $$", 128 + SIGKILL}};
    for (const auto& c : cases) EXPECT_EQ(run_ok(sh(c.script)).status, c.status) << c.script;
}

TEST(Process, EnvironmentIsInheritedSetRemovedOrCleared) {
    ::setenv("KESTRUNE_TEST_KEPT", "kept", 1);
    ::setenv("KESTRUNE_TEST_GONE", "gone", 1);
    Spec cmd = sh("echo \"$KESTRUNE_TEST_KEPT ${KESTRUNE_TEST_GONE-unset} $KESTRUNE_TEST_NEW\"");
    cmd.env = {{"KESTRUNE_TEST_GONE", std::nullopt}, {"KESTRUNE_TEST_NEW", "a b=c"}};
    EXPECT_EQ(run_ok(cmd).out, "kept unset a b=c\n");

    // A bare name is found on our PATH even when the child gets none.
    Spec cleared{.program = "env", .clear_env = true, .env = {{"ONLY", "1"}}};
    EXPECT_EQ(run_ok(cleared).out, "ONLY=1\n");
}

TEST(Process, BareNameIsSearchedOnTheChildsPath) {
    TempDir dir;
    write_file(dir.path() / "kestrune-probe", "#!/bin/sh\necho probe \"$@\"\n", fs::perms::owner_all);
    Spec cmd{.program = "kestrune-probe", .args = {"x"}};
    cmd.env["PATH"] = "/nonexistent:" + dir.path().string();
    EXPECT_EQ(run_ok(cmd).out, "probe x\n");
}

TEST(Process, WorkingFolderIsApplied) {
    TempDir dir;
    Spec cmd = sh("pwd -P");
    cmd.cwd = dir.path();
    EXPECT_EQ(run_ok(cmd).out, fs::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailuresComeBackAsErrorsAndLeaveNoZombie) {
    TempDir dir;
    write_file(dir.path() / "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        Spec cmd;
        std::string error;
    } cases[] = {
        {Spec{.program = (dir.path() / "nowhere" / "kestrune").string()}, "No such file or directory"},
        {Spec{.program = "kestrune-no-such-program"}, "No such file or directory"},
        {Spec{.program = (dir.path() / "not-executable").string()}, "Permission denied"},
        {Spec{.program = "/bin/sh", .cwd = dir.path() / "missing"},
         "dossier de travail " + (dir.path() / "missing").string() + " : No such file or directory"},
    };
    for (const auto& c : cases) {
        auto child = common::process::spawn(c.cmd);
        ASSERT_FALSE(child.has_value()) << c.cmd.program;
        EXPECT_EQ(child.error(), c.error);
        auto out = common::process::run(c.cmd, 5s);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), c.error);
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, BigOutputsAndInputDoNotDeadlock) {
    constexpr std::size_t ten_mb = 10 << 20;
    std::string input(ten_mb, 'i');
    // cat echoes stdin while stderr fills at the same time: any serial drain would block.
    auto out = run_ok(sh("head -c 10485760 /dev/zero >&2 & cat; wait"), input);
    EXPECT_EQ(out.status, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out.size(), ten_mb);
    EXPECT_EQ(out.out, input);
    EXPECT_EQ(out.err.size(), ten_mb);
}

TEST(Process, OutputBeyondTheBoundIsReadAndDropped) {
    // The child writes far more than kept; it must still finish normally, not block on a full pipe.
    auto out = run_ok(sh("head -c 1048576 /dev/zero | tr '\\0' a; echo oops >&2"), {}, 1000);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, std::string(1000, 'a'));
    EXPECT_EQ(out.err, "oops\n");
}

TEST(Process, ChildThatStopsReadingDoesNotKillUs) {
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old); // a raised SIGPIPE would end this test process
    std::string input(4 << 20, 'x');
    auto out = run_ok(sh("exit 7"), input);
    EXPECT_EQ(out.status, 7);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    Spec cmd = sh("sleep 300 & echo $!; wait");
    cmd.new_process_group = true;
    auto started = std::chrono::steady_clock::now();
    auto out = common::process::run(cmd, 300ms);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    pid_t grandchild = std::stoi(out->out);
    EXPECT_TRUE(dies_soon(grandchild));
}

// A cancel from another thread ends the run long before its limit, the child's group with it,
// including a child that closed its outputs and only waits.
TEST(Process, ACancelEndsTheRunAndItsGroupAtOnce) {
    for (const char* script : {"sleep 300 & echo $!; wait", "exec >/dev/null 2>&1; sleep 300"}) {
        SCOPED_TRACE(script);
        Spec cmd = sh(script);
        cmd.new_process_group = true;
        std::stop_source cancel;
        std::jthread canceller([&] {
            std::this_thread::sleep_for(200ms);
            cancel.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        auto out = common::process::run(cmd, 120s, {}, 1 << 20, cancel.get_token());
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_TRUE(out->cancelled);
        EXPECT_FALSE(out->timed_out);
        if (!out->out.empty()) {
            EXPECT_TRUE(dies_soon(std::stoi(out->out)));
        }
    }
    // Never cancelled: the run is the plain one.
    std::stop_source idle;
    auto plain = common::process::run(sh("echo ok"), 10s, {}, 1 << 20, idle.get_token());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->out, "ok\n");
    EXPECT_FALSE(plain->cancelled);
}

TEST(Process, TimeLimitWithoutGroupReturnsEvenIfAGrandchildHoldsTheOutput) {
    auto started = std::chrono::steady_clock::now();
    auto out = common::process::run(sh("sleep 5 & echo started; wait"), 300ms);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

std::set<int> parse_fds(const std::string& text) {
    std::set<int> fds;
    std::istringstream in(text);
    for (int fd; in >> fd;) fds.insert(fd);
    return fds;
}

TEST(Process, NoDescriptorOfOursLeaksIntoAChild) {
    // Descriptors this test process was given without close-on-exec are not ours to judge.
    std::set<int> allowed = {0, 1, 2};
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) allowed.insert(fd);
    }
    // A second child running keeps pipes open in this process while the next one starts.
    auto holder = common::process::spawn(Spec{.program = "/bin/cat", .in = Stdio::Pipe});
    ASSERT_TRUE(holder.has_value()) << holder.error();

    auto out = run_ok(sh("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done"));
    auto seen = parse_fds(out.out);
    EXPECT_TRUE(seen.contains(0) && seen.contains(1) && seen.contains(2)) << out.out;
    for (int fd : seen) EXPECT_TRUE(allowed.contains(fd)) << "leaked descriptor " << fd;

    holder->stdin_pipe().reset();
    EXPECT_EQ(holder->wait(), 0);
}

TEST(Process, ChildGetsDefaultSignalsAndAnEmptyMask) {
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    // grep reads its own state, straight after our exec (a shell would add its own masking).
    auto out = run_ok(Spec{.program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
    EXPECT_EQ(out.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    sigset_t now;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGUSR1)); // our own mask is back as it was
    EXPECT_FALSE(sigismember(&now, SIGTERM));
    // The child shares our memory until its exec: resetting its dispositions must not reset ours.
    struct sigaction still{};
    ::sigaction(SIGPIPE, nullptr, &still);
    EXPECT_EQ(still.sa_handler, SIG_IGN);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, ManyThreadsSpawnAtOnce) {
    // Each child borrows its spawning thread's memory until exec while the other threads go on.
    std::atomic<int> good{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto out = common::process::run(sh("echo " + std::to_string(t * 100 + i)), 20s);
                if (out && out->status == 0 && out->out == std::to_string(t * 100 + i) + "\n") ++good;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(good.load(), 200);
}

TEST(Process, ProcessGroupOnlyWhenAsked) {
    for (bool own : {false, true}) {
        Spec cmd{.program = "/bin/cat", .in = Stdio::Pipe, .new_process_group = own};
        auto child = common::process::spawn(cmd);
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_EQ(::getpgid(child->pid()), own ? child->pid() : ::getpgrp());
        EXPECT_EQ(child->own_group(), own);
        EXPECT_EQ(child->kill_group(SIGTERM), 0); // without a group: the child alone, never ours
        EXPECT_EQ(child->wait(), 128 + SIGTERM);
    }
}

TEST(Process, WaitsAreIdempotentAndAReapedChildIsNeverSignalled) {
    auto child = common::process::spawn(sh("exit 4"));
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(child->wait(), 4);
    EXPECT_EQ(child->wait(), 4);
    EXPECT_EQ(child->try_wait(), 4);
    EXPECT_EQ(child->wait_for(0ms), 4);
    EXPECT_TRUE(child->exited());
    EXPECT_EQ(child->kill(SIGKILL), -1);
    EXPECT_EQ(child->kill_group(SIGKILL), -1);
}

TEST(Process, WaitForTimesOutThenKillFromAnotherThreadEndsAWait) {
    auto child = common::process::spawn(Spec{.program = "/bin/sleep", .args = {"300"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(child->wait_for(50ms), std::nullopt);
    EXPECT_EQ(child->try_wait(), std::nullopt);
    EXPECT_FALSE(child->exited());

    // A blocked wait must not hold the lock that kill needs.
    std::thread killer([&] {
        std::this_thread::sleep_for(50ms);
        child->kill(SIGTERM);
    });
    EXPECT_EQ(child->wait(), 128 + SIGTERM);
    killer.join();
}

TEST(Process, PipesCanBeDrivenByTheCaller) {
    auto child = common::process::spawn(Spec{.program = "/bin/cat", .in = Stdio::Pipe});
    ASSERT_TRUE(child.has_value()) << child.error();
    std::string_view hello = "bonjour\n";
    EXPECT_EQ(common::process::write_no_sigpipe(child->stdin_pipe().get(), hello.data(), hello.size()),
              static_cast<ssize_t>(hello.size()));
    child->stdin_pipe().reset();
    char buf[64];
    ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
    EXPECT_EQ(std::string_view(buf, n > 0 ? n : 0), hello);
    EXPECT_EQ(child->wait(), 0);

    // A reader that is gone answers EPIPE, without SIGPIPE.
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    auto gone = common::process::spawn(Spec{.program = "/bin/true", .in = Stdio::Pipe});
    ASSERT_TRUE(gone.has_value());
    gone->wait();
    errno = 0;
    EXPECT_EQ(common::process::write_no_sigpipe(gone->stdin_pipe().get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, PseudoTerminalBecomesTheControllingTerminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave_path = ::ptsname(master);
    int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);

    Spec cmd = sh("echo ok > /dev/tty && tty");
    cmd.controlling_tty = slave;
    auto child = common::process::spawn(cmd);
    ::close(slave);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_TRUE(child->own_group());
    EXPECT_FALSE(child->stdout_pipe());

    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, n); // EIO once all closed
    ::close(master);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(seen, "ok\r\n" + slave_path + "\r\n");
}

// A program stopped at the limit: what it wrote before is kept, and it is reaped, not left a zombie.
TEST(Process, TimeLimitKeepsEarlierOutputAndReapsTheChild) {
    TempDir dir;
    write_file(dir.path() / "scenario", "out started\nhang\n", fs::perms::owner_read | fs::perms::owner_write);
    Spec cmd{.program = FAKE_CLAUDE_BIN};
    cmd.env["FAKE_CLAUDE_SCENARIO"] = (dir.path() / "scenario").string();
    cmd.new_process_group = true;
    // Long enough for a loaded machine to start the program and let it write.
    auto out = common::process::run(cmd, 1500ms);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status, -1);
    EXPECT_EQ(out->out, "started\n");
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace

namespace {

// A child of its own session, at niceness 10, with two of our pipes as its descriptors 3 and 4
// even when ours sit on those very numbers or on the standard streams' places.
TEST(Process, NewSessionNicenessAndPassedDescriptors) {
    int first[2], second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    common::UniqueFd read3(first[0]), write3(first[1]), read4(second[0]), write4(second[1]);
    // Crossed on purpose: the descriptor bound for 3 may be 4 and the other way round.
    Spec cmd = sh("read line <&3; echo \"$line $(ps -o ni= -p $$ | tr -d ' ') $(ps -o sid= -p $$ | tr -d ' ')\" >&4");
    cmd.new_session = true;
    cmd.nice = 10;
    cmd.pass_fds = {read4.get(), write3.get()};
    auto child = common::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    read4.reset();
    write3.reset();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    ASSERT_EQ(::write(write4.get(), "bonjour\n", 8), 8);
    write4.reset();
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(read3.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(got, "bonjour 10 " + std::to_string(child->pid()) + "\n");
}

} // namespace

namespace {

// The parent of the test below, run as this test program again: a child started from a thread
// that has ended, then a shell in a group of its own that shrugs SIGTERM off, as does the child
// it starts; the three pids go to the file named by KESTRUNE_TEST_PARENT_OUT, and it waits to be
// killed.
TEST(ProcessParentRole, StartsChildrenThenWaits) {
    const char* out = std::getenv("KESTRUNE_TEST_PARENT_OUT");
    if (!out) GTEST_SKIP() << "only run by ChildrenEndWithTheirParent";
    ASSERT_TRUE(common::process::end_children_with_us());
    std::vector<common::process::Child> kept;
    std::thread([&] {
        auto c = common::process::spawn(Spec{.program = "/bin/sleep", .args = {"60"}, .out = Stdio::Null, .err = Stdio::Null});
        ASSERT_TRUE(c) << c.error();
        kept.push_back(std::move(*c));
    }).join();
    Spec stubborn = sh("trap '' TERM; sleep 60 & echo $! > \"$1\"; wait");
    stubborn.args.push_back("sh");
    stubborn.args.push_back(std::string(out) + ".grandchild");
    stubborn.new_process_group = true;
    auto grouped = common::process::spawn(stubborn);
    ASSERT_TRUE(grouped) << grouped.error();
    kept.push_back(std::move(*grouped));
    for (int i = 0; i < 500 && !fs::exists(std::string(out) + ".grandchild"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    pid_t grandchild = -1;
    std::ifstream(std::string(out) + ".grandchild") >> grandchild;
    std::ofstream(std::string(out) + ".part") << kept[0].pid() << ' ' << kept[1].pid() << ' ' << grandchild;
    fs::rename(std::string(out) + ".part", out);
    std::this_thread::sleep_for(60s);
}

TEST(Process, ChildrenEndWithTheirParentEvenWhenTheThreadThatStartedThemHasEnded) {
    TempDir dir;
    const fs::path out = dir.path() / "pids";
    Spec parent{.program = fs::read_symlink("/proc/self/exe"), .args = {"--gtest_filter=ProcessParentRole.*"}, .out = Stdio::Null,
                .err = Stdio::Null};
    parent.env["KESTRUNE_TEST_PARENT_OUT"] = out.native();
    auto started = common::process::spawn(parent);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    pid_t pids[3] = {-1, -1, -1};
    std::ifstream(out) >> pids[0] >> pids[1] >> pids[2];
    for (pid_t pid : pids) ASSERT_GT(pid, 0);
    // The thread that started the first one is gone: that alone does not end it.
    std::this_thread::sleep_for(200ms);
    for (pid_t pid : pids) EXPECT_FALSE(dead(pid)) << pid;
    ASSERT_EQ(started->kill(SIGKILL), 0);
    started->wait();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::ranges::any_of(pids, [](pid_t p) { return !dead(p); }) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    for (pid_t pid : pids) {
        EXPECT_TRUE(dead(pid)) << pid;
        if (!dead(pid)) ::kill(pid, SIGKILL);
    }
}

} // namespace
