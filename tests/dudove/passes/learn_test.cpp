// Learning reviews: when a turn end starts one, what the review pass is asked, the reasons a
// review is skipped, and a review put off by the subscription limit giving its count back.
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "claude/quota.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "passes/oneshot.hpp"
#include "runner/learn.hpp"
#include "runner/prompts.hpp"
#include "runner/sessions.hpp"
#include "runner/system_prompt.hpp"
#include "runner_fixture.hpp"
#include "store/prefs.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LearnDecide, DueEveryPeriodOrAfterALongTurnAtMostEveryHalfHour) {
    struct Case {
        std::uint32_t since, every, tools;
        std::optional<std::int64_t> long_ms;
        std::int64_t now;
        bool due, long_turn;
    };
    const Case cases[] = {
        {9, 10, 0, std::nullopt, 0, false, false},
        {10, 10, 0, std::nullopt, 0, true, false},
        {1, 0, 0, std::nullopt, 0, true, false}, // 0 behaves as 1
        {1, 10, 15, std::nullopt, 0, false, false},
        {1, 10, 16, std::nullopt, 0, false, true},
        {1, 10, 16, 1'000, 1'000 + 1'799'999, false, false},
        {1, 10, 16, 1'000, 1'000 + 1'800'000, false, true},
        {10, 10, 16, 1'000, 2'000, true, false},
    };
    for (const auto& c : cases) {
        auto t = learn::decide(c.since, c.every, c.tools, c.long_ms, c.now);
        EXPECT_EQ(t.due, c.due) << c.since << "/" << c.every << " tools " << c.tools;
        EXPECT_EQ(t.long_turn, c.long_turn) << c.since << "/" << c.every << " tools " << c.tools;
    }
}

class Learn : public LiveClaudeFixture {
protected:
    // A stand-in pass runner: records each request and answers `text`, an error when limited.
    void fake_pass(std::string text, std::optional<std::int64_t> limited_until = std::nullopt) {
        oneshot::Outcome answer;
        answer.text = std::move(text);
        answer.limited_until = limited_until;
        answer.is_error = limited_until.has_value();
        ctx_->run_pass = [this, answer](runner::Ctx&, const oneshot::OneShot& shot) {
            std::lock_guard lock(mu_);
            shots_.push_back(shot);
            return std::expected<oneshot::Outcome, common::Error>(answer);
        };
    }
    std::size_t shots() {
        std::lock_guard lock(mu_);
        return shots_.size();
    }
    // The count is written off the turn's path: the file's, once it says `want` (or after 5 s).
    std::uint32_t since_review(std::uint32_t want) {
        std::uint32_t got = 0;
        for (int i = 0; i < 500; ++i) {
            if ((got = runner::read_sessions(home_, agent_)->since_review) == want) break;
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }
    static std::string review(std::string_view status, std::string_view text) {
        return common::json::compact(common::json::Ordered{{"kind", "background"},
                                                        {"agent", "alpha"},
                                                        {"work", "review"},
                                                        {"status", status},
                                                        {"text", text}});
    }
    static std::string review_status(std::string_view status) {
        return "\"work\":\"review\",\"status\":\"" + std::string(status) + "\"";
    }

    std::mutex mu_;
    std::vector<oneshot::OneShot> shots_;
};

// With a period of 1 the first turn end starts a review through the real one-shot runner.
TEST_F(Learn, APeriodOfOneReviewsAfterTheFirstTurn) {
    edit([](store::AgentConfig& c) { c.review_every = 1; });
    ctx_->run_pass = [](runner::Ctx& c, const oneshot::OneShot& shot) -> std::expected<oneshot::Outcome, common::Error> {
        auto ran = oneshot::run(c, shot);
        if (!ran) return std::unexpected(common::Error::io(std::move(ran.error())));
        return std::move(*ran);
    };
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    auto& r = start();
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    ASSERT_TRUE(wait_event(sub, review_status("started")));
    ASSERT_TRUE(wait_event(sub, review_status("done"), 10s)) << logs.text();
    EXPECT_EQ(logs.count("relecture déclenchée"), 1u);
    EXPECT_EQ(since_review(0), 0u);
    // The pass's answer (the stand-in echoes the prompt) is indexed as the review's.
    auto hits = ctx_->index->search("reçu", agent_, 10);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(std::any_of(hits->begin(), hits->end(), [](const auto& h) { return h.source == "review"; }));
}

TEST_F(Learn, TheReviewPassIsTheAgentsOwnAndItsAnswerIsPublishedMaskedAndIndexed) {
    edit([](store::AgentConfig& c) { c.review_model = "claude-haiku-4-5"; });
    const std::string secret = "sk-ant-api03-" + std::string(40, 'Q');
    fake_pass("retenu : mémo " + secret);
    auto sub = ctx_->bus->subscribe();
    auto leak = ctx_->bus->subscribe();
    auto done = learn::review_inner(ctx_, agent_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->end, learn::Review::End::finished);

    ASSERT_EQ(shots(), 1u);
    const auto& shot = shots_[0];
    auto record = store::get(home_, agent_);
    EXPECT_EQ(shot.agent, agent_);
    EXPECT_EQ(shot.kind, "review");
    EXPECT_EQ(shot.label, "🔁 relecture");
    EXPECT_EQ(shot.model, prefs::models_for(prefs::load(home_), *record).review);
    EXPECT_EQ(shot.system, prompt::system_block(home_, *record, runner::today()));
    EXPECT_EQ(shot.prompt, prompts::review_prompt(home_, agent_));
    EXPECT_EQ(shot.timeout, 2'100'000ms);
    EXPECT_EQ(shot.tools, claude_cli::PassTools::Review);

    ASSERT_TRUE(wait_event(sub, review("started", "")));
    ASSERT_TRUE(wait_event(sub, review_status("done")));
    EXPECT_FALSE(wait_event(leak, std::string(40, 'Q'), 300ms));
    auto hits = ctx_->index->search("retenu", agent_, 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].source, "review");
    EXPECT_EQ((*hits)[0].role, "review");
}

