// Removing a machine: refused while a bot hand-off involves it, then everything of it let go.
#include "install/machine_removal.hpp"

#include <gtest/gtest.h>

#include "relay/bots.hpp"
#include "link/machines.hpp"
#include "control/plan_installer.hpp"
#include "install/install_state.hpp"
#include "install/plans.hpp"
#include "relay/relay_state.hpp"
#include "link_support.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace machine_removal_tests {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::control;
using namespace app::install;
using namespace app::relay;
namespace cr = app::control::control_requests;

// A runner whose remote information read always fails: remote daemons cannot be asked.
class Unreachable final : public ssh::Runner {
public:
    // The read itself succeeds and hands back an Output, so callers must see the failure in its
    // exit code: 255 is what ssh returns when it could not connect.
    std::expected<ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        return ssh::Output{"", "ssh: connect to host x port 22: Connection refused", 255};
    }
};

// By default no daemon answers here: the home of the context names a folder without one, and its
// tunnels run on the runner above. A test that needs this Mac's daemon calls local_view first.
class Removal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machines::add(ctx.machines_path, "vps1", "Un", std::nullopt, 1));
        ASSERT_TRUE(machines::add(ctx.machines_path, "vps2", "Deux", std::nullopt, 2));
    }
    // This Mac's daemon, answering its Telegram view with these hand-offs.
    void local_view(const std::string& handoffs) {
        // The hand-offs are spliced in as raw JSON, so the argument must be a complete array, "[]"
        // for none. A second call replaces the daemon of the first, and the context's home must
        // then be moved to the new one.
        local = link_test::Daemon::start(FAKE_DUDOVE_BIN, {"--home", "{home}", "--mode", "ok", "--telegram",
                                                           R"({"bots":[],"handoffs":)" + handoffs + "}"});
        ctx.home = local->home;
    }
    std::expected<bool, common::Error> remove(const std::string& id) {
        // Whatever the removal announces is gathered in order, so a test can check which requests
        // were told and which were left alone.
        return plan_installer::remove_machine(relay, install, ctx, book, [this](const nlohmann::json& r) { emitted.push_back(r); }, id);
    }
    // Files a pending request the way the book keeps one: its list entry, its action and its
    // deadline, the last two keyed by the id, and the three written under one lock. The deadline
    // lies 900 s ahead, so a request found expired in a test was expired by the removal and not by
    // time.
    void file(const std::string& id, const std::string& machine) {
        auto now = std::chrono::steady_clock::now();
        auto locked = book.locked(now);
        cr::OwnerRequest r;
        r.id = id;
        r.tool = "agents_machine_remove";
        r.machine = machine;
        r.session = "s";
        r.summary = "retirer";
        locked->list.push_back(r);
        locked->actions.emplace(id, cr::RemoveMachine{cr::Target{machine, machine, std::nullopt, machine}});
        locked->deadlines.emplace(id, now + std::chrono::seconds(900));
    }

    test_support::TempDir dir;
    RelayState relay;
    InstallState install;
    // Built from the path of the temporary folder, so it must stay declared after it: members are
    // initialised in declaration order.
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "sync.json", dir.path() / "no-daemon",
                    std::make_shared<Tunnels>(std::make_shared<Unreachable>(), std::make_shared<link_test::LoopForwarder>()),
                    std::make_shared<remote::Seen>(), {}};
    cr::Requests book;
    std::vector<nlohmann::json> emitted;
    std::unique_ptr<link_test::Daemon> local;
};

TEST_F(Removal, ThisMacNeverGoes) {
    for (const std::string id : {"", "local"}) EXPECT_EQ(remove(id).error(), common::Error::invalid(app::link::remote::machine_label("local") + " ne se retire pas"));
    EXPECT_EQ(machines::load(ctx.machines_path)->size(), 2u);
}

TEST_F(Removal, HandOffsInvolvingTheMachineRefuse) {
    // The second hand-off names no target. It could be headed for any machine, so it blocks the
    // removal of vps1 too, with a text that says the target is unknown.
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"agent":"a1","to":"vps1/a2"}])",
         "un bot est en cours de déplacement vers vps1 (depuis " + app::link::remote::machine_label("local") + ") : termine-le avant de retirer cette machine"},
        {R"([{"agent":"a1"}])",
         "un bot est en cours de déplacement depuis " + app::link::remote::machine_label("local") + " vers une cible inconnue (peut-être vps1) : termine-le avant de retirer "
         "cette machine"},
    };
    for (const auto& [handoffs, reason] : cases) {
        local_view(handoffs);
        test_support::LogCapture logs;
        EXPECT_EQ(remove("vps1").error(), common::Error::conflict(reason)) << handoffs;
        EXPECT_EQ(logs.count("retrait de machine refusé : remise de bot en cours"), 1u);
        // A refusal must come before the registry is touched.
        EXPECT_TRUE(machines::get(ctx.machines_path, "vps1"));
    }
    // A hand-off between this Mac and vps2 does not concern vps1. The removal goes through
    // although vps1's own daemon cannot be read: an unreadable view is no reason to refuse.
    local_view(R"([{"agent":"a1","to":"vps2/a2"}])");
    EXPECT_EQ(remove("vps1"), true);
}

