#pragma once
// A real daemon with one agent ("alpha") and its bot, the owner alone allowed, against the loopback
// Bot API stand-in and the scripted claude, which keeps every line it is handed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "botapi.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram_daemon.hpp"
#include "fixed_clock.hpp"

namespace telegram_test {

using namespace std::chrono_literals;

using test_support::NOW;
constexpr std::int64_t OWNER = 42;
inline const std::string TOKEN = "111111:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAwxyz";

class TelegramOwnerFixture : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the steps below would go on with a home that was not set up.
        if (HasFatalFailure()) return;
        botapi = test_support::start_botapi();
        ASSERT_TRUE(botapi);
        botapi->add_bot(TOKEN, {.id = 111111, .username = "alpha_bot"});
        ASSERT_TRUE(dudove::store::create(home_, {"Alpha", "", std::nullopt, std::nullopt}));
        test_support::scripted_claude(dir_ / "claude-config", dir_ / "stdin.txt");
        test_support::write_telegram(home_.root / "settings.json",
                                     {{"allowed_users", {{{"id", OWNER}, {"username", "owner1"}}}}, {"owner_user_id", OWNER}});
        test_support::write_telegram(home_.root / "secrets.json", {{"bots", {{"alpha", TOKEN}}}});
    }
    void TearDown() override {
        // The daemon goes first, while the server it calls still runs. TearDown also follows a
        // failed SetUp, when these pointers may still be null and reset does nothing.
        daemon.reset();
        botapi.reset();
        test_support::end_scripted_claude();
        HomeFixture::TearDown();
    }
    // The daemon on the stand-in, with quick retries and every other period an hour long.
    void start(dudove::telegram::TgEnv env) {
        std::shared_ptr<dudove::runner::Ctx> ctx = dudove::runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/true");
        // The context keeps a plain pointer to the fixture's member, so it must not be used once
        // the fixture is gone.
        ctx->clock = &clock;
        ctx->checker = [](const std::filesystem::path&, std::chrono::milliseconds) {
            return dudove::runner::ClaudeCheck{"2.1.328", true};
        };
        env.api_base = botapi->base_url();
        env.retry_first = 40ms;
        const std::chrono::milliseconds hour(3'600'000);
        daemon = dudove::api::Daemon::with_telegram(ctx, std::move(env),
                                                    dudove::api::Timing{hour, hour, hour, hour, hour});
    }
    // Whether the agent's claude was handed a text holding `needle`.
    bool claude_got(std::string_view needle, std::chrono::milliseconds limit = 30s) const {
        return test_support::eventually(
            [&] {
                std::istringstream in(test_support::slurp(dir_ / "stdin.txt"));
                // Each poll reads the whole file again, so a line caught half written fails to
                // parse, is skipped, and is found complete on a later pass. A file that is not
                // there yet reads as empty.
                for (std::string line; std::getline(in, line);)
                    if (auto j = common::json::parse(line); j && test_support::holds_text(*j, needle)) return true;
                return false;
            },
            limit);
    }

    common::ManualClock clock{NOW};
    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<dudove::api::Daemon> daemon;
};

} // namespace telegram_test
