// The task scheduler on a real home with the scripted stand-in claude: due, late and held tasks,
// claims, what a pass records and where its result goes, and the daemon's scheduler thread.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "claude/quota.hpp"
#include "common/redact.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "log_capture.hpp"
#include "passes/oneshot.hpp"
#include "runner/ctx.hpp"
#include "scheduler/scheduler.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "tasks/store.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
using test_support::slurp;

constexpr std::int64_t LATE = tasks::LATE_LIMIT_MS;
constexpr std::string_view RESULT_OK = R"(out {"type":"result","is_error":false,"result":"ok"})";

std::string result_line(std::string_view text) {
    return "out " + Json{{"type", "result"}, {"is_error", false}, {"result", text}}.dump();
}

class SchedulerTest : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("KESTRUNE_AGENTS_HOME", home_.root.c_str(), 1);
        for (const char* name : {"FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_VERSION", "FAKE_CLAUDE_HANG", "FAKE_CLAUDE_SILENT"})
            ::unsetenv(name);
        alpha = *store::create(home_, {"Alpha", "veille", std::nullopt, std::nullopt});
        ctx = runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/usr/bin/kestrune-dudove");
        ctx->checker = [](const std::filesystem::path&, std::chrono::milliseconds) {
            return runner::ClaudeCheck{"2.1.300", true};
        };
        ctx->run_pass = [](runner::Ctx& c, const oneshot::OneShot& shot) -> std::expected<oneshot::Outcome, common::Error> {
            auto ran = oneshot::run(c, shot);
            if (!ran) return std::unexpected(common::Error::io(std::move(ran.error())));
            return std::move(*ran);
        };
        gateway = telegram::Gateway::start(ctx, runners, telegram::TgEnv{});
        events = ctx->bus->subscribe();
    }
    void TearDown() override {
        if (scheduler) scheduler->close();
        ::unsetenv("FAKE_CLAUDE_SCENARIO");
        HomeFixture::TearDown();
    }
    void make_scheduler() {
        scheduler = scheduler::Scheduler::create(ctx, gateway, [this](std::string_view id) { return runners->find(id); });
    }
    void scenario(const std::vector<std::string>& steps) {
        std::ofstream out(dir_ / "scenario.txt");
        for (const auto& s : steps) out << s << "\n";
        ::setenv("FAKE_CLAUDE_SCENARIO", (dir_ / "scenario.txt").c_str(), 1);
    }
    // A task due at `due_ms`, in file order after the agent's others.
    tasks::Task add_task(const std::string& agent, std::string title, std::int64_t due_ms,
                         tasks::Deliver deliver = tasks::Deliver::Group) {
        tasks::NewTask t{std::move(title), "fais la veille", {cadence::Interval{3600}}, {}, {}, deliver};
        auto created = tasks::create_with(home_, agent, t, "app", due_ms - 3'600'000, clock::Local{}, false);
        EXPECT_TRUE(created) << created.error().text;
        return *created;
    }
    tasks::Task stored(const std::string& agent, const std::string& id) {
        auto all = tasks::list(home_, agent);
        for (auto& t : *all)
            if (t.id == id) return t;
        ADD_FAILURE() << "no task " << id;
        return {};
    }
    // The next "background" event of a task with that status.
    Json next_event(std::string_view status, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = until - std::chrono::steady_clock::now();
            if (left <= 0ms) return nullptr;
            auto next = events->recv_for(left);
            if (next.status != events::Subscription::Status::text) return nullptr;
            auto e = Json::parse(next.text);
            if (e["kind"] == "background" && e["work"] == "task" && e["status"] == status) return e;
        }
    }
    // Waits until the agent's slot is free again, that is until its pass returned.
    bool wait_free(const std::string& agent) {
        for (int i = 0; i < 2000; ++i) {
            if (auto [ok, n] = scheduler->claim(agent); ok) {
                scheduler->release(agent, n);
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::string messages(const std::string& agent) { return slurp(home_.agent_dir(agent) / "messages.jsonl"); }

    test_support::LogCapture logs;
    store::AgentConfig alpha;
    std::shared_ptr<runner::Ctx> ctx;
    std::shared_ptr<runner::Runners> runners = std::make_shared<runner::Runners>();
    std::shared_ptr<telegram::Gateway> gateway;
    std::optional<events::Subscription> events;
    std::shared_ptr<scheduler::Scheduler> scheduler;
};

TEST(NothingToReport, OnlyTheBareMarkIsSilent) {
    struct Case {
        std::string answer;
        bool silent;
    };
    for (const Case& c : {Case{"[rien]", true}, Case{"  [RIEN]..!!", true}, Case{"\n[Rien]\n", true},
                          Case{"[rien] .", true}, Case{"[rien]\u00a0!", true}, Case{"[rien] de neuf", false},
                          Case{"rien", false}, Case{"rien de nouveau", false}, Case{"[rien]?", false},
                          Case{".[rien]", false}}) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(scheduler::nothing_to_report(c.answer), c.silent);
    }
}

// Exactly 6 h late still runs; a millisecond more is skipped with its notice, which goes out even
// for a task delivered nowhere, and the task moves past now.
TEST_F(SchedulerTest, SixHoursLateRunsAndOneMillisecondMoreIsSkipped) {
    make_scheduler();
    const std::int64_t now = home::now_ms();
    auto on_time = add_task(alpha.id, "Pile", now - LATE);
    ASSERT_EQ(scheduler->tick(now, clock::Local{}), 1u);
    ASSERT_FALSE(next_event("done").is_null());
    ASSERT_TRUE(wait_free(alpha.id));
    EXPECT_EQ(stored(alpha.id, on_time.id).last_status, "ok");

    auto late = add_task(alpha.id, "Veille", now - LATE - 1, tasks::Deliver::None);
    EXPECT_EQ(scheduler->tick(now, clock::Local{}), 0u);
    const Json skipped = next_event("skipped", 1s);
    ASSERT_FALSE(skipped.is_null());
    const std::string notice = skipped["text"];
    EXPECT_TRUE(notice.starts_with("🗓 tâche « Veille » sautée : prévue à ")) << notice;
    EXPECT_TRUE(notice.ends_with(", plus de 6 h de retard.")) << notice;
    EXPECT_NE(notice.find(clock::hhmm(now - LATE - 1, clock::Local{})), std::string::npos) << notice;
    const auto after = stored(alpha.id, late.id);
    EXPECT_EQ(after.last_status, "sautée (plus de 6 h de retard)");
    ASSERT_TRUE(after.next_run_ms);
    EXPECT_GT(*after.next_run_ms, now);
    EXPECT_NE(messages(alpha.id).find(Json(notice).dump()), std::string::npos) << messages(alpha.id);
    EXPECT_EQ(logs.count("passage manqué de plus de 6 h — sauté"), 1u);
}

// Two due tasks of one agent: the first in file order runs, the second waits for a later pass.
TEST_F(SchedulerTest, AnAgentRunsOneTaskAtATime) {
    make_scheduler();
    scenario({"read", "sleep 300", std::string(RESULT_OK)});
    const std::int64_t now = home::now_ms();
    auto first = add_task(alpha.id, "Un", now - 1000);
    auto second = add_task(alpha.id, "Deux", now - 1000);
    EXPECT_EQ(scheduler->tick(now, clock::Local{}), 1u);
    EXPECT_EQ(scheduler->tick(now, clock::Local{}), 0u); // still running
    EXPECT_EQ(stored(alpha.id, second.id).last_status, std::nullopt);
    ASSERT_TRUE(wait_free(alpha.id));
    EXPECT_EQ(stored(alpha.id, first.id).last_status, "ok");
    EXPECT_EQ(scheduler->tick(now, clock::Local{}), 1u);
    ASSERT_TRUE(wait_free(alpha.id));
    EXPECT_EQ(stored(alpha.id, second.id).last_status, "ok");
}

// The subscription limit puts the run back to its due time and holds the account: the agent's
// other due task waits, and the hold is announced by a "held" event.
TEST_F(SchedulerTest, TheSubscriptionLimitPutsTheRunBackAndHoldsTheAgent) {
    make_scheduler();
    const std::int64_t reset_s = home::now_ms() / 1000 + 3600;
    scenario({"read",
              R"(out {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":)" +
                  std::to_string(reset_s) + "}}",
              R"(out {"type":"result","is_error":true,"api_error_status":429,"result":"limite atteinte"})"});
    const std::int64_t now = home::now_ms();
    auto limited = add_task(alpha.id, "Veille", now - 5000);
    auto other = add_task(alpha.id, "Autre", now - 5000);
    ASSERT_EQ(scheduler->tick(now, clock::Local{}), 1u);
    const Json held = next_event("held");
    ASSERT_FALSE(held.is_null());
    EXPECT_EQ(held["text"], "⏳ tâche « Veille » : limite d'abonnement — reprise à " +
                                clock::hhmm(reset_s * 1000, clock::Local{}) + ".");
    ASSERT_TRUE(wait_free(alpha.id));
    const auto put_back = stored(alpha.id, limited.id);
    EXPECT_EQ(put_back.last_status, "reportée (limite d'abonnement)");
    EXPECT_EQ(put_back.next_run_ms, now - 5000);
    EXPECT_EQ(ctx->quota->held_until("machine"), reset_s * 1000);
    EXPECT_EQ(messages(alpha.id), "");
    EXPECT_FALSE(std::filesystem::exists(home_.agent_dir(alpha.id) / "task-runs.jsonl"));

    scenario({"read", std::string(RESULT_OK)});
    EXPECT_EQ(scheduler->tick(now + 1000, clock::Local{}), 0u);
    EXPECT_EQ(stored(alpha.id, other.id).last_status, std::nullopt);
    EXPECT_EQ(logs.count("tâche suspendue : garde-fou quota"), 2u);
}

