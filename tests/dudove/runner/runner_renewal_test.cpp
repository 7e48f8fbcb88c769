// Session renewal on a live `claude` (the scripted stand-in), with the summary pass replaced by a
// script: the threshold, the archive and the carried summary, the owner's request, failures,
// stale results and a pass that never reports.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/redact.hpp"
#include "log_capture.hpp"
#include "runner/sessions.hpp"
#include "runner_fixture.hpp"
#include "temp_dir.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SECRET = "sk-ant-api03-" + std::string(40, 'x');

oneshot::Outcome said(std::string text) {
    oneshot::Outcome out;
    out.text = std::move(text);
    return out;
}

// Plays the summary passes: answers each with `answer`, or waits until released when `hold` is set.
struct ScriptedPasses {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<oneshot::OneShot> shots;
    std::expected<oneshot::Outcome, common::Error> answer = said("Résumé : le chat s'appelle Tom.");
    bool hold = false;

    std::expected<oneshot::Outcome, common::Error> run(const oneshot::OneShot& shot) {
        std::unique_lock lock(mu);
        shots.push_back(shot);
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        return answer;
    }
    void set_answer(std::expected<oneshot::Outcome, common::Error> next) {
        std::lock_guard lock(mu);
        answer = std::move(next);
    }
    void hold_next() {
        std::lock_guard lock(mu);
        hold = true;
    }
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return shots.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return shots.size();
    }
};

class RunnerRenewal : public LiveClaudeFixture {
protected:
    void SetUp() override {
        LiveClaudeFixture::SetUp();
        if (HasFatalFailure()) return;
        ctx_->run_pass = [passes = passes_](runner::Ctx&, const oneshot::OneShot& shot) { return passes->run(shot); };
    }
    void TearDown() override {
        passes_->release();
        LiveClaudeFixture::TearDown();
        ::unsetenv("FAKE_CLAUDE_CONTEXT_USE");
    }
    // One message answered, with that many context tokens reported.
    void turn(events::Subscription& sub, const std::string& text) {
        runner_->send_from_app_with(text, std::nullopt, {}, {});
        ASSERT_TRUE(wait_message(sub, "reçu : " + text));
        ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    }
    runner::Sessions sessions() const {
        auto s = runner::read_sessions(home_, agent_);
        EXPECT_TRUE(s) << (s ? "" : s.error().text);
        return s ? *s : runner::Sessions{};
    }

    std::shared_ptr<ScriptedPasses> passes_ = std::make_shared<ScriptedPasses>();
};

