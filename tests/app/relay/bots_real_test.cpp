// Bot moves and the pasted-token check between two real daemons on the Bot API stand-in: this
// Mac's and a registered machine's.
#include <gtest/gtest.h>

#include "botapi.hpp"
#include "relay/bots.hpp"
#include "link/machines.hpp"
#include "relay/proxy.hpp"
#include "relay/reconcile.hpp"
#include "relay/relay_state.hpp"
#include "link/remote.hpp"
#include "relay/timing.hpp"
#include "stub_daemon.hpp"

namespace bots_real_test {

using namespace app::link;
using namespace app::relay;
using namespace std::chrono_literals;
using nlohmann::json;
using link_test::Daemon;

const std::string BOT = "123:" + std::string(35, 'A');
const std::string OTHER = "456:" + std::string(35, 'B');

class RealBots : public ::testing::Test {
protected:
    static inline std::unique_ptr<fakes::FakeBotApi> botapi;
    static inline std::unique_ptr<Daemon> mac, kt;
    static void SetUpTestSuite() {
        auto started = fakes::FakeBotApi::start();
        ASSERT_TRUE(started) << started.error();
        botapi = std::move(*started);
        for (auto [token, id] : {std::pair{BOT, 123}, std::pair{OTHER, 456}})
            botapi->add_bot(token, {.id = id, .username = "bot" + std::to_string(id)});
        const std::map<std::string, std::string> env{{"KESTRUNE_TELEGRAM_API", botapi->base_url()}};
        mac = Daemon::real(env);
        kt = Daemon::real(env);
        for (auto [d, agent] : {std::pair{mac.get(), "a1"}, std::pair{kt.get(), "b1"}, std::pair{kt.get(), "b2"}})
            ASSERT_LT(call(*d, "POST", "/agents", json{{"name", agent}}).status, 300);
    }
    static void TearDownTestSuite() {
        mac.reset();
        kt.reset();
        botapi.reset();
    }
    void SetUp() override {
        runner->info["kt"] = [] { return kt->info_json(); };
        ASSERT_TRUE(machines::add(ctx.machines_path, "kt", "KT", std::nullopt, 1));
        ASSERT_EQ(owner(*mac, "local", "PUT", "/agents/a1/telegram", json{{"token", BOT}}).status, 200);
    }
    void TearDown() override {
        ctx.tunnels->close_all();
        // The paste checks' threads run in the handle's background: joined before the next test.
        ctx.background->close();
    }

    static ApiReply call(const Daemon& d, const std::string& method, const std::string& path,
                         const std::optional<json>& body = std::nullopt) {
        auto r = request(LinkInfo{d.token, "2.8.117", 0, 0, d.port, d.port}, method, path, body, 10s);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : ApiReply{};
    }
    // The owner's request to machine `machine` as the app sends it: with that machine's launch key.
    static ApiReply owner(const Daemon& d, const std::string& machine, const std::string& method, const std::string& path,
                          const std::optional<json>& body = std::nullopt) {
        const LinkInfo link{d.token, "2.8.117", 0, 0, d.port, d.port};
        auto r = proxy::owner_request(
            [&](std::string_view m, std::string_view p, const std::optional<json>& b) { return request(link, m, p, b, 10s); }, machine,
            method, path, body);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : ApiReply{};
    }
    static std::vector<std::string> agents_with(const Daemon& d, std::int64_t bot) {
        std::vector<std::string> out;
        for (const auto& entry : call(d, "GET", "/telegram").body.value("bots", json::array()))
            if (bots::entry_identity(entry) == bot) out.push_back(entry.value("agent", ""));
        return out;
    }