// By hand, the limit is a failure: recorded "erreur" and delivered as such; nothing is put back.
TEST_F(SchedulerTest, AManualRunThatMeetsTheLimitFails) {
    make_scheduler();
    const std::int64_t reset_s = home::now_ms() / 1000 + 3600;
    scenario({"read",
              R"(out {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":)" +
                  std::to_string(reset_s) + "}}",
              R"(out {"type":"result","is_error":true,"api_error_status":429,"result":"limite atteinte"})"});
    auto task = add_task(alpha.id, "Veille", home::now_ms() + 3'600'000);
    ASSERT_TRUE(scheduler->run_now(task.id));
    const Json failed = next_event("error");
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["text"], "⚠️ tâche « Veille » en échec : limite atteinte");
    ASSERT_TRUE(wait_free(alpha.id));
    const auto after = stored(alpha.id, task.id);
    EXPECT_EQ(after.last_status, "erreur");
    EXPECT_EQ(after.next_run_ms, task.next_run_ms);
    EXPECT_EQ(ctx->quota->held_until("machine"), reset_s * 1000);
}

// A success is masked before it goes anywhere: history, event and conversation.
TEST_F(SchedulerTest, ASuccessIsMaskedEverywhereItGoes) {
    make_scheduler();
    const std::string secret = "sk-ant-api03-" + std::string(40, 'a') + "B7c9D1e2F3";
    scenario({"read", result_line("clé trouvée : " + secret)});
    auto task = add_task(alpha.id, "Veille", home::now_ms() + 3'600'000);
    ASSERT_TRUE(scheduler->run_now(task.id));
    const Json done = next_event("done");
    ASSERT_FALSE(done.is_null());
    const std::string text = done["text"];
    EXPECT_TRUE(text.starts_with("🗓 **Veille**\n\nclé trouvée : ")) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    ASSERT_TRUE(wait_free(alpha.id));
    EXPECT_NE(messages(alpha.id).find("«…masqué…»"), std::string::npos);
    EXPECT_EQ(messages(alpha.id).find(secret), std::string::npos);
}

