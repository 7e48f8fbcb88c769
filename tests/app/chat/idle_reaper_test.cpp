// The idle reaper: children without user input past the window end, unless a turn runs or, for
// six hours, background tasks do.
#include <signal.h>

#include <gtest/gtest.h>

#include "../shell/fake_shell.hpp"
#include "chat/chat.hpp"
#include "common/clock.hpp"

namespace {

namespace ss = app::session_state;
using namespace std::chrono_literals;

class IdleReaper : public ::testing::Test {
protected:
    void SetUp() override { emitter_ = std::make_shared<ss::Emitter>(shell_); }
    void TearDown() override {
        manager_.kill_all_blocking();
        emitter_->close();
    }
    // A live child whose last user input was `idle_ms` ago.
    std::shared_ptr<app::chat::ChildIo> add(const std::string& term, std::int64_t idle_ms) {
        common::process::Spec sleeper{.program = "sleep", .args = {"600"}};
        sleeper.new_process_group = true;
        auto child = common::process::spawn(sleeper);
        EXPECT_TRUE(child);
        auto io = std::make_shared<app::chat::ChildIo>();
        io->last_user_input_ms = clock_.now_ms() - idle_ms;
        auto tracker = std::make_shared<ss::Tracker>(emitter_, ss::Tracker::Options{.clock = &clock_});
        trackers_[term] = tracker;
        std::lock_guard lock(manager_.mu);
        manager_.children[term] = app::chat::ChatChild{.cwd = "/", .process = std::make_shared<common::process::Child>(std::move(*child)),
                                                       .io = io, .tracker = tracker};
        return io;
    }
    std::vector<std::string> exits() {
        std::lock_guard lock(shell_.mu);
        std::vector<std::string> out;
        for (const auto& e : shell_.emitted)
            if (e.event == "chat_exit") out.push_back(e.payload);
        return out;
    }

    app_test::FakeShell shell_;
    common::ManualClock clock_;
    std::shared_ptr<ss::Emitter> emitter_;
    app::chat::ChatManager manager_{clock_};
    std::map<std::string, std::shared_ptr<ss::Tracker>> trackers_;
};

TEST_F(IdleReaper, OnlyChildrenIdlePastTheWindowAndNotInATurnEnd) {
    manager_.attach(shell_);
    constexpr std::int64_t window = 1'800'000;
    add("fresh", window);
    add("idle", window + 1);
    add("busy", window + 1)->in_flight = true;
    add("tasks", 21'600'000);
    trackers_["tasks"]->on_line("tasks", "stdout", R"({"type":"system","subtype":"task_started","task_id":"k1","description":"build"})",
                                trackers_["tasks"]->generation());
    add("stale-tasks", 21'600'001);
    trackers_["stale-tasks"]->on_line("stale-tasks", "stdout",
                                      R"({"type":"system","subtype":"task_started","task_id":"k2","description":"build"})",
                                      trackers_["stale-tasks"]->generation());
    std::shared_ptr<common::process::Child> idle;
    {
        std::lock_guard lock(manager_.mu);
        idle = manager_.children["idle"].process;
    }
    EXPECT_EQ(manager_.reap_idle(window), 2u);
    for (const char* kept : {"fresh", "busy", "tasks"}) EXPECT_TRUE(manager_.is_in_flight(kept).has_value()) << kept;
    EXPECT_FALSE(manager_.is_in_flight("idle").has_value());
    EXPECT_FALSE(manager_.is_in_flight("stale-tasks").has_value());
    EXPECT_TRUE(idle->wait_for(2s).has_value());
    EXPECT_TRUE(trackers_["idle"]->exit_requested());
    const auto sent = exits();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"code":null,"idle_ms":1800001,"subtype":"idle","term_id":"idle","type":"exit"})");
    emitter_->flush();
    std::lock_guard lock(shell_.mu);
    std::size_t paused = 0;
    for (const auto& e : shell_.emitted) paused += e.payload.find(R"("kind":"paused","idle_ms":1800001)") != std::string::npos;
    EXPECT_EQ(paused, 1u);
}

} // namespace