TEST_F(Learn, ASkippedReviewStartsNoPassAndCallsNoDeferral) {
    fake_pass("ok");
    struct Case {
        const char* why;
        std::function<void()> arrange;
        std::string text;
    };
    std::optional<learn::Running> place;
    const Case cases[] = {
        {"paused", [&] { edit([](store::AgentConfig& c) { c.paused = true; }); }, "agent en pause"},
        {"subscription held",
         [&] { ctx_->quota->hold("machine", common::SystemClock::instance().now_ms() + 3'600'000); },
         "limite d'abonnement en cours"},
        {"already running",
         [&] {
             if (auto p = learn::Running::take(home_.root, agent_)) place.emplace(std::move(*p));
         },
         "relecture déjà en cours"},
    };
    for (const auto& c : cases) {
        ctx_->quota = std::make_shared<quota::QuotaGuard>();
        edit([](store::AgentConfig& r) { r.paused = false; });
        place.reset();
        c.arrange();
        auto sub = ctx_->bus->subscribe();
        std::atomic<bool> called{false};
        {
            learn::Reviews reviews;
            reviews.spawn_review(ctx_, agent_, [&] { called = true; });
        } // joined
        EXPECT_TRUE(wait_event(sub, review("skipped", c.text))) << c.why;
        EXPECT_FALSE(called) << c.why;
    }
    EXPECT_EQ(shots(), 0u);
    // The place taken by another review is freed with it.
    place.reset();
    EXPECT_TRUE(learn::Running::take(home_.root, agent_));
}

