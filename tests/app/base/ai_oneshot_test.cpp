/*
 * Checks one-shot AI calls at three levels: run_command, which feeds a prompt to a child process
 * and collects its answer, OneShotQueue, which runs jobs by key behind a runner, and choose_cwd,
 * which picks the working folder. The process tests use real shell scripts, because killing a
 * process group cannot be shown with a fake. The queue tests mostly use a scripted runner and hold
 * it with futures, so the order of events is set by the test and not by timing.
 */
#include "base/ai_oneshot.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::ai_oneshot;
using namespace std::chrono_literals;

common::process::Spec sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(RunCommand, AnswersOrSaysWhyNot) {
    struct Case {
        const char* what;
        std::string script;
        RunResult want;
    };
    // The prompt arrives on standard input, which is why cat returns it. On failure the words come
    // from stderr, or from stdout when stderr is empty, with runs of white space reduced to one
    // space. A child ended by a signal has no exit code and reports -1.
    const std::vector<Case> cases{
        {"stdout on success", "cat; printf ' done'", std::string("prompt done")},
        {"stderr words", "printf 'bad   thing\\n   happened  here\\n' >&2; exit 3",
         std::unexpected(RunError::unavailable("exited 3: bad thing happened here"))},
        {"stdout when stderr is empty", "echo only out; exit 1", std::unexpected(RunError::unavailable("exited 1: only out"))},
        {"a signal", "kill -9 $$", std::unexpected(RunError::unavailable("exited -1: "))},
    };
    for (const auto& c : cases) EXPECT_EQ(run_command(sh(c.script), "prompt", 10s), c.want) << c.what;
    // A program that cannot be started gives a spawn error. Just the first seven characters are
    // compared, as the rest is system text.
    EXPECT_EQ(run_command({.program = "/nonexistent/x"}, "", 1s).error().text.substr(0, 7), "spawn: ");
}

TEST(RunCommand, KeepsTheFirst4096BytesAndAFailureTextOf160) {
    auto big = run_command(sh("head -c 10000 /dev/zero | tr '\\0' 'a'"), "", 10s);
    ASSERT_TRUE(big);
    // Output beyond the limit is dropped without turning the call into a failure.
    EXPECT_EQ(big->size(), 4096u);
    // printf repeats its format for each of the 40 numbers and %.0s prints none of them, so stderr
    // gets 8 × 40 = 320 letters, of which 160 are kept.
    auto cut = run_command(sh("printf 'aaaaaaaa%.0s' $(seq 40) >&2; exit 2"), "", 10s);
    EXPECT_EQ(cut.error().text, "exited 2: " + std::string(160, 'a'));
    // A character cut in half at the limit reads as a replacement character.
    auto half = run_command(sh("head -c 4095 /dev/zero | tr '\\0' 'a'; printf '\\303\\251'"), "", 10s);
    // 4095 letters and a two-byte é make 4097 bytes. The cut at 4096 leaves the first half of the
    // é, which would be invalid UTF-8 if passed on.
    ASSERT_TRUE(half);
    EXPECT_TRUE(half->ends_with("a\xEF\xBF\xBD"));
}

