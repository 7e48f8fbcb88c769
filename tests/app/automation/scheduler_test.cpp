/*
 * Drives the scheduler's pass at chosen times and checks what is delivered, what is recorded on
 * each schedule and which notices go out. Schedules live in a SchedulesState, FakeTargets plays
 * the open sessions and keeps the deliveries, and FakeShell keeps the notices. A pass takes the
 * due schedules, looks for a chat and then a terminal for each session, delivers or skips, records
 * the outcome and then emits. Most tests call pass directly with a time of their own; the last
 * runs the ticker on a real thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "automation/scheduler.hpp"
#include "common/thread.hpp"

namespace scheduler_t {

using namespace std::chrono_literals;
using app::automation::schedules::Cadence;
using app::automation::schedules::SchedulesState;
namespace scheduler = app::automation::scheduler;

// In milliseconds, and also where clock_ starts. A schedule of interval 60 added by a test is
// therefore first due at T + 60'000.
constexpr std::uint64_t T = 1'800'000'000'000;

// Chat children and terminals by session id; every delivery recorded as "chat:term:text" or
// "pty:term:prompt". `during` runs inside each delivery, as a command would while the ticker fires.
struct FakeTargets final : scheduler::Targets {
    std::map<std::string, std::string> chats, ptys;
    // While one of these is set, each delivery of that kind fails with its text; empty means that
    // deliveries succeed.
    std::optional<std::string> chat_error, pty_error;
    std::vector<std::string> sent;
    std::function<void()> during;
    std::map<std::string, std::string> projects{{"proj", "Alpha"}};

    std::optional<std::string> chat_term(std::string_view s) override { return at(chats, s); }
    std::optional<std::string> pty_term(std::string_view s) override { return at(ptys, s); }
    std::expected<void, common::Error> send_chat(std::string_view term, std::string_view text) override {
        return deliver("chat", term, text, chat_error);
    }
    std::expected<void, common::Error> type_prompt(std::string_view term, std::string_view prompt) override {
        return deliver("pty", term, prompt, pty_error);
    }
    std::optional<std::string> project_name(std::string_view id) override { return at(projects, id); }

private:
    // A session missing from the map gives nullopt, which is how a test makes a session closed.
    static std::optional<std::string> at(const std::map<std::string, std::string>& m, std::string_view s) {
        auto it = m.find(std::string(s));
        return it == m.end() ? std::nullopt : std::optional(it->second);
    }
    std::expected<void, common::Error> deliver(std::string_view how, std::string_view term, std::string_view what,
                                               const std::optional<std::string>& error) {
        // Runs before error is looked at, and error is a reference to the member, so the callback
        // can still decide whether this very delivery fails.
        if (during) during();
        // A failed delivery is not added to sent, so sent holds the successful ones alone.
        if (error) return std::unexpected(common::Error::io(*error));
        sent.push_back(std::string(how) + ":" + std::string(term) + ":" + std::string(what));
        return {};
    }
};

class Scheduler : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // Starts with no schedules and on the manual clock, so the times computed at creation are
        // exact.
        state_ = std::make_unique<SchedulesState>(std::vector<app::automation::schedules::Schedule>{}, clock_);
    }
    // Each schedule aims at project "proj", which FakeTargets names "Alpha". A failed creation
    // fails the test and gives an empty id.
    std::string add(std::string session, Cadence cadence, std::string name = "n") {
        auto s = state_->create({.name = std::move(name), .target_session_id = std::move(session), .target_project_id = "proj",
                                 .prompt = "do it", .cadence = cadence});
        EXPECT_TRUE(s);
        return s ? s->id : "";
    }
    std::vector<nlohmann::json> notices() {
        // The ticker emits from its own thread, so the list is read under the shell's mutex.
        std::lock_guard lock(shell_.mu);
        std::vector<nlohmann::json> out;
        for (const auto& e : shell_.emitted) {
            EXPECT_EQ(e.event, "kestrune-notification");
            EXPECT_EQ(e.to, "*");
            out.push_back(nlohmann::json::parse(e.payload));
        }
        return out;
    }
    common::ManualClock clock_{static_cast<std::int64_t>(T)};
    std::unique_ptr<SchedulesState> state_;
    FakeTargets targets_;
    app_test::FakeShell shell_;
};

TEST_F(Scheduler, DueSchedulesFireInListOrderEachWithItsOwnSource) {
    targets_.ptys = {{"s1", "t1"}, {"s2", "t2"}};
    // A once schedule at 0 is long past at T, and an interval of 0 is due at its creation time, so
    // both fire in this single pass.
    const auto a = add("s1", {Cadence::Kind::once, 0}, "A");
    const auto b = add("s2", {Cadence::Kind::interval, 0}, "B");
    scheduler::pass(*state_, &targets_, shell_, T);
    EXPECT_EQ(targets_.sent, (std::vector<std::string>{"pty:t1:do it", "pty:t2:do it"}));
    const auto n = notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], (nlohmann::json{{"title", "Schedule 'A' ran"}, {"body", "do it"}, {"kind", "success"},
                                    {"source", "schedule:" + a}, {"ts_ms", T}}));
    EXPECT_EQ(n[1]["source"], "schedule:" + b);
    // Locked only now because notices() takes the same mutex itself; holding it across that call
    // would block the test.
    std::lock_guard lock(shell_.mu);
    // The exact text pins the key order, alphabetical here, which the comparison of parsed objects
    // above does not look at.
    EXPECT_EQ(shell_.emitted[0].payload, R"({"body":"do it","kind":"success","source":"schedule:)" + a +
                                             R"(","title":"Schedule 'A' ran","ts_ms":1800000000000})");
    EXPECT_EQ(shell_.notified[0], "Schedule 'A' ran|do it");
}

// A page that reads the schedules when told of a run sees it: the run is recorded before the
// notice goes out, for a run, a failed delivery and a skip alike.
TEST_F(Scheduler, EachNoticeGoesOutAfterItsScheduleIsRecorded) {
    struct Seeing final : app_test::FakeShell {
        std::function<void()> on_emit;
        std::expected<void, std::string> emit(std::string_view event, std::string_view to, std::string payload) override {
            on_emit();
            return FakeShell::emit(event, to, std::move(payload));
        }
    } shell;
    targets_.ptys = {{"ran", "t1"}, {"failed", "t2"}};
    // The first delivery finds sent empty and succeeds; the second finds one entry and gets the
    // error "gone". The third schedule has no open session, so one pass covers all three outcomes.
    targets_.during = [&] { targets_.pty_error = targets_.sent.empty() ? std::nullopt : std::optional<std::string>("gone"); };
    const auto ran = add("ran", {Cadence::Kind::interval, 60});
    const auto failed = add("failed", {Cadence::Kind::interval, 60});
    const auto skipped = add("closed", {Cadence::Kind::interval, 60});
    std::vector<std::string> seen;
    shell.on_emit = [&] {
        for (const auto& id : {ran, failed, skipped}) {
            const auto s = state_->find(id);
            // All three are due at T + 60'000, and recording an outcome moves the next run one
            // period on, to T + 120'000.
            seen.push_back(s && s->next_run_ms == T + 120'000 ? "recorded" : "not yet");
        }
    };
    scheduler::pass(*state_, &targets_, shell, T + 60'000);
    ASSERT_EQ(shell.emitted.size(), 3u);
    // Three notices each look at three schedules, hence nine entries. Even the first notice must
    // find all three recorded, so recording each one just before its own notice would not be
    // enough.
    EXPECT_EQ(seen, std::vector<std::string>(9, "recorded"));
    EXPECT_EQ(state_->find(ran)->last_run_ms, T + 60'000);
    EXPECT_EQ(state_->find(failed)->last_run_ms, T + 60'000);
    // A skip moves the next run on but leaves last_run_ms unset, unlike a failed delivery, which
    // sets it.
    EXPECT_EQ(state_->find(skipped)->last_run_ms, std::nullopt);
}

// The session is open both ways, and the prompt must arrive once, through the chat alone.
TEST_F(Scheduler, AChatChildTakesThePromptBeforeTheTerminal) {
    targets_.chats = {{"s", "chat-1"}};
    targets_.ptys = {{"s", "pty-1"}};
    add("s", {Cadence::Kind::once, 0});
    scheduler::pass(*state_, &targets_, shell_, T);
    EXPECT_EQ(targets_.sent, (std::vector<std::string>{"chat:chat-1:do it"}));
}

TEST_F(Scheduler, AClosedSessionIsSkippedAndAOnceScheduleEndsPausedWithoutARun) {
    const auto id = add("gone", {Cadence::Kind::once, T - 1});
    scheduler::pass(*state_, &targets_, shell_, T);
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0]["title"], "Schedule 'n' skipped");
    // The project by its name, and what becomes of the schedule.
    EXPECT_EQ(n[0]["body"], "Target session is not open. Open the session in project 'Alpha' to let it run. "
                            "It is now paused: resume it once the session is open.");
    EXPECT_EQ(n[0]["kind"], "warn");
    const auto s = state_->find(id);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->paused);
    EXPECT_EQ(s->last_run_ms, std::nullopt); // it did not run
    // The time that was due is kept; it is the pause, not a new time, that stops further passes
    // from firing it.
    EXPECT_EQ(s->next_run_ms, T - 1);
    scheduler::pass(*state_, &targets_, shell_, T + 10'000);
    EXPECT_EQ(notices().size(), 1u); // never again by itself
}

TEST_F(Scheduler, AnIntervalSkipIsToldOnceUntilItRunsAgain) {
    const auto id = add("s", {Cadence::Kind::interval, 60}, "Veille");
    // Without a known project the body speaks of the session of this schedule instead of naming
    // the project.
    targets_.projects.clear();
    // Passes at one, two and three minutes each skip the schedule, but only the first tells it.
    // The next run still advances each time, ending at T + 4 * 60'000.
    for (int i = 1; i <= 3; ++i) scheduler::pass(*state_, &targets_, shell_, T + i * 60'000);
    auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0]["body"], "Target session is not open. Open the session of this schedule to let it run. "
                            "It is skipped at each time until then, and said again only after it has run.");
    EXPECT_EQ(state_->find(id)->last_run_ms, std::nullopt);
    EXPECT_EQ(state_->find(id)->next_run_ms, T + 4 * 60'000);
    // Open again: it runs; closed again later, the next skip is told.
    targets_.ptys = {{"s", "t"}};
    scheduler::pass(*state_, &targets_, shell_, T + 4 * 60'000);
    EXPECT_EQ(state_->find(id)->last_run_ms, T + 4 * 60'000);
    targets_.ptys.clear();
    scheduler::pass(*state_, &targets_, shell_, T + 5 * 60'000);
    n = notices();
    // The skip from before, the run and the new skip: a successful run is what allows the next
    // skip to be told.
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[1]["title"], "Schedule 'Veille' ran");
    EXPECT_EQ(n[2]["title"], "Schedule 'Veille' skipped");
}

TEST_F(Scheduler, AFailedDeliveryIsNoticedAndStillCountsAsARun) {
    targets_.chats = {{"c", "chat-1"}};
    targets_.ptys = {{"p", "pty-1"}};
    targets_.chat_error = "SESSION_DEAD: claude exited (code 1)";
    targets_.pty_error = "no such terminal";
    const auto c = add("c", {Cadence::Kind::interval, 60});
    add("p", {Cadence::Kind::interval, 60});
    // Three hours on, a 60-second interval has gone through 180 periods, yet each schedule gives
    // one notice.
    const std::uint64_t later = T + 3 * 3'600'000;
    scheduler::pass(*state_, &targets_, shell_, later);
    const auto n = notices();
    ASSERT_EQ(n.size(), 2u);
    // The fake supplies only the text after the colon; the "chat send" and "pty write" prefixes
    // tell which way the delivery failed.
    EXPECT_EQ(n[0]["body"], "chat send: SESSION_DEAD: claude exited (code 1)");
    EXPECT_EQ(n[1]["body"], "pty write: no such terminal");
    EXPECT_EQ(n[1]["kind"], "error");
    // Missed periods are not made up: one firing, the next run counted from this pass.
    EXPECT_EQ(state_->find(c)->next_run_ms, later + 60'000);
    EXPECT_EQ(state_->find(c)->last_run_ms, later);
}

TEST_F(Scheduler, AScheduleChangedWhileFiringIsJudgedAgainAtTheNextPass) {
    targets_.ptys = {{"s", "t"}};
    const auto moved = add("s", {Cadence::Kind::interval, 0});
    const auto paused = add("s", {Cadence::Kind::interval, 0});
    targets_.during = [&, done = false]() mutable {
        // exchange gives back the old value, so the changes are made during the first delivery
        // only; a second delivery in the same pass would otherwise create another schedule.
        if (std::exchange(done, true)) return;
        ASSERT_TRUE(state_->update({.id = moved, .cadence = Cadence{Cadence::Kind::interval, 3600}}));
        ASSERT_TRUE(state_->update({.id = paused, .paused = true}));
        ASSERT_TRUE(state_->create({.name = "new", .target_session_id = "s", .target_project_id = "p", .prompt = "x",
                                    .cadence = {Cadence::Kind::once, 0}}));
    };
    scheduler::pass(*state_, &targets_, shell_, T);
    const auto list = state_->list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].last_run_ms, std::nullopt); // no longer due at that time: not marked
    // Counted from the changed cadence: 3600 seconds after T, with nothing added by the pass that
    // was under way.
    EXPECT_EQ(list[0].next_run_ms, T + 3'600'000);
    EXPECT_EQ(list[1].last_run_ms, std::nullopt);
    // A once schedule at 0 is already due, but this pass had chosen its schedules before it
    // existed. It stays unpaused for the next pass to take.
    EXPECT_FALSE(list[2].paused); // created meanwhile: neither marked nor lost
    EXPECT_EQ(list[2].last_run_ms, std::nullopt);
}

TEST_F(Scheduler, APausedScheduleNeverFiresAndNoTargetsSkipsThePass) {
    targets_.ptys = {{"s", "t"}};
    const auto id = add("s", {Cadence::Kind::once, 0});
    // Without targets the schedule is neither run nor skipped: it gets no mark and no notice, and
    // stays due.
    scheduler::pass(*state_, nullptr, shell_, T);
    EXPECT_EQ(state_->find(id)->last_run_ms, std::nullopt);
    ASSERT_TRUE(state_->update({.id = id, .paused = true}));
    // The time is far beyond the due one, so only the pause can hold the schedule back.
    scheduler::pass(*state_, &targets_, shell_, T + 1'000'000'000);
    EXPECT_TRUE(targets_.sent.empty());
    EXPECT_TRUE(notices().empty());
}

TEST_F(Scheduler, TheTickerFiresOnItsOwnThreadAfterOnePeriod) {
    targets_.ptys = {{"s", "t"}};
    const auto id = add("s", {Cadence::Kind::once, 0});
    std::mutex mu;
    auto thread = common::spawn_owned("schedules", [&](std::stop_token stop) {
        scheduler::run_ticker(stop, *state_, shell_, [&]() -> std::unique_ptr<scheduler::Targets> {
            std::lock_guard lock(mu);
            // The ticker gets targets of its own to keep, holding a copy of the open terminals, so
            // deliveries on its thread never write to targets_.
            auto copy = std::make_unique<FakeTargets>();
            copy->ptys = targets_.ptys;
            return copy;
        }, clock_, 10ms);
    });
    ASSERT_TRUE(thread);
    // Waits up to 500 times 5 ms, about 2.5 seconds, and leaves as soon as the once schedule is
    // paused, which is how it ends after its run.
    for (int i = 0; i < 500 && !state_->find(id)->paused; ++i) std::this_thread::sleep_for(5ms);
    thread->request_stop();
    // The thread uses the state, the shell and mu by reference, so it must have ended before the
    // test returns.
    thread->join();
    EXPECT_TRUE(state_->find(id)->paused);
    // The manual clock never moves, so the run is stamped T however long the real wait took.
    EXPECT_EQ(state_->find(id)->last_run_ms, T);
    // Later ticks may have passed before the stop, but a paused schedule does not fire again.
    EXPECT_EQ(notices().size(), 1u);
}

} // namespace scheduler_t