TEST_F(Learn, AReviewPutOffByTheLimitHoldsTheSubscriptionAndGivesItsCountBack) {
    edit([](store::AgentConfig& c) { c.review_every = 1; });
    const std::int64_t until = common::SystemClock::instance().now_ms() + 3'600'000;
    fake_pass("limite", until);
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    auto& r = start();
    r.send_from_app_with("un", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, review("skipped", "limite d'abonnement — relecture reportée")));
    EXPECT_EQ(ctx_->quota->held_until("machine"), until);
    EXPECT_TRUE(logs.wait_for("relecture reportée (limite d'abonnement) — compteur remis", 5s));
    EXPECT_EQ(since_review(1), 1u);

    // While the hold lasts the count grows and no review starts.
    // The review is weighed at the turn's end, after its reply: waited for before the runner stops.
    r.send_from_app_with("deux", std::nullopt, {}, {});
    ASSERT_TRUE(wait_message(sub, "reçu : deux"));
    ASSERT_TRUE(logs.wait_for("relecture due mais limite d'abonnement en cours — reportée, compteur gardé", 5s));
    settle();
    EXPECT_EQ(logs.count("relecture due mais limite d'abonnement en cours — reportée, compteur gardé"), 1u);
    EXPECT_EQ(since_review(2), 2u);
    EXPECT_EQ(shots(), 1u);
}

TEST_F(Learn, ALongTurnStartsAReviewAtMostOncePerHalfHour) {
    fake_pass("ok");
    auto tools = [](int n) {
        common::json::Json blocks = common::json::Json::array();
        for (int i = 0; i < n; ++i)
            blocks.push_back({{"type", "tool_use"}, {"id", "t" + std::to_string(i)}, {"name", "Grep"}, {"input", {}}});
        return "out " + common::json::compact(common::json::Json{{"type", "assistant"}, {"message", {{"content", blocks}}}});
    };
    const std::string result = R"(out {"type":"result","is_error":false,"result":"ok","session_id":"s-long"})";
    // Turns of 15, 16, 16 and, half an hour after the first long one, 16 tool uses.
    std::vector<std::string> steps;
    for (int n : {15, 16, 16, 16})
        for (const std::string& step : {std::string("read"), tools(n), result}) steps.push_back(step);
    scenario(steps);
    auto sub = ctx_->bus->subscribe();
    test_support::LogCapture logs;
    auto& r = start();
    auto turn = [&](std::string text) {
        r.send_from_app_with(std::move(text), std::nullopt, {}, {});
        ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
        ASSERT_TRUE(wait_event(sub, R"("state":"idle")"));
    };
    turn("quinze");
    turn("seize");
    ASSERT_TRUE(wait_event(sub, review_status("done")));
    EXPECT_EQ(shots(), 1u);
    clock_.advance_ms(1'799'999);
    turn("encore seize");
    // The clock moves on only once that turn end has been judged.
    const std::string_view deferred = "tour long : relecture différée (une au plus toutes les 30 min)";
    EXPECT_TRUE(logs.wait_for(deferred, 5s));
    clock_.advance_ms(1);
    turn("seize plus tard");
    ASSERT_TRUE(wait_event(sub, review_status("done")));
    settle();
    EXPECT_EQ(shots(), 2u);
    EXPECT_EQ(logs.count("relecture déclenchée"), 2u);
    EXPECT_EQ(since_review(0), 0u);
}

TEST_F(Learn, AReviewThreadThatCannotStartIsLoggedAndItsDeferralDropped) {
    fake_pass("ok");
    ctx_->spawn = [](std::string, std::function<void(std::stop_token)>) -> std::expected<std::jthread, std::string> {
        return std::unexpected(std::string("plus de fils"));
    };
    test_support::LogCapture logs;
    std::atomic<bool> called{false};
    learn::Reviews reviews;
    reviews.spawn_review(ctx_, agent_, [&] { called = true; });
    EXPECT_EQ(logs.count("fil de relecture non lancé"), 1u);
    EXPECT_FALSE(called);
    EXPECT_EQ(shots(), 0u);
}

} // namespace
} // namespace runner_test
