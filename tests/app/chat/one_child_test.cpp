// One conversation, one claude: launches of a conversation that a chat runs, or is starting, are
// that chat, however many arrive together; a launch that fails gives the conversation back; a chat
// retired is reaped before its retirement returns.
#include <cstdlib>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "base/claude_paths.hpp"
#include "chat/chat.hpp"
#include "common/json.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view SESSION = "0b5e8d2c-1111-4222-8333-444455556666";

class OneChild : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        ::setenv("KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN, 1);
        cwd_ = dir_ / "P";
        fs::create_directories(cwd_);
        const auto transcript = app::claude_paths::predict_jsonl_path(cwd_, SESSION);
        fs::create_directories(transcript.parent_path());
        test_support::spit(transcript, R"({"type":"user","message":{"role":"user","content":"un"},"uuid":"u1"})" "\n");
    }
    // The process-wide emitter sends to this test's shell: closed before the shell goes.
    void TearDown() override {
        manager_.kill_all_blocking();
        app::session_state::shutdown_emitter();
        ::unsetenv("KESTRUNE_CLAUDE_BIN");
        HomeTest::TearDown();
    }
    app::chat::ChatSpawnArgs resume(std::optional<std::string> reuse = std::nullopt) {
        return {.cwd = cwd_.native(), .resume_session_id = std::string(SESSION), .reuse_term_id = std::move(reuse)};
    }
    std::string term_of(const std::expected<nlohmann::ordered_json, common::Error>& r) {
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? (*r)["term_id"].get<std::string>() : "";
    }

    app_test::FakeShell shell_;
    app::chat::ChatManager manager_;
    fs::path cwd_;
};

TEST_F(OneChild, ResumesArrivingTogetherAreOneChatWithOneClaude) {
    constexpr int N = 6;
    std::latch go(N);
    std::vector<std::string> terms(N);
    std::vector<std::jthread> callers;
    for (int i = 0; i < N; ++i)
        callers.emplace_back([&, i] {
            go.arrive_and_wait();
            terms[i] = term_of(app::chat::chat_spawn(shell_, manager_, resume()));
        });
    callers.clear();
    EXPECT_EQ(manager_.size(), 1u);
    for (const auto& t : terms) EXPECT_EQ(t, terms[0]);
    EXPECT_EQ(manager_.find_term_by_session(SESSION), terms[0]);
}

TEST_F(OneChild, AnotherTerminalRestartedOnALiveConversationIsLeftAsItWas) {
    const std::string runs = term_of(app::chat::chat_spawn(shell_, manager_, resume()));
    const std::string other = term_of(app::chat::chat_spawn(shell_, manager_, {.cwd = cwd_.native()}));
    const auto pid = manager_.child_pid(other);
    auto r = app::chat::chat_spawn(shell_, manager_, resume(other));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(common::json::compact(*r), R"({"term_id":")" + runs + R"(","session_id":")" + std::string(SESSION) + R"(","resumed":true})");
    EXPECT_EQ(manager_.child_pid(other), pid);
    EXPECT_EQ(manager_.size(), 2u);
    // Restarted in place, its own chat runs it again, alone.
    EXPECT_EQ(term_of(app::chat::chat_spawn(shell_, manager_, resume(runs))), runs);
    EXPECT_EQ(manager_.size(), 2u);
}

TEST_F(OneChild, ALaunchThatFailsGivesTheConversationBack) {
    ::setenv("KESTRUNE_CLAUDE_BIN", (dir_ / "no-claude").c_str(), 1);
    auto failed = app::chat::chat_spawn(shell_, manager_, resume());
    ASSERT_FALSE(failed);
    ::setenv("KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN, 1);
    auto r = app::chat::chat_spawn(shell_, manager_, resume());
    const std::string term = term_of(r);
    EXPECT_EQ((*r)["session_id"], nullptr) << "answered as the failed launch's chat";
    EXPECT_TRUE(manager_.has_child(term));
}

TEST_F(OneChild, ARetiredChildIsReapedWhenItsRetirementReturns) {
    const std::string term = term_of(app::chat::chat_spawn(shell_, manager_, resume()));
    const auto pid = manager_.child_pid(term);
    ASSERT_TRUE(pid);
    auto record = manager_.retire(term);
    ASSERT_TRUE(record);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
    EXPECT_FALSE(manager_.retire(term));
    EXPECT_FALSE(manager_.find_term_by_session(SESSION));
}

} // namespace
