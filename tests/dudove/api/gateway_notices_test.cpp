// What the daemon sends the owner through an agent's bot (information notices, proactive points,
// background results, app copies), in a real daemon against the loopback Bot API stand-in: which
// chat each picks from the settings, and what stays in the agent's conversation instead.
#include <chrono>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "botapi.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram_daemon.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
namespace fs = std::filesystem;
using telegram::Deliver;

constexpr std::int64_t NOTICES_OWNER = 5;
constexpr std::int64_t OTHER = 7;
constexpr std::int64_t NOTICES_GROUP = -1001;
const std::string NOTICES_TOKEN = "111111:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAwxyz";
const std::string SECRET = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEF";

Json users(std::initializer_list<std::int64_t> ids) {
    Json out = Json::array();
    for (auto id : ids) out.push_back({{"id", id}, {"username", "u" + std::to_string(id)}});
    return out;
}

std::string unescaped(std::string_view html) {
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        if (html.substr(i).starts_with("&lt;")) out += '<', i += 4;
        else if (html.substr(i).starts_with("&gt;")) out += '>', i += 4;
        else if (html.substr(i).starts_with("&amp;")) out += '&', i += 5;
        else out += html[i++];
    }
    return out;
}

class GatewayNotices : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        botapi = test_support::start_botapi();
        ASSERT_TRUE(botapi);
        botapi->add_bot(NOTICES_TOKEN, {.id = 111111, .username = "alpha_bot"});
        ASSERT_TRUE(store::create(home_, {"Alpha", "", std::nullopt, std::nullopt}));
        ASSERT_TRUE(store::create(home_, {"Beta", "", std::nullopt, std::nullopt})); // no bot
        test_support::write_telegram(home_.root / "secrets.json", {{"bots", {{"alpha", NOTICES_TOKEN}}}});
    }
    void TearDown() override {
        daemon.reset();
        botapi.reset();
        HomeFixture::TearDown();
    }
    void start(const Json& telegram) {
        daemon.reset();
        test_support::write_telegram(home_.root / "settings.json", telegram);
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        const std::chrono::milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv::with_base(botapi->base_url()),
                                            api::Timing{hour, hour, hour, hour, hour});
    }
    telegram::Gateway& gateway() { return *daemon->gateway(); }

    // The messages sent from now on, once `count` of them are in.
    std::vector<fakes::BotRequest> sent(std::size_t count) {
        EXPECT_TRUE(botapi->wait_requests("sendMessage", seen + count, 20s));
        auto all = botapi->requests("sendMessage");
        std::vector<fakes::BotRequest> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                                           all.end());
        seen = all.size();
        return out;
    }
    // Notices kept in the agent's conversation with exactly this text.
    std::size_t kept(std::string_view agent, std::string_view text) const {
        std::size_t n = 0;
        for (const auto& m : events::read_all(home_.agent_dir(agent))) n += m.value("text", "") == text;
        return n;
    }

    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<api::Daemon> daemon;
    std::size_t seen = 0;
};

TEST_F(GatewayNotices, ANoticeGoesToTheOwnerOrStaysInTheConversation) {
    struct Case {
        const char* what;
        Json telegram;
        std::optional<std::int64_t> to;
    };
    const Case cases[] = {
        {"no owner, one allowed user", {{"allowed_users", users({OTHER})}}, OTHER},
        {"owner allowed", {{"allowed_users", users({OTHER, NOTICES_OWNER})}, {"owner_user_id", NOTICES_OWNER}}, NOTICES_OWNER},
        {"owner not allowed", {{"allowed_users", users({OTHER})}, {"owner_user_id", NOTICES_OWNER}}, std::nullopt},
        {"no owner, two allowed users", {{"allowed_users", users({OTHER, NOTICES_OWNER})}}, std::nullopt},
        {"nobody", Json::object(), std::nullopt},
    };
    // The marker below goes to the group.
    int n = 0;
    for (const Case& c : cases) {
        Json telegram = c.telegram;
        telegram["group_chat_id"] = NOTICES_GROUP;
        start(telegram);
        const std::string text = "avis " + std::to_string(++n) + " : a < b & c";
        EXPECT_EQ(gateway().notify_owner("alpha", text), c.to.has_value()) << c.what;
        EXPECT_EQ(kept("alpha", text), 1u) << c.what;
        // A marker through the same outbox: anything the notice queued is sent before it.
        ASSERT_TRUE(gateway().deliver_background("alpha", Deliver::Group, "repère")) << c.what;
        const auto got = sent(c.to ? 2 : 1);
        ASSERT_EQ(got.size(), c.to ? 2u : 1u) << c.what;
        if (c.to) {
            EXPECT_EQ(got[0].json["chat_id"], *c.to) << c.what;
            EXPECT_EQ(got[0].json["text"], "avis " + std::to_string(n) + " : a &lt; b &amp; c") << c.what;
            EXPECT_EQ(got[0].json["parse_mode"], "HTML") << c.what;
            EXPECT_FALSE(got[0].json.contains("reply_parameters")) << c.what;
        }
        EXPECT_EQ(got.back().json["text"], "repère") << c.what;
    }
}