TEST(RunCommand, TheLimitKillsTheWholeGroup) {
    test_support::TempDir dir;
    const fs::path mark = dir.path() / "late";
    const auto t0 = std::chrono::steady_clock::now();
    // The background shell would create the file after 0.3 s, well past the 100 ms limit. Killing
    // just the direct child would leave it running.
    auto out = run_command(sh("(sleep 0.3; touch " + mark.native() + ") & sleep 30"), "", 100ms);
    EXPECT_EQ(out, std::unexpected(RunError::timeout()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Waits beyond the 0.3 s mark, so a surviving grandchild has had time to create the file.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(mark)) << "the grandchild outlived the limit";
}

TEST(RunCommand, AChildThatIgnoresItsInputStillAnswers) {
    // The child closes its input and reads nothing of the 1 MiB prompt, more than a pipe normally
    // holds. The failed write must neither block the call nor replace the child's answer.
    auto out = run_command(sh("exec 0<&-; echo ok"), std::string(1 << 20, 'x'), 10s);
    EXPECT_EQ(out, std::string("ok\n"));
    kill_inflight(); // nothing in flight: nothing to do
}

TEST(RunCommand, AStopKillsTheGroupAtOnceEvenBeforeTheStart) {
    std::stop_source early;
    early.request_stop();
    auto t0 = std::chrono::steady_clock::now();
    // The token is already stopped when the call begins, so a stop that comes before the start
    // must not be lost.
    EXPECT_FALSE(run_command(sh("sleep 30"), "", 30s, early.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::stop_source late;
    // Declared after the stop source it uses, so the thread is joined before that source is
    // destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        late.request_stop();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_command(sh("sleep 30 & sleep 30"), "", 30s, late.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Answers from a prepared list in call order, then echoes the prompt once the list is used up.
class FakeRunner final : public OneShotRunner {
public:
    std::vector<RunResult> script;
    // Atomic because the queue calls run on another thread while the test reads the count.
    std::atomic<std::size_t> calls{0};
    // When set, every call waits for it: the test decides when a call ends.
    std::shared_future<void> gate;
    RunResult run(std::string_view prompt, std::chrono::milliseconds, std::stop_token) override {
        // A default-made future has no state and must not be waited on, so an unset gate means no
        // waiting.
        if (gate.valid()) gate.wait();
        const auto i = calls++;
        if (i < script.size()) return script[i];
        return std::string(prompt);
    }
};

// Turns a job's callback into a future the test can wait for. The promise is declared first
// because the future is made from it.
struct Waiter {
    std::promise<RunResult> promise;
    std::future<RunResult> future = promise.get_future();
    OneShotQueue::Done done() {
        // Captures this, so a Waiter must stay at its address until the callback has run.
        return [this](RunResult r) { promise.set_value(std::move(r)); };
    }
};

TEST(OneShotQueue, AKeyRunsOnceAtATime) {
    auto runner = std::make_shared<FakeRunner>();
    OneShotQueue queue(runner, 1s);
    std::promise<void> release;
    auto gate = release.get_future().share();
    Waiter first, later;
    bool pending_inside = false;
    // This callback blocks until released, which keeps the key in use while the second submit is
    // tried.
    ASSERT_TRUE(queue.submit("title:a", "p", [&](RunResult r) {
        pending_inside = queue.is_pending("title:a");
        gate.wait();
        first.promise.set_value(std::move(r));
    }));
    // A refused job is dropped: its callback is never called.
    EXPECT_FALSE(queue.submit("title:a", "p", [](RunResult) { ADD_FAILURE() << "called"; }));
    release.set_value();
    EXPECT_EQ(first.future.get(), std::string("p"));
    EXPECT_TRUE(pending_inside);
    // The key is freed only after the callback returns, slightly later than the future becomes
    // ready. The loop waits up to about 100 × 5 ms for it.
    for (int i = 0; i < 100 && queue.is_pending("title:a"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(queue.submit("title:a", "q", later.done()));
    EXPECT_EQ(later.future.get(), std::string("q"));
}

TEST(OneShotQueue, TimeoutsInARowOrOneFailureTurnItOff) {
    const RunResult t = std::unexpected(RunError::timeout());
    const RunResult ok = std::string("ok");
    struct Case {
        const char* what;
        std::vector<RunResult> script;
        bool off;
    };
    // It takes three time-outs in a row. The second case has four, but the success between them
    // resets the count, so it never passes two. An unavailable runner turns the queue off at the
    // first answer.
    const std::vector<Case> cases{
        {"three time-outs", {t, t, t}, true},
        {"a success between", {t, t, ok, t, t}, false},
        {"one failure", {std::unexpected(RunError::unavailable("claude CLI not found"))}, true},
    };
    for (const auto& c : cases) {
        auto runner = std::make_shared<FakeRunner>();
        runner->script = c.script;
        OneShotQueue queue(runner, 1s);
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (std::size_t i = 0; i < c.script.size(); ++i) {
            // Held by pointer so that growth of the vector does not move a Waiter whose address a
            // callback has captured.
            waiters.push_back(std::make_unique<Waiter>());
            // Separate keys, since a key still pending would be refused.
            ASSERT_TRUE(queue.submit("k" + std::to_string(i), "p", waiters.back()->done())) << c.what;
        }
        for (auto& w : waiters) w->future.wait();
        // Read straight after the last answer, so the queue must update its state before it calls
        // back.
        EXPECT_EQ(queue.unavailable(), c.off) << c.what;
        EXPECT_EQ(queue.submit("next", "p", [](RunResult) {}), !c.off) << c.what;
    }
}

TEST(OneShotQueue, JobsBehindAFailureAreAnsweredWithoutACall) {
    auto runner = std::make_shared<FakeRunner>();
    runner->script = {std::unexpected(RunError::unavailable("claude CLI not found"))};
    std::promise<void> release;
    // Holds the first call until both jobs are queued. Otherwise a could fail first and the submit
    // of b would be refused.
    runner->gate = release.get_future().share();
    OneShotQueue queue(runner, 1s);
    Waiter a, b;
    ASSERT_TRUE(queue.submit("a", "p", a.done()));
    ASSERT_TRUE(queue.submit("b", "p", b.done()));
    release.set_value();
    EXPECT_EQ(a.future.get(), std::unexpected(RunError::unavailable("claude CLI not found")));
    // b gets its own message rather than the runner's error, and the count of one call shows that
    // it never ran.
    EXPECT_EQ(b.future.get(), std::unexpected(RunError::unavailable("runner unavailable this launch")));
    EXPECT_EQ(runner->calls.load(), 1u);
}

TEST(OneShotQueue, WithoutClaudeNothingIsQueuedAndTheLaunchIsNotTurnedOff) {
    test_support::TempDir dir;
    // Both variables are restored at the end, because they belong to the whole test process. An
    // empty folder stands in for them meanwhile, so no claude can be found.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "", old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    auto runner = std::make_shared<ClaudeCliRunner>();
    EXPECT_EQ(runner->unready(), "claude CLI not found");
    {
        // The inner block ends the queue before the environment is put back.
        OneShotQueue queue(runner, 1s);
        EXPECT_FALSE(queue.submit("title:a", "p", [](RunResult) { ADD_FAILURE() << "a job without claude was run"; }));
        EXPECT_FALSE(queue.is_pending("title:a"));
        // This answer follows the runner's current state. It is not the lasting switch-off, so it
        // clears below once the program appears.
        EXPECT_TRUE(queue.unavailable());
        // Installed meanwhile: taken again.
        test_support::spit(dir.path() / "claude", "#!/bin/sh\necho Titre\n");
        // Without the execute permission the script could not be run as a command.
        fs::permissions(dir.path() / "claude", fs::perms::owner_all);
        EXPECT_EQ(runner->unready(), std::nullopt);
        EXPECT_FALSE(queue.unavailable());
        Waiter w;
        ASSERT_TRUE(queue.submit("title:a", "p", w.done()));
        EXPECT_EQ(w.future.get(), std::string("Titre\n"));
    }
    ::setenv("PATH", old_path.c_str(), 1);
    ::setenv("HOME", old_home.c_str(), 1);
}

// A call that only ends when it is stopped, on a real child.
class SleepRunner final : public OneShotRunner {
public:
    // A promise can be set once, so this runner serves a single call; a second would throw.
    std::promise<void> started;
    RunResult run(std::string_view, std::chrono::milliseconds limit, std::stop_token stop) override {
        started.set_value();
        // Passing the stop token on is what lets close end the 30 s sleep early.
        return run_command(sh("sleep 30"), "", limit, std::move(stop));
    }
};

TEST(OneShotQueue, CloseStopsTheCallInFlightAndAnswersTheQueueAtOnce) {
    auto runner = std::make_shared<SleepRunner>();
    auto running = runner->started.get_future();
    OneShotQueue queue(runner, 30s);
    Waiter a, b;
    ASSERT_TRUE(queue.submit("a", "p", a.done()));
    ASSERT_TRUE(queue.submit("b", "p", b.done()));
    // Makes sure that job a has reached the runner before close is called, so one job is in flight
    // and one still queued.
    running.wait();
    const auto t0 = std::chrono::steady_clock::now();
    queue.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Waiting for zero seconds shows that both answers were given before close returned.
    ASSERT_EQ(b.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(b.future.get(), std::unexpected(RunError::unavailable("runner unavailable this launch")));
    ASSERT_EQ(a.future.wait_for(0s), std::future_status::ready);
    // The stopped job gets the same answer as the queued one, not the error of its killed child.
    EXPECT_EQ(a.future.get(), std::unexpected(RunError::unavailable("runner unavailable this launch")));
    EXPECT_FALSE(queue.submit("c", "p", [](RunResult) { ADD_FAILURE() << "called"; }));
    EXPECT_FALSE(queue.is_pending("a"));
    EXPECT_FALSE(queue.is_pending("b"));
}

TEST(OneShotCwd, OnlyAPrivateCleanFolderOfOursIsUsed) {
    test_support::TempDir base;
    // The user id in the name keeps users who share a temporary folder apart.
    const fs::path dir = base.path() / ("kestrune-oneshot-" + std::to_string(::getuid()));
    EXPECT_EQ(choose_cwd(base.path()), dir);
    EXPECT_EQ(test_support::mode_of(dir), 0700u);
    ::chmod(dir.c_str(), 0777);
    // The folder now has mode 0777, so other users could put files in it. It is passed over for a
    // new one whose name adds a suffix.
    const fs::path fresh = choose_cwd(base.path()).value();
    EXPECT_NE(fresh, dir);
    EXPECT_TRUE(fresh.filename().native().starts_with(dir.filename().native() + "-"));
    EXPECT_EQ(test_support::mode_of(fresh), 0700u);
    ::chmod(dir.c_str(), 0700);
    // The mode is right again, but a file inside is enough to refuse the folder; once the file is
    // gone, the folder is used again.
    test_support::spit(dir / "CLAUDE.md", "x");
    EXPECT_NE(choose_cwd(base.path()), dir);
    fs::remove(dir / "CLAUDE.md");
    EXPECT_EQ(choose_cwd(base.path()), dir);
    fs::remove(dir);
    // The link leads to a private folder of our own, and is refused all the same for being a link.
    fs::create_directory_symlink(fresh, dir);
    EXPECT_NE(choose_cwd(base.path()), dir);
    // No folder can be made there: said, never a path that does not exist.
    test_support::spit(base.path() / "file", "");
    // A path below a plain file cannot be created, which fails for any user, root included. The
    // error shows the name pattern with its X's still unfilled.
    const fs::path nowhere = base.path() / "file" / "tmp";
    const auto refused = choose_cwd(nowhere);
    ASSERT_FALSE(refused) << refused.value();
    EXPECT_EQ(refused.error(), "one-shot cwd: create failed: " + (nowhere / ("kestrune-oneshot-" + std::to_string(::getuid()) + "-XXXXXX")).native() +
                                   ": Not a directory");
}

} // namespace
