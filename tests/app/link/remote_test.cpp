#include "link/remote.hpp"

#include <gtest/gtest.h>

#include "link_support.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::link;
using namespace std::chrono_literals;
using link_test::Daemon;
using link_test::InfoRunner;
using link_test::LoopForwarder;

class Handle : public ::testing::Test {
protected:
    static inline std::unique_ptr<Daemon> daemon;
    static void SetUpTestSuite() { daemon = Daemon::real(); }
    static void TearDownTestSuite() { daemon.reset(); }

    test_support::TempDir dir;
    std::shared_ptr<InfoRunner> runner = std::make_shared<InfoRunner>();
    std::shared_ptr<LoopForwarder> forwarder = std::make_shared<LoopForwarder>();
    std::atomic<int> scheduled{0};
    remote::Ctx ctx;
    std::function<std::expected<ssh::Output, common::Error>()> answer;

    void SetUp() override {
        runner->info = [] { return daemon->info_json(); };
        ctx = remote::Ctx{dir.path() / "agents-machines.json", dir.path() / "agents-skills-sync.json", daemon->home,
                          std::make_shared<Tunnels>(runner, forwarder,
                                                    TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
                          std::make_shared<remote::Seen>(), [this](std::chrono::milliseconds) { ++scheduled; }};
        ASSERT_TRUE(machines::add(ctx.machines_path, "kt-vps", "KT", std::nullopt, 1));
    }
};

TEST(MachineIds, LocalIsThisMac) {
    EXPECT_EQ(remote::machine_id(std::nullopt), "local");
    EXPECT_EQ(remote::machine_id(""), "local");
    EXPECT_EQ(remote::machine_id("local"), "local");
    EXPECT_EQ(remote::machine_id(" local"), " local");
    using common::platform::Platform;
    // This machine is a Mac only on a Mac; a machine of the list is named by its id everywhere.
    EXPECT_EQ(remote::machine_label("local", Platform::MacOs), "Ce Mac");
    EXPECT_EQ(remote::machine_label("local", Platform::Linux), "Cette machine");
    EXPECT_EQ(remote::machine_label("kt", Platform::MacOs), "kt");
    EXPECT_EQ(remote::machine_label("kt", Platform::Linux), "kt");
}

TEST_F(Handle, RemoteStatusIsOnlineAndTheVersionIsRecorded) {
    test_support::LogCapture logs;
    const auto st = ctx.status("kt-vps");
    EXPECT_EQ(st.state, "online") << st.error.value_or("");
    EXPECT_TRUE(st.reachable);
    EXPECT_EQ(st.installed, true);
    EXPECT_EQ(st.version, "2.8.117");
    EXPECT_FALSE(st.update_available);
    EXPECT_EQ(machines::get(ctx.machines_path, "kt-vps")->dudove_version, "2.8.117");
    EXPECT_EQ(test_support::mode_of(ctx.machines_path), 0600u);
    EXPECT_EQ(logs.count("première liaison avec cette machine depuis le lancement"), 1u);
    ctx.status("kt-vps");
    EXPECT_EQ(logs.count("première liaison avec cette machine depuis le lancement"), 1u);
    EXPECT_EQ(scheduled, 1);
    EXPECT_EQ(runner->runs, 1); // a new peer takes the open tunnel
}

TEST_F(Handle, KeysComeInTheirOrderWithNulls) {
    const auto j = ctx.status("nope").to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "reachable", "version", "agents", "pending", "error", "installed", "state",
                                              "reason", "update_available", "claude_version", "claude_ok"}));
    EXPECT_EQ(j["state"], "dudove_down");
    EXPECT_EQ(j["error"], "machine nope introuvable");
    EXPECT_TRUE(j["installed"].is_null());
    EXPECT_EQ(runner->runs, 0);
}

TEST_F(Handle, ThisMacIsReadFromItsFileAndNeverRecorded) {
    test_support::LogCapture logs;
    const auto st = ctx.status("");
    EXPECT_EQ(st.id, "");
    EXPECT_EQ(st.state, "online") << st.error.value_or("");
    EXPECT_EQ(logs.count("version vue non enregistrée"), 1u);
    EXPECT_EQ(machines::get(ctx.machines_path, "kt-vps")->dudove_version, std::nullopt);
    EXPECT_EQ(runner->runs, 0);
}

TEST_F(Handle, A401IsAReplyAndTheNextCallBuildsANewLink) {
    auto refused = Daemon::stand_in("401");
    runner->info = [&] { return refused->info_json(); };
    auto peer = ctx.peer("kt-vps");
    ASSERT_TRUE(peer);
    auto reply = (*peer)->call("GET", "/status", std::nullopt, 5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(runner->runs, 1);
    EXPECT_FALSE(ctx.tunnels->ready("kt-vps").link);
    (*peer)->call("GET", "/status", std::nullopt, 5s);
    EXPECT_EQ(runner->runs, 2);
    EXPECT_EQ(forwarder->opened, 2);
    const auto st = ctx.status("kt-vps");
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.error, "dudove répond 401 à /status");
    EXPECT_EQ(st.reason, st.error);
    EXPECT_EQ(st.installed, true);
    EXPECT_EQ((*peer)->call("get", "/status", std::nullopt, 5s).error(), common::Error::invalid("méthode refusée : get"));
}

TEST_F(Handle, RemoteFailuresBecomeStates) {
    struct Case {
        int code;
        std::string state;
        std::optional<bool> installed;
        std::optional<std::string> reason;
    } cases[] = {
        {42, "not_installed", false, std::nullopt},
        {255, "ssh_unreachable", std::nullopt, std::nullopt},
        {43, "error", std::nullopt, "sudo sans mot de passe indisponible"},
        {1, "error", std::nullopt, "lecture d'dudove.json impossible"},
    };
    for (const Case& c : cases) {
        auto failing = std::make_shared<link_test::InfoRunner>();
        failing->info = [] { return std::string(); };
        struct Coded final : ssh::Runner {
            int code;
            std::expected<ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>&,
                                                        std::chrono::milliseconds) override {
                return ssh::Output{"", "", code};
            }
        };
        auto coded = std::make_shared<Coded>();
        coded->code = c.code;
        ctx.tunnels = std::make_shared<Tunnels>(coded, forwarder);
        const auto st = ctx.status("kt-vps");
        EXPECT_EQ(st.state, c.state) << c.code;
        EXPECT_EQ(st.installed, c.installed) << c.code;
        EXPECT_EQ(st.reason, c.reason) << c.code;
        EXPECT_FALSE(st.reachable);
    }
}

TEST_F(Handle, ADeadDaemonHereIsDown) {
    auto gone = Daemon::real();
    ctx.home = gone->home;
    const pid_t pid = gone->child.pid();
    gone->child.kill(SIGKILL);
    gone->child.wait();
    const auto st = ctx.status("local");
    EXPECT_EQ(st.state, "dudove_down");
    EXPECT_EQ(st.error, fmt::format("dudove arrêté (pid {})", pid));
}

} // namespace
