// The Chief's mail between two real daemons: a "send" posted by the Chief on this Mac reaches an
// agent of a registered machine as a message from "Chef", its wait is kept in a private state
// file, and the agent's answer comes back into the Chief's inbox at a later tick.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "chief_support.hpp"
#include "eventually.hpp"
#include "chief/chief_watch.hpp"
#include "link/machines.hpp"
#include "link/remote.hpp"
#include "relay/proxy.hpp"
#include "stub_daemon.hpp"

namespace chief_e2e_c_test {

using namespace app::link;
using namespace app::chief;
using namespace std::chrono_literals;
using chief_watch::Json;
using link_test::Daemon;

class ChiefMail : public ::testing::Test {
protected:
    static inline std::unique_ptr<Daemon> mac, m2;
    static void SetUpTestSuite() {
        mac = Daemon::real();
        m2 = Daemon::real();
    }
    static void TearDownTestSuite() {
        mac.reset();
        m2.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(mac && mac->port && m2 && m2->port) << "no daemon";
        // The owner key the tick presents is kept under the user's data root.
        ::setenv("HOME", (dir.path() / "user").c_str(), 1);
        runner->info["m2"] = [] { return m2->info_json(); };
        ASSERT_TRUE(machines::add(ctx.machines_path, "m2", "M2", std::nullopt, 1));
    }
    void TearDown() override { ctx.tunnels->close_all(); }

    static ApiReply call(const Daemon& d, const std::string& method, const std::string& path,
                         const std::optional<Json>& body = std::nullopt) {
        auto r = request(LinkInfo{d.token, "2.8.117", 0, 0, d.port, d.port}, method, path, body, 10s);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : ApiReply{};
    }
    static std::string made(const Daemon& d, const std::string& name) {
        auto r = call(d, "POST", "/agents", Json{{"name", name}});
        EXPECT_LT(r.status, 300) << r.body.dump();
        return r.body.value("id", "");
    }

    test_support::TempDir dir;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    remote::Ctx ctx = link_test::loop_ctx(dir.path(), "sync.json", mac->home, runner);
    chief_test::FakeSessions sessions;
};

TEST_F(ChiefMail, ASendReachesTheOtherMachineAndItsAnswerComesBackToTheChief) {
    const std::string chef = made(*mac, "Chef");
    // As the app of the test asks it: with its launch key for this Mac.
    auto setup = app::relay::proxy::owner_request([&](std::string_view m, std::string_view p, const std::optional<Json>& b) {
        return request(LinkInfo{mac->token, "2.8.117", 0, 0, mac->port, mac->port}, m, p, b, 10s);
    }, std::string("local"), "POST", "/chief/setup", Json{{"agent", chef}});
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_EQ(setup->status, 200) << setup->body.dump();
    const std::string bob = made(*m2, "bob");
    ASSERT_FALSE(bob.empty());
    // bob's claude plays a conversation: "reçu : <prompt>" at each turn.
    test_support::spit(m2->home / "agents" / bob / "workspace" / "fake-claude-scenario", "serve\n");
    auto posted = call(*mac, "POST", "/chief/outbox",
                       Json{{"agent", chef}, {"kind", "send"}, {"to", "BOB "}, {"machine", "m2"}, {"text", "Tu es là ?"}});
    ASSERT_EQ(posted.status, 200) << posted.body.dump();

    const auto file = dir.path() / "chief-pending-replies.json";
    chief_watch::CtxLink link(ctx);
    ASSERT_EQ(link.mail_state_path(), file);
    auto ticked = chief_watch::tick_with(link, sessions);
    ASSERT_TRUE(ticked) << ticked.error();

    // The daemon queues the message for the agent's runner, which writes it to the conversation.
    Json last;
    ASSERT_TRUE(test_support::eventually([&] {
        last = call(*m2, "GET", "/agents/" + bob + "/messages?limit=1").body;
        return last.size() == 1u;
    }));
    EXPECT_EQ(last[0]["origin"]["kind"], "agent") << last.dump();
    EXPECT_EQ(last[0]["origin"]["name"], "Chef") << last.dump();
    EXPECT_EQ(call(*mac, "GET", "/chief/outbox").body, Json::array());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json saved = Json::parse(test_support::slurp(file));
    ASSERT_EQ(saved["pending"].size(), 1u) << saved.dump();
    EXPECT_EQ(saved["pending"][0]["dest"], bob);
    EXPECT_EQ(saved["pending"][0]["machine"], "m2");
    EXPECT_EQ(saved["waiting_told"], Json::array());

    // Once the answer is written the agent goes idle.
    ASSERT_TRUE(test_support::eventually([&] {
        for (const Json& a : call(*m2, "GET", "/agents").body)
            if (a.value("id", "") == bob) return a.value("state", "") == "idle";
        return false;
    }));
    ASSERT_TRUE(test_support::eventually([&] {
        for (const Json& m : call(*m2, "GET", "/agents/" + bob + "/messages?limit=5").body)
            if (m.value("role", "") == "agent" && !m.value("notice", false)) return true;
        return false;
    }));
    std::this_thread::sleep_for(5ms); // the next tick's clock is past the delivery's
    ticked = chief_watch::tick_with(link, sessions);
    ASSERT_TRUE(ticked) << ticked.error();
    const Json inbox = call(*mac, "GET", "/chief/inbox").body;
    bool answered = false;
    for (const Json& m : inbox)
        answered = answered || (m.value("from", "") == bob && m.value("machine", "") == "m2" &&
                                m.value("text", "").starts_with("réponse de " + bob + " à ton message : "));
    EXPECT_TRUE(answered) << inbox.dump();
    EXPECT_TRUE(link.mail_state().pending.empty());
    EXPECT_EQ(Json::parse(test_support::slurp(file))["pending"], Json::array());
}

} // namespace chief_e2e_c_test
