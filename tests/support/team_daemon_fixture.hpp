#pragma once
// A daemon over a home holding a team, for the tests of the team routes: agents made as leads or
// members before the daemon starts, requests sent through the route table.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/routes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "fixed_clock.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace test_support {

class TeamDaemonFixture : public store_test::HomeFixture {
protected:
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }
    void make(const std::string& name, bool lead, std::optional<std::string> team) {
        auto made = dudove::store::create(home_, {name, "", std::nullopt, std::nullopt});
        ASSERT_TRUE(made);
        ASSERT_TRUE(dudove::store::update(home_, made->id, [&](dudove::store::AgentConfig& c) {
            c.lead = lead;
            c.team = team;
        }));
    }
    // The daemon on the home as it stands, its timers an hour apart.
    void start() {
        using std::chrono::milliseconds;
        ctx = dudove::runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        ctx->clock = &clock;
        ctx->checker = [](const std::filesystem::path&, milliseconds) {
            return dudove::runner::ClaudeCheck{"2.1.300", true};
        };
        const milliseconds hour(3'600'000);
        daemon = dudove::api::Daemon::with_telegram(ctx, dudove::telegram::TgEnv{},
                                                    dudove::api::Timing{hour, hour, hour, hour, hour});
    }
    dudove::api::Reply call(std::string method, std::string url,
                            const common::json::Json& body = common::json::Json::object()) {
        return dudove::api::guarded(*daemon,
                                    dudove::api::Req{std::move(method), std::move(url), common::json::compact(body)});
    }
    static std::string error_of(const dudove::api::Reply& r) { return r.body.value("error", std::string()); }

    common::ManualClock clock{NOW};
    std::shared_ptr<dudove::runner::Ctx> ctx;
    std::shared_ptr<dudove::api::Daemon> daemon;
};

} // namespace test_support
