// The routes of a lead's own tools (points inbox, escalations, its members' waiting requests) and
// the escalation queue the app's Chief watcher reads, through the route table.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "fixed_clock.hpp"
#include "policy/approvals.hpp"
#include "runner/ctx.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team_daemon_fixture.hpp"
#include "telegram/profile.hpp"
#include "gateway/gateway.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

const std::string TEAM_LEADS_ONLY = "réservé aux sous-chefs";

class ApiTeamLead : public test_support::TeamDaemonFixture {
protected:
    void SetUp() override {
        TeamDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        make("Lumo", true, std::nullopt);
        make("Mira", false, "lumo");
        make("Zed", false, std::nullopt);
        start();
    }

};

TEST_F(ApiTeamLead, EveryLeadRouteRefusesAMemberAnOutsiderAndAnUnknownId) {
    for (const std::string who : {"mira", "zed", "ghost"}) {
        for (const auto& [method, url, body] : {
                 std::tuple{"POST", "/teams/" + who + "/inbox/take", Json::object()},
                 std::tuple{"POST", "/teams/" + who + "/escalate", Json{{"vers", "chef"}, {"text", "aide"}}},
                 std::tuple{"GET", "/teams/" + who + "/pending", Json::object()},
             }) {
            SCOPED_TRACE(url);
            auto r = call(method, url, body);
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(error_of(r), TEAM_LEADS_ONLY);
        }
    }
    EXPECT_FALSE(fs::exists(team::dir(home_, "mira")));
    // A malformed body is answered first.
    auto garbled = api::guarded(*daemon, api::Req{"POST", "/teams/ghost/escalate", "{"});
    EXPECT_EQ(garbled.status, 400);
}

TEST_F(ApiTeamLead, InboxTakeReturnsThePointsOnceAndWritesNothingWhenEmpty) {
    ASSERT_TRUE(team::inbox::deposit(home_, "lumo", {5, "mira", "Mira", "fini, voir «e-mail masqué»", false, false}));
    ASSERT_TRUE(team::inbox::deposit(home_, "lumo", {6, "mira", "Mira", "copie", false, true}));
    auto taken = call("POST", "/teams/lumo/inbox/take");
    ASSERT_EQ(taken.status, 200) << taken.body.dump();
    EXPECT_EQ(taken.body.dump(), R"([{"ms":5,"from":"mira","from_name":"Mira","text":"fini, voir «e-mail masqué»",)"
                                 R"("urgent":false,"copy":false},{"ms":6,"from":"mira","from_name":"Mira","text":"copie",)"
                                 R"("urgent":false,"copy":true}])");
    const auto file = team::dir(home_, "lumo") / "inbox.json";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = fs::last_write_time(file);
    auto again = call("POST", "/teams/lumo/inbox/take");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body, common::json::Ordered::array());
    EXPECT_EQ(fs::last_write_time(file), before);
}

TEST_F(ApiTeamLead, EscalateChecksItsBody) {
    struct Case {
        Json body;
        std::string error;
    };
    for (const Case& c : {
             Case{Json{{"text", "aide"}}, "vers : chef ou proprietaire"},
             Case{Json{{"vers", 1}, {"text", "aide"}}, "vers : chef ou proprietaire"},
             Case{Json{{"vers", "Chef"}, {"text", "aide"}}, "vers : chef ou proprietaire"},
             Case{Json{{"vers", "chef"}, {"text", 5}}, "text : texte attendu"},
             Case{Json{{"vers", "chef"}, {"text", "aide"}, {"urgent", "oui"}}, "urgent : vrai ou faux"},
             Case{Json{{"vers", "chef"}}, "text requis"},
         }) {
        SCOPED_TRACE(c.body.dump());
        auto r = call("POST", "/teams/lumo/escalate", c.body);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(error_of(r), c.error);
    }
}

TEST_F(ApiTeamLead, AnEscalationWaitsForTheWatcherUntilItIsRemoved) {
    auto r = call("POST", "/teams/lumo/escalate", Json{{"vers", "chef"}, {"text", "aide"}, {"urgent", true}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string note = r.body.value("note", "");
    ASSERT_TRUE(note.starts_with("escalade e-")) << note;
    const std::string id = note.substr(9, 14);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << note;
    EXPECT_EQ(note.substr(23, 14), " en attente : ") << note;
    auto listed = call("GET", "/team-escalations");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.dump(), R"([{"id":")" + id + R"(","lead_name":"Lumo","text":"aide","ms":)" +
                                      std::to_string(test_support::NOW) + "}]");
    EXPECT_EQ(call("DELETE", "/team-escalations/" + id).body.dump(), R"({"ok":true})");
    auto gone = call("DELETE", "/team-escalations/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(error_of(gone), "escalade inconnue");
    EXPECT_EQ(call("GET", "/team-escalations").body, common::json::Ordered::array());
}

TEST_F(ApiTeamLead, PendingListsTheTeamsRequestsAsViews) {
    ctx->approvals->add({"p-zed", "zed", "r1", "mcp__kestrune-agent__team_send", "x", test_support::NOW, "{}", ""});
    ctx->approvals->add({"p-mira", "mira", "r2", "Bash", "git status", test_support::NOW - 61'000, "git status",
                         "git status"});
    auto r = call("GET", "/teams/lumo/pending");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(r.body.size(), 1u);
    const Json view = Json(r.body)[0];
    EXPECT_EQ(view["id"], "p-mira");
    EXPECT_EQ(view["age_s"], 61);
    EXPECT_EQ(view["lead_can_decide"], true);
    EXPECT_EQ(view["category"], "git local (lecture, add, commit hors main/prod, nouvelle branche)");
    EXPECT_EQ(r.body.dump().find(R"([{"age_s":61,"category":)"), 0u) << r.body.dump();
}


// Toward the owner the escalation is the lead's own point, with the owner-update's outcome as note.
TEST_F(ApiTeamLead, AnEscalationToTheOwnerFollowsTheOwnersHours) {
    std::ofstream(prefs::settings_path(home_)) << R"({"owner_tz": "UTC"})";
    clock.set_ms(1'700'000'000'000 + 14 * 3'600'000); // 12:13 UTC
    auto day = call("POST", "/teams/lumo/escalate", Json{{"vers", "proprietaire"}, {"text", "aide"}});
    ASSERT_EQ(day.status, 200) << day.body.dump();
    EXPECT_EQ(day.body.value("note", ""), "escalade envoyée au propriétaire");
    clock.set_ms(1'700'000'000'000 + 2 * 3'600'000); // 00:13 UTC
    auto night = call("POST", "/teams/lumo/escalate", Json{{"vers", "proprietaire"}, {"text", "encore"}});
    ASSERT_EQ(night.status, 200) << night.body.dump();
    EXPECT_EQ(night.body.value("note", ""),
              "escalade gardée : heures calmes (22 h – 8 h, heure du propriétaire) : il partira à 8 h, regroupé");
}

} // namespace
