// The end of a turn that a teammate's message started is told to the daemon's hook, with that
// message's origin, after the reply was posted; other turns are not.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "events/message_log.hpp"
#include "runner_fixture.hpp"

namespace runner_test {
namespace {

class RunnerPeerTurn : public LiveClaudeFixture {
protected:
    void SetUp() override {
        LiveClaudeFixture::SetUp();
        if (HasFatalFailure()) return;
        ctx_->peer_turn_end = [this](const std::string& agent, const events::MsgOrigin& origin) {
            std::lock_guard lock(mu_);
            // What the hook reads back must already be in the log.
            std::size_t replies = 0;
            for (const auto& m : events::read_all(home_.agent_dir(agent)))
                if (m.value("role", "") == "agent") ++replies;
            ended_.push_back({agent, origin, replies});
        };
    }
    struct Ended {
        std::string agent;
        events::MsgOrigin origin;
        std::size_t replies;
    };
    std::vector<Ended> ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }
    std::mutex mu_;
    std::vector<Ended> ended_;
};

TEST_F(RunnerPeerTurn, OnlyAPeerTurnReachesTheHookWithItsOrigin) {
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    r.send_from_app_with("bonjour", std::nullopt, {}, {});
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    r.send_from_team("point ?", "Lumo", "lumo", 11);
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    EXPECT_TRUE(ended().empty());

    r.send_from_peer("tu as fini ?", "Nova", "nova", 12, 2);
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_end")"));
    auto got = ended();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].agent, "alpha");
    EXPECT_EQ(got[0].origin, events::MsgOrigin::peer_msg("Nova", "nova", 12, 2));
    EXPECT_EQ(got[0].replies, 3u);
}

} // namespace
} // namespace runner_test
