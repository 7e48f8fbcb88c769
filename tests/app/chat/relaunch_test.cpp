// A relaunched child's start reaches the window before the command that replaced it answers: the
// page ends its wait for the new child at that answer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "chat/child_start.hpp"

namespace {

namespace ss = app::session_state;
using namespace std::chrono_literals;

// Holds every "session_state" event until released, as a window slow to take them would.
class SlowWindow : public app_test::FakeShell {
public:
    std::expected<void, std::string> emit(std::string_view event, std::string_view to, std::string payload) override {
        if (event == "session_state") {
            std::unique_lock lock(gate_mu_);
            gate_.wait(lock, [&] { return open_; });
        }
        return FakeShell::emit(event, to, std::move(payload));
    }
    void release() {
        {
            std::lock_guard lock(gate_mu_);
            open_ = true;
        }
        gate_.notify_all();
    }

private:
    std::mutex gate_mu_;
    std::condition_variable gate_;
    bool open_ = false;
};

class RelaunchOrder : public app_test::HomeTest {};

TEST_F(RelaunchOrder, TheNewChildsStartIsWithTheWindowBeforeTheRelaunchReturns) {
    ::setenv("KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN, 1);
    SlowWindow window;
    auto emitter = std::make_shared<ss::Emitter>(window);
    app::chat::ChatManager manager;
    manager.attach(window);
    auto tracker = std::make_shared<ss::Tracker>(emitter, ss::Tracker::Options{.cwd = dir_});
    app::chat::Relaunch r;
    r.term_id = "t";
    r.cwd = dir_.native();
    r.tracker = tracker;
    r.spawn_error = "respawn: ";
    std::atomic<bool> answered{false};
    std::thread command([&] {
        EXPECT_TRUE(app::chat::relaunch(window, manager, std::move(r)));
        answered = true;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(answered) << "the relaunch answered while the new child's start was still on its way to the window";
    window.release();
    command.join();
    {
        std::lock_guard lock(window.mu);
        auto state = std::find_if(window.emitted.begin(), window.emitted.end(), [](const auto& e) { return e.event == "session_state"; });
        ASSERT_NE(state, window.emitted.end());
        EXPECT_NE(state->payload.find(R"("kind":"spawned")"), std::string::npos) << state->payload;
    }
    manager.kill_all_blocking();
    emitter->close();
    ::unsetenv("KESTRUNE_CLAUDE_BIN");
}

} // namespace