    test_support::TempDir dir;
    RelayState relay;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "sync.json", mac->home,
                    std::make_shared<Tunnels>(runner, std::make_shared<link_test::LoopForwarder>(),
                                              TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
                    std::make_shared<remote::Seen>(), {}};
};

TEST_F(RealBots, APastedBotServingAnotherAgentIsRefusedWithoutCallingTheDaemon) {
    auto refused = proxy::webview_request(ctx, "kt", "PUT", "/agents/b2/telegram", json{{"token", BOT}}, 10s);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body["code"], "bot_elsewhere");
    // The username shows once the daemon has read it from the Bot API.
    const std::string error = refused->body["error"];
    EXPECT_TRUE(error.ends_with("sert déjà l'agent a1 sur " + app::link::remote::machine_label("local") + " : utilise « Déplacer » pour le changer d'agent ou de machine "
                                "(un bot n'est lu qu'à un seul endroit)"))
        << error;
    EXPECT_TRUE(agents_with(*kt, 123).empty());
    auto own = proxy::webview_request(ctx, std::nullopt, "PUT", "/agents/a1/telegram", json{{"token", BOT}}, 10s);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200) << own->body.dump();
}

TEST_F(RealBots, ABotMovesToAnotherMachineAndBack) {
    // Each daemon hands its bot over and takes one only from the app, with that machine's key.
    EXPECT_EQ(call(*mac, "POST", "/agents/a1/telegram/handoff", json{{"to", "kt/b1"}}).status, 403);
    EXPECT_EQ(call(*kt, "PUT", "/agents/b1/telegram", json{{"token", BOT}}).status, 403);
    EXPECT_EQ(agents_with(*mac, 123), std::vector<std::string>{"a1"});
    auto moved = bots::move_bot(relay.moves, ctx, std::nullopt, "a1", "kt", "b1");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["moved"], true);
    EXPECT_EQ((*moved)["confirmed"], true) << moved->dump();
    EXPECT_EQ(agents_with(*kt, 123), std::vector<std::string>{"b1"});
    EXPECT_TRUE(agents_with(*mac, 123).empty());
    EXPECT_TRUE(relay.moves.held.list().empty());
    auto back = bots::move_bot(relay.moves, ctx, "kt", "b1", "local", "a1");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(agents_with(*mac, 123), std::vector<std::string>{"a1"});
    auto report = reconcile::reconcile(relay, ctx);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->duplicates.empty()) << report->to_json().dump();
    EXPECT_TRUE(report->unreachable.empty());
}

TEST_F(RealBots, ARefusedPutLeavesTheBotOnItsAgent) {
    link_test::StubDaemon vb;
    vb.route([](const auto& r) {
        if (r.target == "/chief/owner-key") return std::pair{200, std::string(R"({"set":true})")};
        return std::pair{500, std::string(R"({"error":"disque plein"})")};
    });
    runner->info["vb"] = [&] { return vb.info_json(); };
    ASSERT_TRUE(machines::add(ctx.machines_path, "vb", "VB", std::nullopt, 2));
    auto moved = bots::move_bot(relay.moves, ctx, std::nullopt, "a1", "vb", "b9");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, "bot non posé (500 : disque plein) — remis sur l'agent d'origine");
    EXPECT_EQ(agents_with(*mac, 123), std::vector<std::string>{"a1"});
    EXPECT_TRUE(relay.moves.held.list().empty());
}

TEST_F(RealBots, AHandOffLeftAloneIsCancelledOnceItIsOldEnough) {
    ASSERT_EQ(owner(*mac, "local", "POST", "/agents/a1/telegram/handoff", json{{"to", "kt/b1"}}).status, 200);
    EXPECT_TRUE(agents_with(*mac, 123).empty());
    auto early = reconcile::reconcile(relay, ctx);
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(early->settling, 1u) << early->to_json().dump();
    EXPECT_TRUE(early->cancelled.empty());
    timing::advance(121s);
    auto late = reconcile::reconcile(relay, ctx);
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(late->cancelled, std::vector<std::string>{"local/a1"}) << late->to_json().dump();
    EXPECT_EQ(agents_with(*mac, 123), std::vector<std::string>{"a1"});
}

} // namespace bots_real_test
