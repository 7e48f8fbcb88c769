#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "claude/quota.hpp"
#include "common/text.hpp"
#include "runner/queue.hpp"
#include "runner_fixture.hpp"
#include "usage_server.hpp"

namespace {

using namespace runner_test;
using test_support::slurp;
using test_support::spit;

constexpr std::string_view PAUSED = "⏸ agent en pause — message non envoyé : ";

class RunnerIntake : public RunnerFixture {
protected:
    // Whether the disk holds the message, waiting or as the turn it started.
    bool on_disk(const std::string& text) const {
        auto queue = held_on_disk();
        if (!queue) return false;
        if (queue->turn && queue->turn->text == text) return true;
        return std::ranges::any_of(queue->items, [&](const auto& item) { return item.text == text; });
    }
};

// A `claude --version` that holds the worker in a turn's start until the test lets it go: the
// first `answered` calls answer at once, the next ones wait.
class HeldCheck {
public:
    explicit HeldCheck(int answered = 0, bool ok = true) : answered_(answered), ok_(ok) {}

    runner::Ctx::Checker checker() {
        return [this](const std::filesystem::path&, std::chrono::milliseconds) {
            std::unique_lock lock(mu_);
            if (calls_++ >= answered_) {
                held_ = true;
                cv_.notify_all();
                // Bounded: a test that fails does not hang.
                cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
                held_ = false;
            }
            return claude_cli::ClaudeCheck::judge(ok_ ? "99.0.0" : "0.1.0");
        };
    }
    bool wait_held() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
    }
    bool held() {
        std::lock_guard lock(mu_);
        return held_;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int calls_ = 0;
    const int answered_;
    const bool ok_;
    bool held_ = false;
    bool released_ = false;
};

TEST_F(RunnerIntake, PausedAgentReportsEachMessageOnceAndKeepsNothing) {
    edit([](store::AgentConfig& c) { c.paused = true; });
    auto& r = start();
    std::string long_text;
    for (int i = 0; i < 200; ++i) long_text += "é";
    struct Case {
        std::string text;
        std::string reported;
    } cases[] = {
        {long_text, long_text.substr(0, 160) + "…"}, // 80 two-byte characters
        {"  deux\n\tmots  ", "deux mots"},
        {std::string(80, 'x'), std::string(80, 'x')},
    };
    for (const auto& c : cases) {
        bool mirrored = false;
        EXPECT_FALSE(r.send_from_app_with(c.text, std::nullopt, {}, [&] { mirrored = true; }));
        EXPECT_FALSE(mirrored);
    }
    // The other intakes report the whole text, or the text the owner saw.
    r.send_from_session("relais", "Session 1", 7);
    events::Origin tg{.chat_id = 42, .message_id = 1, .user_id = 42, .shown = "vu"};
    r.send_with("prompt", events::MsgOrigin(tg));
    EXPECT_EQ(r.state(), runner::State::paused);
    EXPECT_EQ(r.app_refusal(), "en pause");
    settle();
    std::vector<std::string> want;
    for (const auto& c : cases) want.push_back(std::string(PAUSED) + c.reported);
    want.push_back(std::string(PAUSED) + "relais");
    want.push_back(std::string(PAUSED) + "vu");
    EXPECT_EQ(notices(), want);
    EXPECT_FALSE(std::filesystem::exists(runner::queue_path(home_, agent_)));
}

TEST_F(RunnerIntake, QuotaPauseHoldsTwentyThenRefusesOnce) {
    ASSERT_TRUE(test_support::perso_login(home_, clock_.now_ms()));
    spit(home_.root / "settings.json", R"({"models":{"fallback":"pause"}})");
    edit([](store::AgentConfig& c) { c.account = "perso"; });
    test_support::UsageServer usage;
    ctx_->quota = test_support::nearly_spent_guard(home_, usage, clock_);
    ASSERT_TRUE(ctx_->quota->is_active("perso"));

    auto& r = start();
    int mirrored = 0;
    int accepted = 0;
    for (int i = 1; i <= 22; ++i)
        accepted += r.send_from_app_with("message " + std::to_string(i), std::nullopt, {}, [&] { ++mirrored; }) ? 1 : 0;
    settle();
    EXPECT_EQ(r.held_count(), 20u);
    EXPECT_EQ(r.state(), runner::State::waiting);
    EXPECT_EQ(r.app_refusal(), "file tenue pleine");
    EXPECT_EQ(mirrored, accepted);
    auto got = notices();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("⏸ garde-fou quota : conversation en pause jusqu’à la levée")) << got[0];
    EXPECT_TRUE(got[0].ends_with(". Ton message sera traité à la reprise.")) << got[0];
    EXPECT_EQ(got[1], "⏸ garde-fou quota : file pleine (20 messages en attente) — message non enregistré, renvoie-le "
                      "après la levée.");