TEST_F(GatewayNotices, WithoutABotTheNoticeAndTheResultStayInTheConversation) {
    start({{"allowed_users", users({NOTICES_OWNER})}, {"owner_user_id", NOTICES_OWNER}, {"group_chat_id", NOTICES_GROUP}});
    EXPECT_FALSE(gateway().notify_owner("beta", "avis sans bot"));
    EXPECT_FALSE(gateway().deliver_background("beta", Deliver::Private, "résultat sans bot"));
    EXPECT_FALSE(gateway().deliver_owner("beta", "point sans bot"));
    EXPECT_FALSE(gateway().app_mirror_target("beta"));
    EXPECT_EQ(kept("beta", "avis sans bot"), 1u);
    EXPECT_EQ(kept("beta", "résultat sans bot"), 1u);
    EXPECT_TRUE(botapi->requests("sendMessage").empty());
}

TEST_F(GatewayNotices, ANoticeLongerThanOneMessageArrivesWholeInPieces) {
    start({{"allowed_users", users({NOTICES_OWNER})}});
    // Escaping makes each "<" four units and the emoji counts two: the cut must come after both.
    std::string text;
    while (common::text::utf16_units(text) < 9'000) text += "<é😀& ";
    ASSERT_TRUE(gateway().notify_owner("alpha", text));
    ASSERT_TRUE(gateway().deliver_background("alpha", Deliver::Private, "repère"));
    auto got = sent(1);
    while (got.empty() || got.back().json["text"] != "repère") {
        auto more = sent(1);
        ASSERT_FALSE(more.empty());
        got.insert(got.end(), more.begin(), more.end());
    }
    got.pop_back();
    ASSERT_GE(got.size(), 4u);
    std::string joined;
    for (const auto& r : got) {
        const std::string piece = r.json["text"];
        EXPECT_LE(common::text::utf16_units(piece), 4096u);
        EXPECT_TRUE(common::text::is_valid_utf8(piece));
        EXPECT_EQ(r.json["chat_id"], NOTICES_OWNER);
        joined += piece;
    }
    EXPECT_EQ(unescaped(joined), text);
}

TEST_F(GatewayNotices, BackgroundResultsPickTheirChatAndLeaveMasked) {
    struct Case {
        const char* what;
        Json telegram;
        Deliver deliver;
        std::optional<std::int64_t> to;
    };
    const Json two = users({OTHER, NOTICES_OWNER});
    const Case cases[] = {
        {"private goes to the first allowed user, not the owner",
         {{"allowed_users", two}, {"owner_user_id", NOTICES_OWNER}, {"group_chat_id", NOTICES_GROUP}}, Deliver::Private, OTHER},
        {"group with a group", {{"allowed_users", two}, {"group_chat_id", NOTICES_GROUP}}, Deliver::Group, NOTICES_GROUP},
        {"group without a group", {{"allowed_users", two}}, Deliver::Group, OTHER},
        {"nobody to send to", Json::object(), Deliver::Group, std::nullopt},
        {"none", {{"allowed_users", two}, {"group_chat_id", NOTICES_GROUP}}, Deliver::None, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        start(c.telegram);
        const std::string result = "**tâche " + std::to_string(++n) + "** jeton " + SECRET;
        EXPECT_EQ(gateway().deliver_background("alpha", c.deliver, result), c.to.has_value()) << c.what;
        EXPECT_EQ(kept("alpha", result), c.deliver == Deliver::None ? 0u : 1u) << c.what;
        if (!c.to) {
            EXPECT_EQ(botapi->requests("sendMessage").size(), seen) << c.what;
            continue;
        }
        const auto got = sent(1);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].json["chat_id"], *c.to) << c.what;
        EXPECT_EQ(got[0].json["text"], "<b>tâche " + std::to_string(n) + "</b> jeton «…masqué…»") << c.what;
    }
}

TEST_F(GatewayNotices, PointsAndAppCopiesGoOnlyToAnAllowedOwner) {
    start({{"allowed_users", users({NOTICES_OWNER})}});
    // A single allowed user is not the owner for points and copies.
    EXPECT_FALSE(gateway().deliver_owner("alpha", "point"));
    EXPECT_FALSE(gateway().app_mirror_target("alpha"));

    start({{"allowed_users", users({OTHER, NOTICES_OWNER})}, {"owner_user_id", NOTICES_OWNER}});
    ASSERT_TRUE(gateway().deliver_owner("alpha", "point **fort** " + SECRET));
    auto target = gateway().app_mirror_target("alpha");
    ASSERT_TRUE(target);
    events::Origin want;
    want.chat_id = NOTICES_OWNER;
    want.user_id = NOTICES_OWNER;
    want.app = true;
    want.owner = true;
    EXPECT_EQ(*target, want);
    gateway().app_mirror_send("alpha", target->chat_id, "bonjour <toi>");
    const auto got = sent(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].json["chat_id"], NOTICES_OWNER);
    EXPECT_EQ(got[0].json["text"], "point <b>fort</b> «…masqué…»");
    EXPECT_EQ(got[1].json["text"], "🖥 Depuis l'app : bonjour &lt;toi&gt;");
    EXPECT_EQ(kept("alpha", "point **fort** " + SECRET), 0u);

    ASSERT_TRUE(store::update(home_, "alpha", [](store::AgentConfig& c) { c.team = "equipe"; }));
    EXPECT_FALSE(gateway().app_mirror_target("alpha"));
}

} // namespace