TEST_F(RunnerRenewal, RenewsAtTheThresholdAndCarriesTheMaskedSummary) {
    auto sub = ctx_->bus->subscribe();
    ::setenv("FAKE_CLAUDE_CONTEXT_USE", "119999", 1);
    start();
    turn(sub, "un");
    settle();
    EXPECT_EQ(passes_->count(), 0u) << "119 999 of 200 000 is below 60 %";

    passes_->set_answer(said("Résumé : le chat s'appelle Tom.\nclé " + SECRET));
    ::setenv("FAKE_CLAUDE_CONTEXT_USE", "120000", 1);
    auto& r = start();
    turn(sub, "deux");
    ASSERT_TRUE(wait_event(sub, R"("work":"summary","status":"started")"));
    ASSERT_TRUE(wait_event(sub, R"("work":"summary","status":"done")"));
    ASSERT_TRUE(wait_event(sub, R"("state":"idle")"));

    ASSERT_EQ(passes_->count(), 1u);
    const oneshot::OneShot& shot = passes_->shots[0];
    EXPECT_EQ(shot.kind, "summary");
    EXPECT_EQ(shot.label, "📝 résumé de renouvellement");
    EXPECT_EQ(shot.timeout, 600s);
    EXPECT_EQ(shot.tools, claude_cli::PassTools::Bare);
    EXPECT_EQ(shot.effort, std::nullopt);
    EXPECT_FALSE(shot.prompt.empty());

    const std::int64_t at = clock_.now_ms();
    const std::string masked = common::redact::redact(passes_->answer->text);
    EXPECT_EQ(masked.find(SECRET), std::string::npos);
    const fs::path archive = home_.agent_dir(agent_) / "summaries" / (std::to_string(at) + ".md");
    EXPECT_EQ(test_support::slurp(archive), masked);
    EXPECT_EQ(test_support::mode_of(archive), 0600u);
    const runner::Sessions s = sessions();
    EXPECT_EQ(s.current, std::nullopt);
    EXPECT_EQ(s.carry_summary, masked);
    ASSERT_EQ(s.renewals.size(), 1u);
    EXPECT_EQ(s.renewals[0], (runner::Renewal{"s-fake", at, "summaries/" + std::to_string(at) + ".md", 120000, 200000}));
    EXPECT_EQ(r.session_id(), std::nullopt);

    // The next message starts a fresh session whose system prompt carries the summary.
    turn(sub, "trois");
    auto argv = recorded()["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
    EXPECT_NE(test_support::slurp(home_.run_dir() / (agent_ + "-system.md")).find("le chat s'appelle Tom"),
              std::string::npos);
}

TEST_F(RunnerRenewal, TheOwnersRequestAndItsRefusals) {
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    EXPECT_EQ(r.renew_now(), "pas encore de conversation à résumer");
    turn(sub, "un");
    passes_->hold_next();
    EXPECT_EQ(r.renew_now(), std::nullopt);
    EXPECT_EQ(r.renew_now(), "un résumé est déjà en cours");
    ASSERT_TRUE(passes_->wait_for(1));
    EXPECT_TRUE(r.context_figures().renewing);
    EXPECT_EQ(r.renew_now(), "un résumé est déjà en cours");
    // Messages wait for the summary, and their sender is told once.
    r.send_from_app_with("pendant", std::nullopt, {}, {});
    ASSERT_TRUE(wait_message(sub, "⏳"));
    passes_->release();
    ASSERT_TRUE(wait_event(sub, R"("work":"summary","status":"done")"));
    ASSERT_TRUE(wait_message(sub, "reçu : pendant"));
    r.pause();
    ASSERT_TRUE(wait_event(sub, R"("state":"paused")"));
    EXPECT_EQ(r.renew_now(), "agent en pause");
}

TEST_F(RunnerRenewal, AFailedSummaryKeepsTheSessionAndWaitsThirtyMinutes) {
    test_support::LogCapture logs;
    auto sub = ctx_->bus->subscribe();
    passes_->set_answer(std::unexpected(common::Error::io("claude introuvable " + SECRET)));
    ::setenv("FAKE_CLAUDE_CONTEXT_USE", "150000", 1);
    auto& r = start();
    turn(sub, "un");
    ASSERT_TRUE(wait_event(sub, R"("work":"summary","status":"error","text":"claude introuvable «…masqué…»")"));
    EXPECT_EQ(logs.count("résumé de renouvellement raté — session gardée, nouvel essai dans 30 min"), 1u) << logs.text();
    EXPECT_EQ(r.session_id(), "s-fake");
    EXPECT_EQ(sessions().current, "s-fake");

    // A renewal is decided after a turn's end event, on the worker: once the worker has run what
    // came before, the clock may move.
    clock_.advance_ms(1'799'999);
    turn(sub, "deux");
    ASSERT_TRUE(r.wait_worker(std::chrono::seconds(20)));
    r.send_from_app_with("trois", std::nullopt, {}, {});
    EXPECT_EQ(passes_->count(), 1u);
    clock_.advance_ms(1);
    passes_->set_answer(said("   \n "));
    ASSERT_TRUE(wait_message(sub, "reçu : trois"));
    ASSERT_TRUE(passes_->wait_for(2));
    ASSERT_TRUE(wait_event(sub, R"("work":"summary","status":"error")"));
    auto failed = logs.matching("résumé de renouvellement raté");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[1].find("why=\"vide\""), std::string::npos) << failed[1];
}

TEST_F(RunnerRenewal, NewSessionAndSilenceMakeALateSummaryStale) {
    test_support::LogCapture logs;
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    turn(sub, "un");
    passes_->hold_next();
    ASSERT_EQ(r.renew_now(), std::nullopt);
    ASSERT_TRUE(passes_->wait_for(1));
    r.new_session();
    passes_->release();
    ASSERT_TRUE(logs.wait_for("résultat d'un renouvellement abandonné — ignoré", 5s)) << logs.text();
    EXPECT_EQ(sessions().current, std::nullopt);
    EXPECT_EQ(sessions().carry_summary, std::nullopt);
    EXPECT_TRUE(sessions().renewals.empty());

    // A pass silent for more than 12 minutes is abandoned at the next message, which then runs.
    turn(sub, "deux");
    passes_->hold_next();
    ASSERT_EQ(r.renew_now(), std::nullopt);
    ASSERT_TRUE(passes_->wait_for(2));
    clock_.advance_ms(720'001);
    r.send_from_app_with("après", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("status":"error","text":"résumé sans nouvelles — abandonné")"));
    ASSERT_TRUE(wait_message(sub, "reçu : après"));
    passes_->release();
    ASSERT_TRUE(logs.wait_for("résultat d'un renouvellement abandonné — ignoré", 5s, 2)) << logs.text();
    EXPECT_TRUE(sessions().renewals.empty());
}

} // namespace
} // namespace runner_test
