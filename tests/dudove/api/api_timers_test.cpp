// The daemon's timers and its stop, on shortened periods.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "threads.hpp"
#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/timers.hpp"
#include "browser/sites.hpp"
#include "events/bus.hpp"
#include "index/index.hpp"
#include "log_capture.hpp"
#include "claude/quota.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using std::chrono::milliseconds;

// A fixed moment in milliseconds. The tests set ages by subtracting from it: 1'800'000 is exactly
// thirty minutes.
constexpr std::int64_t TIMERS_NOW = 1'800'000'000'000;
// Long enough that a timer given this period does not fire during a test, which leaves the field
// to the one under test.
constexpr milliseconds HOUR{3'600'000};

// The timers' threads give no other signal a test can wait on.
using test_support::eventually;

class ApiTimers : public store_test::HomeFixture {
protected:
    // Two agents, hence the counts of 2 and the "agents=2" in the log checks below.
    void SetUp() override {
        HomeFixture::SetUp();
        alpha = *store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
        beta = *store::create(home_, {"Beta", "aide", std::nullopt, std::nullopt});
    }
    void TearDown() override {
        // A timer may be inside a pass: the home goes only once the daemon and its context (the
        // index's files) are let go everywhere.
        if (daemon) {
            // A copy of the context is kept to watch its count: one means that this is the last
            // holder. Resetting the daemon pointer alone would not show that a pass under way had
            // finished.
            auto ctx = daemon->ctx();
            daemon.reset();
            EXPECT_TRUE(eventually([&] { return ctx.use_count() == 1; }));
        }
        HomeFixture::TearDown();
    }

    // Separate from start() so that a test can swap the quota guard, add approvals or subscribe
    // before the timers run.
    std::shared_ptr<runner::Ctx> make_ctx() {
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/bin/false", "/bin/true");
        ctx->clock = &clock;
        return ctx;
    }
    // As the tests below use them, the first period sets the first quota pass, the third the
    // deadline of the first evaluation and the fourth the approval sweep.
    api::Daemon& start(api::Timing timing = {HOUR, HOUR, HOUR, HOUR, HOUR}, std::shared_ptr<runner::Ctx> ctx = {}) {
        daemon = api::Daemon::with_telegram(ctx ? ctx : make_ctx(), telegram::TgEnv{}, timing);
        return *daemon;
    }

    permissions::Pending pending(std::string id, std::string agent, std::int64_t asked) {
        return permissions::Pending{std::move(id), std::move(agent), "req", "Bash", "s", asked, "d", "d"};
    }

    common::ManualClock clock{TIMERS_NOW};
    store::AgentConfig alpha, beta;
    std::shared_ptr<api::Daemon> daemon;
};

// Plays the stdin of a one-shot pass. The read end is held open for as long as the object lives,
// because writing a refusal to a pipe without a reader would fail.
struct Pipe {
    Pipe() {
        int fds[2];
        // Close-on-exec keeps both ends out of child processes. EXPECT is used because the fatal
        // ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        handle = std::make_shared<permissions::PassStdin>();
        handle->fd.reset(fds[1]);
    }
    common::UniqueFd read_end;
    permissions::StdinHandle handle;
};

TEST_F(ApiTimers, RunnersStartForEveryStoredAgent) {
    auto& d = start();
    EXPECT_TRUE(d.runner("alpha").has_value());
    EXPECT_TRUE(d.runner("beta").has_value());
    EXPECT_EQ(d.runner("x").error(), "agent x introuvable");
}

TEST_F(ApiTimers, SweepRefusesOnlyApprovalsOlderThanThirtyMinutes) {
    auto& d = start();
    auto& reg = *d.ctx()->approvals;
    test_support::LogCapture logs;
    Pipe pass, deleted_pass;
    // Exactly thirty minutes old, so it stays: the limit is strict, and one millisecond more, as
    // in the entries below, makes an approval expire.
    reg.add(pending("edge", "alpha", TIMERS_NOW - 1'800'000));
    // The agent's own claude is not there to answer: logged, not counted.
    reg.add(pending("own", "alpha", TIMERS_NOW - 1'800'001));
    reg.add_oneshot(pending("pass", "alpha", TIMERS_NOW - 1'800'001), "run", pass.handle);
    // A deleted agent: its one-shot pass is refused, a bare approval is dropped.
    reg.add_oneshot(pending("orphan-pass", "gone", TIMERS_NOW - 1'800'001), "run2", deleted_pass.handle);
    reg.add(pending("orphan", "gone", TIMERS_NOW - 1'800'001));

    // Four approvals expire but two are counted, "pass" and "orphan-pass", whose claude could be
    // sent the refusal. "own" and "orphan" have nobody to answer to and leave just a log line.
    EXPECT_EQ(api::expire_once(d, TIMERS_NOW), 2u);
    ASSERT_EQ(reg.list().size(), 1u);
    EXPECT_EQ(reg.list()[0].id, "edge");
    EXPECT_EQ(logs.count("validation expirée → refus"), 4u);
    EXPECT_EQ(logs.count("validation expirée déjà périmée agent=\"alpha\" id=\"own\""), 1u);
    EXPECT_EQ(logs.count("validation expirée sans runner ni passe unique — ignorée agent=\"gone\" id=\"orphan\""), 1u);
    EXPECT_EQ(logs.count("validation d'une passe unique sans runner — refus envoyé à son claude"), 1u);
    EXPECT_EQ(logs.count("validation de passe unique résolue agent=\"alpha\" id=\"pass\" outcome=\"expired\""), 1u);
}

