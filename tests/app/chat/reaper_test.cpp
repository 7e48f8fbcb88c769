#include "chat/chat.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::chat;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// Real processes left behind by a shell that is gone. This test process is their subreaper: it
// adopts them as the system adopts what a dead app started, and `parent` names it.
class Reaper : public test_support::TempDirFixture {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void SetUp() override {
        TempDirFixture::SetUp();
        fs::create_directories(dir_ / "bin");
        fs::create_symlink(FAKE_CLAUDE_BIN, dir_ / "bin" / "claude");
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (auto& parent : parents_) parent.end_group(0ms);
        TempDirFixture::TearDown();
    }

    Orphans ours(Orphans rule) {
        rule.parent = ::getpid();
        return rule;
    }

    // `program args…`, hanging, once its shell has exited (or, with `keep_parent`, while it waits).
    pid_t leave(const fs::path& program, std::vector<std::string> args, Env env, bool keep_parent = false) {
        common::process::Spec sh{.program = "/bin/sh",
                                 .args = {"-c", std::string("\"$@\" </dev/null >/dev/null 2>&1 & echo $!") + (keep_parent ? "; exec sleep 600" : ""),
                                          "sh", program.native()}};
        sh.args.insert(sh.args.end(), args.begin(), args.end());
        sh.env = std::move(env);
        sh.env["FAKE_CLAUDE_HANG"] = "1";
        pid_t pid = -1;
        if (keep_parent) {
            sh.new_process_group = true; // ended with what it started
            auto child = common::process::spawn(sh);
            EXPECT_TRUE(child);
            std::string line;
            char c;
            while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
            pid = std::stoi(line);
            // Until the shell waits as `sleep`: before, its own command line names the program
            // and its flags, and this process, its parent, would have adopted a match.
            const std::string shell = "/proc/" + std::to_string(child->pid()) + "/cmdline";
            for (int i = 0; i < 500 && test_support::slurp(shell).find("sleep") != 0; ++i) std::this_thread::sleep_for(10ms);
            parents_.push_back(std::move(*child));
        } else {
            auto out = common::process::run(sh, 10s);
            EXPECT_TRUE(out && out->status == 0);
            pid = std::stoi(out->out);
            started_.push_back(pid);
        }
        // Until it has become the program.
        for (int i = 0; i < 500 && test_support::slurp("/proc/" + std::to_string(pid) + "/cmdline").find(program.native()) != 0; ++i)
            std::this_thread::sleep_for(10ms);
        return pid;
    }

    // The signal that ended it, once it has (5 s at most), or nothing.
    static std::optional<int> ended_by(pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    static bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    std::vector<pid_t> started_;
    std::vector<common::process::Child> parents_;
};

TEST_F(Reaper, OnlyTheAppsOwnAdoptedChildrenAreKilled) {
    const std::vector<std::string> stream{"-p", "--output-format", "stream-json"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Env env;
        bool killed;
    };
    const std::vector<Case> cases{
        {"a session's claude", stream, {{"KESTRUNE_PROJECT_ID", "1a2b"}}, true},
        {"the assistant's", stream, {{"KESTRUNE_ASSISTANT", "1"}}, true},
        {"one started by hand", stream, {}, false},
        {"not the assistant", stream, {{"KESTRUNE_ASSISTANT", "0"}}, false},
        {"another home's", stream, {{"KESTRUNE_PROJECT_ID", "1a2b"}, {"HOME", "/elsewhere"}}, false},
        {"not a stream-json one", {"-p"}, {{"KESTRUNE_PROJECT_ID", "1a2b"}}, false},
    };
    std::vector<pid_t> pids;
    for (const auto& c : cases) pids.push_back(leave(dir_ / "bin" / "claude", c.args, c.env));
    const pid_t kept = leave(dir_ / "bin" / "claude", stream, {{"KESTRUNE_PROJECT_ID", "1a2b"}}, true);

    auto found = find_orphans(ours(claude_orphans()));
    ASSERT_TRUE(found) << found.error();
    std::vector<pid_t> want, got;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].killed) want.push_back(pids[i]);
    for (const auto& o : *found) got.push_back(o.pid);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);

    reap_matching(ours(claude_orphans()), "claude");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].killed) EXPECT_EQ(ended_by(pids[i]), SIGKILL) << cases[i].what;
        else EXPECT_TRUE(alive(pids[i])) << cases[i].what;
    }
    EXPECT_EQ(::kill(kept, 0), 0) << "a child whose parent lives";
}

TEST_F(Reaper, SessionShellsGetTermUnlessDetached) {
    const fs::path snapshots = dir_ / ".claude" / "shell-snapshots";
    fs::create_directories(snapshots);
    fs::create_symlink(FAKE_CLAUDE_BIN, snapshots / "snapshot-bash");
    const Env marked{{"KESTRUNE_PROJECT_ID", "1a2b"}};
    const pid_t shell = leave(snapshots / "snapshot-bash", {"-c", "make"}, marked);
    const pid_t detached = leave(snapshots / "snapshot-bash", {"-c", "nohup make"}, marked);
    const pid_t unmarked = leave(snapshots / "snapshot-bash", {"-c", "make"}, {});
    reap_orphaned_session_shells(ours(session_shell_orphans()));
    EXPECT_EQ(ended_by(shell), SIGTERM);
    EXPECT_TRUE(alive(detached));
    EXPECT_TRUE(alive(unmarked));
    // Nothing left to reap: said, not failed.
    reap_matching(ours(codex_orphans()), "codex app-server");
    EXPECT_TRUE(alive(detached));
}

} // namespace
