#include "link/tunnel.hpp"

#include <future>

#include <gtest/gtest.h>

#include "link_support.hpp"
#include "log_capture.hpp"

namespace {

using namespace app::link;
using namespace std::chrono_literals;
using link_test::Daemon;
using link_test::InfoRunner;
using link_test::LoopForwarder;

const machines::Machine KT{"kt", "KT", "kt-vps", std::nullopt, std::nullopt, std::nullopt, 1};

class TunnelsTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<Daemon> daemon;
    static void SetUpTestSuite() { daemon = Daemon::real(); }
    static void TearDownTestSuite() { daemon.reset(); }

    std::shared_ptr<InfoRunner> runner = std::make_shared<InfoRunner>();
    std::shared_ptr<LoopForwarder> forwarder = std::make_shared<LoopForwarder>();
    common::ManualClock clock;
    TunnelTiming timing{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s, .failure_memory = 5s};
    std::unique_ptr<Tunnels> tunnels;

    void SetUp() override {
        runner->info = [] { return daemon->info_json(); };
        tunnels = std::make_unique<Tunnels>(runner, forwarder, timing, clock);
    }
};

TEST_F(TunnelsTest, TwoCallersShareOneForwardAndTheLinkIsTheTunnels) {
    auto a = std::async(std::launch::async, [&] { return tunnels->link(KT); });
    auto b = std::async(std::launch::async, [&] { return tunnels->link(KT); });
    auto la = a.get(), lb = b.get();
    ASSERT_TRUE(la) << la.error();
    ASSERT_TRUE(lb) << lb.error();
    EXPECT_EQ(*la, *lb);
    EXPECT_EQ(forwarder->opened, 1);
    EXPECT_EQ(runner->runs, 1);
    EXPECT_EQ(la->host_port, daemon->port);
    EXPECT_NE(la->port, daemon->port);
    EXPECT_EQ(la->pid, 0u);
    EXPECT_EQ(la->version, "2.8.117");
    auto status = request(*la, "GET", "/status", std::nullopt, 5s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, 200);
}

TEST_F(TunnelsTest, ADaemonAnsweringLateIsWaitedFor) {
    forwarder->script = [](int) { return LoopForwarder::Script{.delay = 300ms}; };
    auto link = tunnels->link(KT);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(forwarder->opened, 1);
}

TEST_F(TunnelsTest, ASilentForwardGivesUpAtTheIdentityWait) {
    forwarder->script = [](int) { return LoopForwarder::Script{.delay = 1h}; };
    timing.identity_wait = 300ms;
    tunnels = std::make_unique<Tunnels>(runner, forwarder, timing, clock);
    auto link = tunnels->link(KT);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().text.starts_with("dudove du VPS injoignable par le tunnel : tunnel injoignable (")) << link.error();
    EXPECT_FALSE(forwarder->alive(0));
}

TEST_F(TunnelsTest, AWrongProofStopsAtOnceAndIsRememberedForFiveSeconds) {
    auto wrong = Daemon::stand_in("wrong-proof");
    runner->info = [&] { return wrong->info_json(); };
    test_support::LogCapture logs;
    auto first = tunnels->link(KT);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), LinkError::down("identité d'dudove non prouvée : jeton non envoyé"));
    EXPECT_FALSE(forwarder->alive(0));
    clock.advance_ms(4999);
    EXPECT_EQ(tunnels->link(KT).error(), first.error());
    EXPECT_EQ(runner->runs, 1);
    clock.advance_ms(1);
    runner->info = [] { return daemon->info_json(); };
    EXPECT_TRUE(tunnels->link(KT));
    EXPECT_EQ(runner->runs, 2);
    EXPECT_EQ(test_support::slurp(wrong->home / "stand-in.log").find("Authorization"), std::string::npos);
}

TEST_F(TunnelsTest, ALocalPortTakenIsTriedThreeTimes) {
    forwarder->script = [](int) { return LoopForwarder::Script{.dead = true, .err = "bind [127.0.0.1]:1: Address already in use"}; };
    test_support::LogCapture logs;
    auto link = tunnels->link(KT);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().text.starts_with("tunnel SSH vers kt-vps fermé aussitôt : port local ")) << link.error().text;
    EXPECT_TRUE(link.error().text.ends_with(" déjà pris"));
    EXPECT_EQ(forwarder->opened, 3);
    EXPECT_EQ(logs.count("port local pris sous ssh — nouvel essai sur un port neuf"), 2u);
}