TEST_F(SchedulerTest, ManualRunRefusals) {
    make_scheduler();
    scenario({"read", "sleep 300", std::string(RESULT_OK)});
    auto task = add_task(alpha.id, "Veille", home::now_ms() + 3'600'000);
    auto missing = scheduler->run_now("t-000000000000");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), common::Error::not_found("tâche t-000000000000 introuvable"));
    ASSERT_TRUE(scheduler->run_now(task.id));
    auto busy = scheduler->run_now(task.id);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), common::Error::conflict("une tâche de alpha est déjà en cours"));
    ASSERT_TRUE(wait_free(alpha.id));
}

// A deleted agent's slot is freed at once, and the old pass's end does not free a newer claim.
TEST_F(SchedulerTest, ForgettingAnAgentFreesItsSlotForGood) {
    make_scheduler();
    auto [first, old_number] = scheduler->claim("alpha");
    ASSERT_TRUE(first);
    EXPECT_FALSE(scheduler->claim("alpha").first);
    scheduler->forget_agent("alpha");
    auto [again, new_number] = scheduler->claim("alpha");
    ASSERT_TRUE(again);
    EXPECT_GT(new_number, old_number);
    scheduler->release("alpha", old_number);
    EXPECT_FALSE(scheduler->claim("alpha").first);
    scheduler->release("alpha", new_number);
    EXPECT_TRUE(scheduler->claim("alpha").first);
}