    auto path = runner::queue_path(home_, agent_);
    std::string bytes = slurp(path);
    EXPECT_EQ(test_support::mode_of(path), 0600u);
    auto queue = runner::parse_queue(bytes);
    ASSERT_TRUE(queue);
    EXPECT_EQ(runner::serialize(*queue), bytes); // compact, keys in order
    ASSERT_EQ(queue->items.size(), 20u);
    EXPECT_EQ(queue->items.front().text, "message 1");
    EXPECT_EQ(queue->items.back().text, "message 20");
    EXPECT_EQ(queue->items.front().origin->to_json().dump(), R"({"kind":"app"})");
}

// Whatever the intake, an accepted message is already in queue.json when the caller gets its
// answer: a crash right after loses nothing.
TEST_F(RunnerIntake, AnAcceptedMessageIsOnDiskBeforeTheAnswer) {
    auto& r = start();
    auto held_texts = [&] {
        std::vector<std::string> out;
        if (auto queue = held_on_disk())
            for (const auto& item : queue->items) out.push_back(item.text);
        return out;
    };
    ASSERT_TRUE(r.send_from_app_with("de l'app", std::nullopt, {}, {}));
    EXPECT_EQ(held_texts(), std::vector<std::string>{"de l'app"});
    r.send_from_session("d'une session", "Session 1", 7);
    r.send_from_agent("d'un agent", "Bravo", 8);
    EXPECT_EQ(held_texts(), (std::vector<std::string>{"de l'app", "d'une session", "d'un agent"}));
}