TEST_F(TunnelsTest, AForwardEndingAtOnceTellsWhy) {
    forwarder->script = [](int) { return LoopForwarder::Script{.dead = true}; };
    EXPECT_EQ(tunnels->link(KT).error().text, "tunnel SSH vers kt-vps fermé aussitôt (port pris, hôte injoignable ou clé refusée)");
    forwarder->script = [](int) { return LoopForwarder::Script{.dead = true, .err = "Host key verification failed."}; };
    tunnels->close("kt");
    auto why = tunnels->link(KT);
    EXPECT_TRUE(why.error().text.starts_with("tunnel SSH vers kt-vps fermé aussitôt (clé d'hôte de kt-vps inconnue")) << why.error().text;
    EXPECT_EQ(forwarder->opened, 2);
}

TEST_F(TunnelsTest, ADeadTunnelIsReopenedAndAnOldSerialClosesNothing) {
    auto first = tunnels->link(KT);
    ASSERT_TRUE(first);
    forwarder->kill(0);
    test_support::LogCapture logs;
    auto second = tunnels->link(KT);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(logs.count("tunnel SSH coupé — sera rouvert"), 1u);
    EXPECT_NE(second->serial, first->serial);
    EXPECT_FALSE(tunnels->invalidate("kt", first->serial));
    EXPECT_EQ(*tunnels->ready("kt").link, *second);
    EXPECT_TRUE(tunnels->invalidate("kt", second->serial));
    EXPECT_FALSE(tunnels->ready("kt").link);
    EXPECT_FALSE(forwarder->alive(1));
}

TEST_F(TunnelsTest, ACloseDuringTheOpeningWinsAndCloseAllIsOneWay) {
    forwarder->script = [](int) { return LoopForwarder::Script{.delay = 1h}; };
    auto opening = std::async(std::launch::async, [&] { return tunnels->link(KT); });
    while (forwarder->opened == 0) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(tunnels->close("kt"));
    auto result = opening.get();
    EXPECT_EQ(result.error(), LinkError::down("tunnel fermé pendant son ouverture"));
    EXPECT_FALSE(forwarder->alive(0));

    forwarder->script = [](int) { return LoopForwarder::Script{}; };
    ASSERT_TRUE(tunnels->link(KT)); // the cancelled opening was not remembered
    tunnels->close_all();
    EXPECT_FALSE(forwarder->alive(1));
    EXPECT_EQ(tunnels->link(KT).error().text, "tunnels fermés (l'app quitte)");
    EXPECT_EQ(forwarder->opened, 2);
}

TEST(LocalPortTaken, OpenSshPhrases) {
    EXPECT_TRUE(local_port_taken("bind [127.0.0.1]:47555: Address already in use"));
    EXPECT_TRUE(local_port_taken("channel_setup_fwd_listener_tcpip: cannot listen to port: 47555"));
    EXPECT_TRUE(local_port_taken("Could not request local forwarding."));
    EXPECT_FALSE(local_port_taken("Permission denied (publickey)."));
}

TEST(SshForwarderArgs, TheForwardsOwnOptionsThenTheCommonOnes) {
    const auto args = SshForwarder::args(KT, 4000, 45000);
    ASSERT_EQ(args.size(), 9u + 10u + 4u);
    EXPECT_EQ(args[0], "-N");
    EXPECT_EQ(args[2], "ExitOnForwardFailure=yes");
    EXPECT_EQ(args[19], "-L");
    EXPECT_EQ(args[20], "127.0.0.1:4000:127.0.0.1:45000");
    EXPECT_EQ(args[21], "--");
    EXPECT_EQ(args[22], "kt-vps");
}

} // namespace

namespace {

TEST_F(TunnelsTest, TwoMachinesOpenInParallel) {
    forwarder->script = [](int) { return LoopForwarder::Script{.delay = 400ms}; };
    machines::Machine other = KT;
    other.id = "kt2";
    other.ssh_host = "kt-vps2";
    const auto t0 = std::chrono::steady_clock::now();
    auto a = std::async(std::launch::async, [&] { return tunnels->link(KT); });
    auto b = std::async(std::launch::async, [&] { return tunnels->link(other); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 750ms);
    EXPECT_EQ(forwarder->opened, 2);
}

} // namespace
