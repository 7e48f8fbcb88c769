// One skills sync run between two real daemons: this Mac's and a registered machine's.
#include <gtest/gtest.h>

#include "link/machines.hpp"
#include "link/remote.hpp"
#include "relay/proxy.hpp"
#include "relay/relay_state.hpp"
#include "relay/skills_sync.hpp"
#include "log_capture.hpp"
#include "stub_daemon.hpp"

namespace sync_run_test {

using namespace app::link;
using namespace app::relay;
using namespace std::chrono_literals;
using nlohmann::json;
using link_test::Daemon;

// The front matter is constant and names the skill "notes", matching the path it is stored under,
// so two versions differ only by their body.
std::string skill(std::string_view body) { return "---\nname: notes\ndescription: prendre des notes\n---\n" + std::string(body); }

class SyncRun : public ::testing::Test {
protected:
    // Shared by the whole suite, so skills written in one test are still on both daemons in the
    // next. The machines file and the bases live in a per-test directory and start fresh.
    static inline std::unique_ptr<Daemon> mac, kt;
    static void SetUpTestSuite() {
        mac = Daemon::real();
        kt = Daemon::real();
    }
    static void TearDownTestSuite() {
        mac.reset();
        kt.reset();
    }
    void SetUp() override {
        runner->info["kt"] = [] { return kt->info_json(); };
        // A reply that can't be parsed makes "vb" unreachable. It is scripted here for every test
        // but registered only by the one that needs it.
        runner->info["vb"] = [] { return std::string("not json"); };
        ASSERT_TRUE(machines::add(ctx.machines_path, "kt", "KT", std::nullopt, 1));
    }
    // Runs before the suite teardown, so the tunnels close while both daemons are still up.
    void TearDown() override { ctx.tunnels->close_all(); }

    // Points straight at the daemon's port, so the helpers below write and check content without
    // going through the tunnels under test.
    static LinkInfo link_of(const Daemon& d) { return LinkInfo{d.token, "2.8.117", 0, 0, d.port, d.port}; }
    // The owner's own write on that machine, as the app sends it: with its launch key.
    static void put(const Daemon& d, const std::string& name, const std::string& content) {
        // The address tells the two daemons apart; no machine name stands for this Mac.
        const auto machine = &d == kt.get() ? std::optional<std::string>("kt") : std::nullopt;
        auto r = proxy::owner_request(
            [&](std::string_view m, std::string_view p, const std::optional<json>& b) { return request(link_of(d), m, p, b, 5s); },
            machine, "PUT", "/skills/" + name, json{{"content", content}});
        ASSERT_TRUE(r) << r.error();
        ASSERT_LT(r->status, 300) << r->body.dump();
    }
    static std::string content(const Daemon& d, const std::string& name) {
        auto r = request(link_of(d), "GET", "/skills/" + name, std::nullopt, 5s);
        // A failed request, another status and a missing field all give an empty string, so a
        // comparison with real content fails instead of crashing.
        return r && r->status == 200 ? r->body.value("content", "") : "";
    }

    // Order matters from here on: ctx is initialised from dir, runner and the running mac daemon,
    // so it has to come after them.
    test_support::TempDir dir;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    RelayState relay;
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "agents-skills-sync.json", mac->home,
                    std::make_shared<Tunnels>(runner, std::make_shared<link_test::LoopForwarder>(),
                                              TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
                    std::make_shared<remote::Seen>(), {}};
};

TEST_F(SyncRun, TheMacsChangeGoesOutAndTheMachinesComesBackAsAProposal) {
    put(*mac, "notes", skill("v1"));
    auto first = skills_sync::sync_skills(relay, ctx, {});
    ASSERT_TRUE(first) << first.error();
    const auto& report = std::get<skills_sync::Report>(first->at("kt"));
    EXPECT_EQ(report.to_remote, std::vector<std::string>{"notes"}) << report.to_json().dump();
    EXPECT_EQ(content(*kt, "notes"), skill("v1"));
    // Read back from disk because the next sync takes its bases from this file. With v1 recorded,
    // the edit on kt below is seen as a change on that side alone.
    const auto bases = json::parse(test_support::slurp(ctx.sync_bases_path));
    EXPECT_EQ(bases["kt"]["notes"], skills_sync::fingerprint(skill("v1")));
    EXPECT_EQ(test_support::mode_of(ctx.sync_bases_path), 0600u);

    put(*kt, "notes", skill("v2 du VPS"));
    auto second = skills_sync::sync_skills(relay, ctx, {});
    ASSERT_TRUE(second) << second.error();
    const auto& proposed = std::get<skills_sync::Report>(second->at("kt"));
    ASSERT_EQ(proposed.incoming.size(), 1u) << proposed.to_json().dump();
    EXPECT_EQ(proposed.incoming[0].content, skill("v2 du VPS"));
    EXPECT_EQ(content(*mac, "notes"), skill("v1"));

    skills_sync::Decisions accept;
    // Accepting means returning the fingerprint of the proposed text, which ties the decision to
    // that exact version.
    accept.accept["notes"] = proposed.incoming[0].remote_sha;
    auto third = skills_sync::sync_skills(relay, ctx, {{"kt", accept}});
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(std::get<skills_sync::Report>(third->at("kt")).to_local, std::vector<std::string>{"notes"});
    EXPECT_EQ(content(*mac, "notes"), skill("v2 du VPS"));
}

TEST_F(SyncRun, AnUnreachableMachineIsItsOwnResultAndKeepsItsBases) {
    ASSERT_TRUE(machines::add(ctx.machines_path, "vb", "VB", std::nullopt, 2));
    // Seeded so that a loss would show: kt syncs normally in the same run, and the entry for vb
    // has to come through unchanged.
    test_support::spit(ctx.sync_bases_path, R"({"vb": {"x": "abc"}})");
    auto run = skills_sync::sync_skills(relay, ctx, {});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<skills_sync::Report>(run->at("kt")));
    EXPECT_TRUE(std::holds_alternative<app::link::LinkError>(run->at("vb")));
    EXPECT_EQ(json::parse(test_support::slurp(ctx.sync_bases_path))["vb"], (json{{"x", "abc"}}));
}

TEST_F(SyncRun, WithoutThisMacsDaemonNothingIsReadOrWritten) {
    // The copy keeps the same bases path and shares the tunnels; only the home differs. The
    // missing local daemon fails the whole run, whereas an unreachable machine is just one entry
    // in the results.
    remote::Ctx elsewhere = ctx;
    elsewhere.home = dir.path() / "no-daemon";
    auto run = skills_sync::sync_skills(relay, elsewhere, {});
    EXPECT_FALSE(run);
    EXPECT_FALSE(std::filesystem::exists(ctx.sync_bases_path));
}

} // namespace sync_run_test