// Messages that arrive together share the worker's write; each sender still returns only once
// its own message is in queue.json.
TEST_F(RunnerIntake, MessagesSentTogetherAreEachOnDiskBeforeTheirAnswer) {
    auto& r = start();
    auto held = [&](const std::string& text) {
        auto queue = held_on_disk();
        if (!queue) return false;
        if (queue->turn && queue->turn->text == text) return true;
        return std::ranges::any_of(queue->items, [&](const auto& item) { return item.text == text; });
    };
    constexpr int SENDERS = 8;
    std::vector<int> kept(SENDERS, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < SENDERS; ++i)
        senders.emplace_back([&, i] {
            const std::string text = "message " + std::to_string(i);
            r.send_from_session(text, "Session", static_cast<std::uint64_t>(i + 1));
            kept[i] = held(text);
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(kept, std::vector<int>(SENDERS, 1));
    settle();
    EXPECT_EQ(r.held_count(), static_cast<std::size_t>(SENDERS));
}

// A message's answer does not wait for the worker's step in progress (here the first turn's
// start, held in its version check): its sender puts it on disk, and it is there at the answer.
TEST_F(RunnerIntake, AMessageIsOnDiskAtItsAnswerWhileTheWorkerIsBusy) {
    HeldCheck check;
    ctx_->checker = check.checker();
    auto& r = start();
    ASSERT_TRUE(r.send_from_app_with("premier", std::nullopt, {}, {}));
    ASSERT_TRUE(check.wait_held());
    ASSERT_TRUE(r.send_from_app_with("second", std::nullopt, {}, {}));
    EXPECT_TRUE(on_disk("second"));
    ASSERT_TRUE(r.send_from_session("troisième", "Session 1", 7));
    EXPECT_TRUE(on_disk("troisième"));
    EXPECT_TRUE(on_disk("premier"));
    EXPECT_TRUE(check.held()) << "answered once the worker was free";
    check.release();
    settle();
    for (const char* text : {"premier", "second", "troisième"}) EXPECT_TRUE(on_disk(text)) << text;
    EXPECT_EQ(r.held_count(), 3u); // this test's claude does not start: they wait in order
}

// While the worker must take a message itself (here an old `claude` holds the queue), the answer
// waits for it however long its step in progress takes, never answering before the message is on
// disk.
TEST_F(RunnerIntake, AMessageTheWorkerTakesIsAnsweredOnlyOnceOnDisk) {
    HeldCheck check(1, false);
    ctx_->checker = check.checker();
    ctx_->check_ttl = std::chrono::milliseconds(0); // each turn's start asks the version again
    auto& r = start();
    ASSERT_TRUE(r.send_from_app_with("premier", std::nullopt, {}, {}));
    ASSERT_TRUE(check.wait_held()); // the retry of the held queue asks again, and waits
    // Longer than an answer used to wait for the worker.
    std::jthread later([&](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, std::chrono::milliseconds(2'500), [] { return false; });
        check.release();
    });
    ASSERT_TRUE(r.send_from_session("second", "Session 1", 7));
    EXPECT_TRUE(on_disk("second"));
    settle();
    EXPECT_TRUE(on_disk("premier"));
    EXPECT_TRUE(on_disk("second"));
}

// After the stop's last save nothing more is kept: a message arriving then is refused as busy,
// never answered as kept, whether the worker or its sender would have saved it.
TEST_F(RunnerIntake, AMessageAfterTheStopIsRefusedNotAnsweredKept) {
    for (bool one_before : {false, true}) {
        std::filesystem::remove(runner::queue_path(home_, agent_));
        auto& r = start();
        if (one_before) {
            ASSERT_TRUE(r.send_from_app_with("avant", std::nullopt, {}, {}));
        }
        settle();
        auto late = r.send_from_session("après", "Session 1", 7);
        ASSERT_FALSE(late) << one_before;
        EXPECT_EQ(late.error().kind, common::ErrorKind::busy) << one_before;
        auto app = r.send_from_app_with("de l'app après", std::nullopt, {}, {});
        ASSERT_FALSE(app) << one_before;
        EXPECT_EQ(app.error().kind, common::ErrorKind::busy) << one_before;
        EXPECT_FALSE(on_disk("après")) << one_before;
        EXPECT_EQ(on_disk("avant"), one_before);
    }
}

TEST_F(RunnerIntake, UnreadableSettingsHoldUntilRepairedWithOneNoticeEach) {
    spit(home_.root / "settings.json", "{cassé");
    // A guard that reads usage and has not evaluated yet.
    ctx_->quota = quota::QuotaGuard::with_source(quota::UsageSource{"http://127.0.0.1:1", false}, clock_);
    ctx_->runner_timing.settings_retry = std::chrono::milliseconds(20);
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    const std::string fix = prefs::unreadable_settings_fix(home_); // names the parse error
    r.send_from_app_with("premier", std::nullopt, {}, {});
    ASSERT_TRUE(wait_message(sub, "⏸ réglages illisibles et quota pas encore vérifié"));
    r.send_from_app_with("second", std::nullopt, {}, {});
    r.send_from_session("relais", "Session", 3);
    ASSERT_TRUE(wait_event(sub, R"("kind":"agent_state","agent":"alpha","state":"waiting")"));
    EXPECT_EQ(r.state(), runner::State::waiting);

    spit(home_.root / "settings.json", "{}");
    ASSERT_TRUE(wait_message(sub, "✅"));
    settle();
    auto got = notices();
    // Then the first message tries to start this test's missing `claude`, which says so.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[2].starts_with("⚠️ lancement de claude: ")) << got[2];
    EXPECT_EQ(got[0], "⏸ réglages illisibles et quota pas encore vérifié : la conversation est tenue, tes messages "
                      "sont gardés. Ils partiront si la vérification du quota ne trouve pas de dépassement. Corrige "
                      "aussi le fichier : " +
                          fix + ".");
    EXPECT_EQ(got[1], "✅ réglages relus : la conversation reprend.");
    EXPECT_EQ(r.state(), runner::State::idle);
    EXPECT_EQ(r.held_count(), 3u); // the launch failed: they wait in order
}

// A runner whose worker cannot start would take messages that never run.
TEST_F(RunnerIntake, StartFailsWhenTheWorkerCannotStart) {
    ctx_->spawn = [](std::string, std::function<void(std::stop_token)>) -> std::expected<std::jthread, std::string> {
        return std::unexpected("Resource temporarily unavailable");
    };
    auto started = runner::Runner::start(ctx_, agent_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "runner de l'agent alpha non démarré : Resource temporarily unavailable");
}

TEST_F(RunnerIntake, ShutdownIsAcknowledgedOnceAndLaterCommandsAreDropped) {
    auto& r = start();
    EXPECT_EQ(r.state(), runner::State::idle);
    EXPECT_TRUE(r.shutdown_and_wait(std::chrono::seconds(5)));
    // Joined, not only told: a stopping daemon exits with its runners still filed.
    auto worker_threads = [] {
        int n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            n += slurp(task.path() / "comm").starts_with("agent-");
        return n;
    };
    EXPECT_EQ(worker_threads(), 0);
    EXPECT_TRUE(r.shutdown_and_wait(std::chrono::milliseconds(0)));
    r.send_from_session("après", "Session", 1);
    EXPECT_EQ(r.held_count(), 0u);
    EXPECT_TRUE(notices().empty());
}

TEST_F(RunnerIntake, PauseReportsHeldMessagesAndResumeWritesTheRecord) {
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    events::Origin tg{.chat_id = 7, .message_id = 1, .user_id = 7};
    r.send_with("gardé", events::MsgOrigin(tg));
    r.pause();
    EXPECT_EQ(r.state(), runner::State::paused);
    ASSERT_TRUE(wait_event(sub, R"("kind":"agent_state","agent":"alpha","state":"paused")"));
    EXPECT_TRUE(store::get(home_, agent_)->paused);
    r.resume();
    settle();
    EXPECT_FALSE(store::get(home_, agent_)->paused);
    EXPECT_EQ(r.state(), runner::State::idle);
    auto log = events::read_all(home_.agent_dir(agent_));
    // Besides what this test's missing `claude` says of its launches.
    auto paused = std::find_if(log.begin(), log.end(), [](const auto& m) {
        return m["text"].template get<std::string>().starts_with("⏸ agent en pause");
    });
    ASSERT_NE(paused, log.end());
    EXPECT_EQ((*paused)["origin"]["kind"], "telegram"); // addressed to the chat it came from
}

} // namespace