TEST_F(ApiTimers, TheSweeperRunsOnItsPeriod) {
    auto ctx = make_ctx();
    // Subscribed before the daemon starts: with a sweep every two milliseconds, the event could
    // otherwise go out before anyone listens.
    auto sub = ctx->bus->subscribe();
    Pipe pass;
    ctx->approvals->add_oneshot(pending("p", "alpha", TIMERS_NOW - 1'800'001), "run", pass.handle);
    start({HOUR, HOUR, HOUR, milliseconds(2), HOUR}, ctx);
    auto next = sub.recv_for(std::chrono::seconds(5));
    ASSERT_EQ(next.status, events::Subscription::Status::text);
    EXPECT_EQ(next.text, R"({"kind":"approval_resolved","id":"p","agent":"alpha","outcome":"expired"})");
    EXPECT_TRUE(ctx->approvals->list().empty());
}

TEST_F(ApiTimers, APanickingPassIsLoggedAndTheTimerGoesOn) {
    auto& d = start();
    test_support::LogCapture logs;
    std::atomic<int> passes{0};
    std::jthread timer([&](std::stop_token stop) {
        // No delay before the first pass and one millisecond between passes. The exception has to
        // be caught inside the pass, as it would otherwise leave the thread's function and end the
        // program.
        api::timer_loop(stop, milliseconds(0), milliseconds(1), [&] {
            api::guarded_pass("balayage des validations : panique rattrapée", [&] {
                // The counter goes up before the throw, so the first pass alone fails. Reaching
                // three proves that two more ran after it.
                if (++passes == 1) throw std::runtime_error("boum");
            });
        });
    });
    EXPECT_TRUE(eventually([&] { return passes.load() >= 3; }));
    // The thread is stopped and joined before the log is counted, so no pass is still writing.
    timer.request_stop();
    timer.join();
    EXPECT_EQ(logs.count("error balayage des validations : panique rattrapée error=\"boum\""), 1u);
    (void)d;
}

TEST_F(ApiTimers, TimersEndOnceTheDaemonIsGone) {
    start({milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1)});
    // The weak pointer tells whether a timer thread still holds the daemon without keeping it
    // alive itself.
    std::weak_ptr<api::Daemon> weak = daemon;
    auto ctx = daemon->ctx();
    daemon.reset();
    // Each timer held the daemon only for one pass at a time.
    EXPECT_TRUE(eventually([&] { return weak.expired() && ctx.use_count() == 1; }));
}

using test_support::thread_names;

TEST_F(ApiTimers, TheDaemonsEndStopsAndJoinsItsTimers) {
    start({HOUR, HOUR, HOUR, HOUR, HOUR});
    // Each thread names itself as it starts.
    std::multiset<std::string> names;
    // Linux keeps fifteen characters of a thread's name, hence the cut "quota-first-dea" and
    // "approval-sweepe". The exact count of one also rules out a timer started twice.
    EXPECT_TRUE(eventually([&] {
        names = thread_names();
        return names.count("quota") == 1 && names.count("quota-first-dea") == 1 && names.count("approval-sweepe") == 1 &&
               names.count("team") == 1;
    }));
    daemon.reset();
    // Joined by the daemon's end, not left to wake an hour later. A joined thread's entry under
    // /proc can outlive the join by a moment: the kernel wakes the joiner before it reaps the task.
    EXPECT_TRUE(eventually([&] {
        names = thread_names();
        return names.count("quota") == 0 && names.count("quota-first-dea") == 0 && names.count("approval-sweepe") == 0 &&
               names.count("team") == 0;
    }));
}

TEST_F(ApiTimers, FirstQuotaPassMakesEveryRunnerRereadItsPause) {
    auto ctx = make_ctx();
    // A guard that reads usage (here from nowhere) has not evaluated before its first pass.
    ctx->quota = quota::QuotaGuard::with_source(quota::UsageSource{"http://127.0.0.1:1", false}, clock);
    // Precondition: if the guard had already evaluated, the check at the end would pass without
    // any quota pass.
    ASSERT_FALSE(ctx->quota->first_evaluation_done());
    test_support::LogCapture logs;
    start({milliseconds(1), HOUR, HOUR, HOUR, HOUR}, ctx);
    // Two lines, one for each agent's runner.
    EXPECT_TRUE(eventually([&] { return logs.count("première évaluation — pause quota relue") == 2; }));
    EXPECT_TRUE(ctx->quota->first_evaluation_done());
}