TEST_F(Removal, AHeldTokenRefusesEvenWithEveryDaemonSilent) {
    // The token is kept under vps2 and a9, and vps1 appears just as the other end of the move.
    // That is enough to block vps1. No daemon was started, so the refusal can come from the app's
    // own relay state alone.
    relay.moves.held.keep("vps2", "a9", "123:secret", std::pair<std::string, std::string>{"vps1", "a1"});
    auto refused = remove("vps1");
    EXPECT_EQ(refused.error(), common::Error::conflict("l'app garde encore 1 jeton(s) de bot lié(s) à vps1 (déplacement non terminé) : attends la fin de la "
                               "vérification automatique avant de retirer cette machine"));
}

TEST_F(Removal, AnUnknownIdAsksTheDaemonsAndFailsAtTheRegistry) {
    test_support::LogCapture logs;
    EXPECT_EQ(remove("vps9").error(), common::Error::not_found("machine vps9 introuvable"));
    // Three views fail to read: this Mac's and those of the two registered machines, vps1 and
    // vps2.
    EXPECT_EQ(logs.count("retrait : vue Telegram illisible — remises de cette machine non vérifiées"), 3u);
}

TEST_F(Removal, ARemovalLetsGoOfPlansAndExpiresItsRequests) {
    local_view("[]");
    // The plan is shown before the removal, so the failed take further down proves that the
    // removal dropped it.
    install.book.show("vps1", app::install::Plan{"plan-vps1", {}, "", "", std::nullopt});
    file("r1", "vps1");
    file("r2", "vps2");
    {
        std::lock_guard lock(ctx.seen->mu);
        ctx.seen->ids.insert("vps1");
    }
    ASSERT_EQ(remove("vps1"), true);
    EXPECT_FALSE(machines::get(ctx.machines_path, "vps1"));
    EXPECT_EQ(install.book.take("vps1", "plan-vps1").error().text,
              "ce plan n'a pas été montré (ou a déjà servi) : relance la vérification");
    EXPECT_FALSE(ctx.seen->ids.contains("vps1"));
    // r2 targets vps2 and must stay pending, so a single event is expected, the one for r1.
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0]["id"], "r1");
    EXPECT_EQ(emitted[0]["state"], "expired");
    EXPECT_EQ(emitted[0]["reason"], "machine retirée");
    EXPECT_EQ(remove("vps1").error(), common::Error::not_found("machine vps1 introuvable"));
}

// Every hand-off the machine's own daemon lists blocks, its agent shown as visible ASCII, cut to 64.
TEST(RemovalOfAMachine, ItsOwnHandOffsBlock) {
    using namespace std::chrono_literals;
    test_support::TempDir dir;
    // Twenty-five times "ab c" makes 100 characters, 75 once the spaces are gone, so both the
    // filter and the cut at 64 are put to work.
    std::string agent;
    for (int i = 0; i < 25; ++i) agent += "ab c";
    auto own = link_test::Daemon::start(FAKE_DUDOVE_BIN, {"--home", "{home}", "--mode", "ok", "--telegram",
                                                          nlohmann::json{{"handoffs", {{{"agent", agent}}}}}.dump()});
    auto info = std::make_shared<link_test::InfoRunner>();
    info->info = [&] { return own->info_json(); };
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "sync.json", dir.path() / "no-daemon",
                    std::make_shared<Tunnels>(info, std::make_shared<link_test::LoopForwarder>(),
                                              TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
                    std::make_shared<remote::Seen>(), {}};
    ASSERT_TRUE(machines::add(ctx.machines_path, "vps1", "Un", std::nullopt, 1));
    cr::Requests book;
    RelayState relay;
    InstallState install;
    std::string shown;
    // Spaces are dropped before the cut is counted: the expected name is "abc" 21 times and one
    // more "a", 64 characters in all.
    for (char c : agent)
        if (c != ' ' && shown.size() < 64) shown += c;
    EXPECT_EQ(plan_installer::remove_machine(relay, install, ctx, book, [](const nlohmann::json&) {}, "vps1").error(),
              common::Error::conflict("un bot de vps1 (agent " + shown + ") est en cours de déplacement : termine-le avant de retirer cette machine"));
    ctx.tunnels->close_all();
}

} // namespace machine_removal_tests
