// GET /waiting on a daemon whose agent runs the scripted stand-in claude: a reply that asks the
// owner to choose waits there with its options until the owner writes again.
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "api/handlers.hpp"
#include "common/json.hpp"
#include "events/message_log.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;

class ApiWaiting : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        alpha = *store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
        test_support::scripted_claude(dir_ / "claude-config");
    }
    void TearDown() override {
        if (daemon) daemon->shutdown_all(5s);
        daemon.reset();
        HomeFixture::TearDown();
        test_support::end_scripted_claude();
    }
    void scenario(const std::vector<std::string>& steps) { test_support::scripted_steps(dir_ / "scenario", steps); }
    static std::string says(const std::string& text) {
        Json block = {{"type", "text"}, {"text", text}};
        return "out " + common::json::compact(Json{{"type", "assistant"}, {"message", {{"content", Json::array({block})}}}});
    }
    void start() {
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/true");
        const std::chrono::milliseconds hour(3'600'000); // no timer fires during a test
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
    }
    api::Reply call(std::string method, std::string url, std::string body = "") {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(url), std::move(body)});
    }
    std::vector<Json> questions() {
        auto r = call("GET", "/waiting");
        EXPECT_EQ(r.status, 200);
        std::vector<Json> out;
        for (const auto& e : r.body)
            if (e["kind"] == "question") out.push_back(e);
        return out;
    }
    // Bounded: the stand-in answers in milliseconds.
    bool wait_questions(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (questions().size() == count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    store::AgentConfig alpha;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiWaiting, AChoiceOfferedToTheOwnerWaitsUntilTheOwnerWritesAgain) {
    const std::string result = R"(out {"type":"result","is_error":false,"result":"","session_id":"s-q"})";
    scenario({"read", says("Tu préfères :\n- A\n- **B**"), result, "read"});
    start();
    ASSERT_EQ(call("POST", "/agents/alpha/message", R"({"text":"on choisit ?"})").status, 202);
    ASSERT_TRUE(wait_questions(1));
    auto q = questions().at(0);
    EXPECT_EQ(q["agent"], "alpha");
    EXPECT_EQ(q["name"], "Alpha");
    EXPECT_EQ(q["options"], Json::parse(R"(["A","B"])"));
    EXPECT_EQ(q["text"], "Tu préfères :\n- A\n- **B**");
    EXPECT_TRUE(q["ms"].is_number_integer());
    EXPECT_TRUE(q["id"].is_number_integer());

    // The stand-in never answers this one: the owner's message alone settles the question, from
    // the moment it waits in the agent's queue; the log has it once its turn begins.
    ASSERT_EQ(call("POST", "/agents/alpha/message", R"({"text":"B"})").status, 202);
    ASSERT_TRUE(wait_questions(0));
    std::vector<Json> log;
    ASSERT_TRUE(test_support::eventually([&] {
        log = events::read_all(home_.agent_dir("alpha"));
        return !log.empty() && log.back()["role"] == "user";
    }));
    EXPECT_EQ(log.back()["text"], "B");
}

} // namespace