// A member's result reaches its lead's inbox cut to 1500 characters, and nothing goes to Telegram.
TEST_F(SchedulerTest, AMembersResultGoesToItsLeadCut) {
    auto lead = *store::create(home_, {"Lead", "chef", std::nullopt, std::nullopt});
    ASSERT_TRUE(store::update(home_, lead.id, [](store::AgentConfig& c) { c.lead = true; return true; }));
    ASSERT_TRUE(store::update(home_, alpha.id, [&](store::AgentConfig& c) { c.team = lead.id; return true; }));
    make_scheduler();
    const std::string long_text = "a.b@exemple.fr " + std::string(1600, 'x');
    scenario({"read", result_line(long_text)});
    auto task = add_task(alpha.id, "Veille", home::now_ms() + 3'600'000);
    ASSERT_TRUE(scheduler->run_now(task.id));
    ASSERT_FALSE(next_event("done").is_null());
    ASSERT_TRUE(wait_free(alpha.id));
    auto inbox = team::inbox::load(home_, lead.id);
    ASSERT_TRUE(inbox) << inbox.error();
    ASSERT_EQ(inbox->items.size(), 1u);
    const auto& point = inbox->items[0];
    EXPECT_EQ(point.from, alpha.id);
    EXPECT_FALSE(point.urgent);
    const std::string full = "🗓 **Veille**\n\n" + long_text;
    EXPECT_EQ(point.text,
              common::redact::mask_emails(std::string(common::text::take_scalars(full, 1500))) + "… (tronqué)");
    EXPECT_TRUE(point.text.starts_with("🗓 **Veille**\n\n«e-mail masqué» xxx")) << point.text.substr(0, 40);
    EXPECT_EQ(messages(alpha.id), "");
}

// The daemon's own thread: the interrupted pass is told at start, the first pass skips the task
// 7 h overdue, and the daemon's end stops its threads at once.
TEST_F(SchedulerTest, TheDaemonsThreadSkipsALatePassAndEndsAtOnce) {
    const std::int64_t now = home::now_ms();
    auto task = add_task(alpha.id, "Veille", now - 7 * 3'600'000, tasks::Deliver::None);
    ASSERT_TRUE(tasks::record(home_, alpha.id, task.id, now - 7 * 3'600'000, tasks::RunStatus::running));
    const auto hour = 3'600'000ms;
    api::Timing timing{hour, hour, hour, hour, hour, 20ms, 1s, 20ms};
    auto daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, timing);
    EXPECT_EQ(logs.count("tâches interrompues par un arrêt d'dudove"), 1u);
    ASSERT_FALSE(next_event("skipped", 10s).is_null());
    // The notice is delivered after its event.
    for (int i = 0; i < 500 && messages(alpha.id).find("sautée : prévue à") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(messages(alpha.id).find("sautée : prévue à"), std::string::npos);
    const auto after = stored(alpha.id, task.id);
    EXPECT_EQ(after.last_status, "sautée (plus de 6 h de retard)");
    EXPECT_GT(after.next_run_ms.value_or(0), now);
    const auto began = std::chrono::steady_clock::now();
    daemon.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

} // namespace
