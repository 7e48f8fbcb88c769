// A lead's decision on its members' waiting permission requests, through the route table: who may
// ask, what stays for the owner, and that a unit of the day's accepts is never lost.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "common/clock.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fixed_clock.hpp"
#include "policy/approvals.hpp"
#include "runner/ctx.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team_daemon_fixture.hpp"
#include "team/journal.hpp"
#include "telegram/profile.hpp"
#include "gateway/gateway.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t DECIDE_NOW = 1'700'000'000'000;

class ApiTeamDecide : public test_support::TeamDaemonFixture {
protected:
    void SetUp() override {
        TeamDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        clock.set_ms(DECIDE_NOW);
        std::ofstream(prefs::settings_path(home_)) << R"({"owner_tz": "UTC"})";
        make("Lumo", true, std::nullopt);
        make("Mira", false, "lumo");
        make("Zed", false, std::nullopt);
        start();
    }
    void ask(const std::string& id, const std::string& agent, const std::string& command) {
        ctx->approvals->add({id, agent, "r-" + id, "Bash", command, DECIDE_NOW, command, command});
    }
    bool waiting(const std::string& id) const { return ctx->approvals->find(id).has_value(); }
    api::Reply decide(const std::string& id, const Json& body, const std::string& lead = "lumo") {
        return api::guarded(*daemon, api::Req{"POST", "/teams/" + lead + "/pending/" + id, common::json::compact(body)});
    }
    std::string accepts() const {
        return common::file::read(team::dir(home_, "lumo") / "lead-accepts.json").value_or("(absent)");
    }
};

TEST_F(ApiTeamDecide, TheRouteChecksItsCallerAndBody) {
    ask("p1", "mira", "git status");
    struct Case {
        std::string lead;
        Json body;
        int status;
        std::string error;
    };
    for (const Case& c : {
             Case{"mira", Json{{"accept", true}}, 403, "réservé aux sous-chefs"},
             Case{"ghost", Json{{"accept", true}}, 403, "réservé aux sous-chefs"},
             Case{"lumo", Json::object(), 422, "accept : vrai ou faux"},
             Case{"lumo", Json{{"accept", "oui"}}, 422, "accept : vrai ou faux"},
             Case{"lumo", Json{{"accept", true}, {"always", 1}}, 422, "always : vrai ou faux"},
         }) {
        SCOPED_TRACE(c.lead + " " + c.body.dump());
        auto r = decide("p1", c.body, c.lead);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(error_of(r), c.error);
    }
    auto unknown = decide("p-none", Json{{"accept", false}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error_of(unknown), "demande inconnue ou déjà tranchée");
    EXPECT_TRUE(waiting("p1"));
}

TEST_F(ApiTeamDecide, AnOutsiderWhoseIdIsAMembersNameIsNoMember) {
    ASSERT_TRUE(store::update(home_, "mira", [](store::AgentConfig& c) { c.name = "zed"; }));
    ask("p-zed", "zed", "git status");
    for (const bool accept : {true, false}) {
        auto r = decide("p-zed", Json{{"accept", accept}});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(error_of(r), "« zed » n'est pas dans ton équipe");
    }
    EXPECT_TRUE(waiting("p-zed"));
    EXPECT_EQ(accepts(), "(absent)");
}

TEST_F(ApiTeamDecide, AnAcceptTheOwnerMustGiveStaysWaitingAndCostsNothing) {
    ask("p-rm", "mira", "rm -rf build");
    auto r = decide("p-rm", Json{{"accept", true}});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(error_of(r).starts_with("décision réservée au propriétaire : suppression. La demande reste en attente "
                                        "pour lui (Telegram ou l'app) ; tu peux seulement la refuser."))
        << error_of(r);
    EXPECT_TRUE(waiting("p-rm"));
    EXPECT_EQ(accepts(), "(absent)");
}

// Mira's runner has no `claude` that asked: the answer cannot be delivered.
TEST_F(ApiTeamDecide, TheUnitComesBackWhenTheAnswerCannotBeDelivered) {
    ask("p-git", "mira", "git status");
    auto r = decide("p-git", Json{{"accept", true}, {"always", true}});
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(error_of(r), "la demande n'attend plus (tour arrêté ou claude parti)");
    EXPECT_FALSE(waiting("p-git"));
    EXPECT_EQ(accepts(), R"({"day":"2023-11-14","count":0})");
    // A refusal never touches the counter, even for what only the owner may accept.
    ask("p-rm", "mira", "rm -rf build");
    auto refused = decide("p-rm", Json{{"accept", false}});
    EXPECT_EQ(refused.status, 410);
    EXPECT_EQ(accepts(), R"({"day":"2023-11-14","count":0})");
}

TEST_F(ApiTeamDecide, TheFiftyFirstAcceptOfTheOwnersDayIsRefused) {
    fs::create_directories(team::dir(home_, "lumo"));
    std::ofstream(team::dir(home_, "lumo") / "lead-accepts.json") << R"({"day":"2023-11-14","count":50})";
    ask("p-git", "mira", "git status");
    auto r = decide("p-git", Json{{"accept", true}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(error_of(r),
              "plafond atteint : 50 accords de permission aujourd'hui. Laisse la demande au propriétaire, ou refuse-la.");
    EXPECT_TRUE(waiting("p-git"));
    // After the owner's midnight the day starts again.
    clock.set_ms(DECIDE_NOW + 2 * 3'600'000);
    auto next = decide("p-git", Json{{"accept", true}});
    EXPECT_EQ(next.status, 410);
    EXPECT_EQ(accepts(), R"({"day":"2023-11-15","count":0})");
}

TEST_F(ApiTeamDecide, AnUnreadableCounterRefusesBeforeTheRequestIsTaken) {
    fs::create_directories(team::dir(home_, "lumo"));
    std::ofstream(team::dir(home_, "lumo") / "lead-accepts.json") << "{";
    ask("p-git", "mira", "git status");
    auto r = decide("p-git", Json{{"accept", true}});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(waiting("p-git"));
    EXPECT_EQ(accepts(), "{");
}

} // namespace