TEST_F(ApiTimers, FirstEvaluationDeadlineRereadsPausesWhenTheGuardIsLate) {
    auto ctx = make_ctx();
    ctx->quota = quota::QuotaGuard::with_source(quota::UsageSource{"http://127.0.0.1:1", false}, clock);
    test_support::LogCapture logs;
    // The reverse of the test before: the first quota pass is an hour away and the deadline comes
    // after a millisecond, so the pauses are reread without an evaluation.
    start({HOUR, HOUR, milliseconds(1), HOUR, HOUR}, ctx);
    EXPECT_TRUE(eventually([&] {
        return logs.count("échéance de la première évaluation — pause quota relue") == 2;
    }));
    EXPECT_EQ(logs.count("première évaluation absente à l'échéance — pauses quota relues agents=2"), 1u);
}

TEST_F(ApiTimers, VoidedSiteRequestsAreRefusedToWhoeverAsked) {
    auto& d = start();
    auto sub = d.ctx()->bus->subscribe();
    test_support::LogCapture logs;
    Pipe pass, orphan_pass;
    auto& reg = *d.ctx()->approvals;
    auto mine = pending("p1", "alpha", TIMERS_NOW);
    auto orphan = pending("p2", "gone", TIMERS_NOW);
    reg.add_oneshot(mine, "run", pass.handle);
    reg.add_oneshot(orphan, "run2", orphan_pass.handle);
    auto own = pending("p3", "alpha", TIMERS_NOW); // asked by the agent's own claude, which is not there
    // Take removes the first two from the registry before they are denied, and p3 was never in it,
    // so deny must work from the approvals it is handed.
    d.ctx()->browser->deny({reg.take("p1").value(), reg.take("p2").value(), own});
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto next = sub.recv_for(std::chrono::seconds(5));
        ASSERT_EQ(next.status, events::Subscription::Status::text);
        seen.push_back(next.text);
    }
    // Events come in the order of the denied list. The two one-shot passes end as "cut", even the
    // one whose agent does not exist, while p3 is "gone" because its claude is not running.
    EXPECT_EQ(seen[0], R"({"kind":"approval_resolved","id":"p1","agent":"alpha","outcome":"cut"})");
    EXPECT_EQ(seen[1], R"({"kind":"approval_resolved","id":"p2","agent":"gone","outcome":"cut"})");
    EXPECT_EQ(seen[2], R"({"kind":"approval_resolved","id":"p3","agent":"alpha","outcome":"gone"})");
    EXPECT_EQ(logs.count("navigateur: demande de site déjà périmée agent=\"alpha\" id=\"p3\""), 1u);
}

TEST_F(ApiTimers, ScreenshotsOfApprovalsNoLongerPendingGoToTheTrash) {
    auto& d = start();
    const std::string live = "11111111-2222-4333-8444-555555555555";
    const std::string done = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    auto& browser = *d.ctx()->browser;
    auto& shots = browser.shots();
    // Storing writes the image and gives back its place. Attaching then ties it to the approval's
    // id, under which it is looked up later.
    for (const auto& [id, png] : {std::pair{live, "png1"}, std::pair{done, "png2"}}) {
        auto stored = shots.store(browser.state_dir(), png);
        ASSERT_TRUE(stored);
        shots.attach(browser.state_dir(), id, "site.test", *stored);
    }
    // Read now, because once the shot is in the trash the lookup gives nothing to check the old
    // path with.
    auto done_path = *shots.shot_for(done);
    d.ctx()->approvals->add(pending(live, "alpha", TIMERS_NOW));
    // The answered one is kept an hour after the sweep that saw it answered.
    browser.sweep_shots(TIMERS_NOW);
    EXPECT_TRUE(shots.shot_for(done));
    // Exactly an hour after the first sweep is already enough. The live one stays however old it
    // is, since its approval is still pending.
    browser.sweep_shots(TIMERS_NOW + 3'600'000);
    EXPECT_TRUE(shots.shot_for(live));
    EXPECT_FALSE(shots.shot_for(done));
    EXPECT_FALSE(std::filesystem::exists(done_path));
    // The file is moved and not deleted, and in the trash it bears the approval's id as its name.
    EXPECT_TRUE(std::filesystem::exists(home_.trash_dir() / "browser-shots" / (done + ".png")));
}

TEST_F(ApiTimers, QuotaTickWithAGuardThatNeverSwitchesReturnsNothing) {
    auto& d = start();
    // The tick is called directly, with the periodic passes an hour away, so the empty result is
    // that of this one call.
    EXPECT_TRUE(d.quota_tick(TIMERS_NOW).empty());
}

TEST_F(ApiTimers, ShutdownStopsEveryRunnerAndReturns) {
    auto& d = start();
    test_support::LogCapture logs;
    auto begin = std::chrono::steady_clock::now();
    d.shutdown_all(milliseconds(4'000));
    // Four seconds is the longest wait allowed, not a fixed one: idle runners must let the call
    // return well before it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1'000));
    EXPECT_EQ(logs.count("arrêt demandé — tours gardés pour la reprise agents=2"), 1u);
    EXPECT_EQ(logs.count("arrêt : runner sans réponse"), 0u);
}

} // namespace
