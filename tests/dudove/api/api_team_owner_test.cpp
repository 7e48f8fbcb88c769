// The owner's team routes (list, creation of a lead, view, demotion) and a lead's member list,
// through the route table.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team_daemon_fixture.hpp"
#include "tasks/store.hpp"
#include "team/journal.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr std::int64_t OWNER_NOW = 1'700'000'000'000;
const std::string OWNER_KEY(32, 'K');

class ApiTeamOwner : public test_support::TeamDaemonFixture {
protected:
    void SetUp() override {
        TeamDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        clock.set_ms(OWNER_NOW);
        std::ofstream(prefs::settings_path(home_)) << R"({"owner_tz": "UTC"})";
        make("Lumo", true, std::nullopt);
        make("Mira", false, "lumo");
        make("Nova", false, "lumo");
        make("Zed", false, std::nullopt);
        start();
        ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", OWNER_KEY}}).status, 200);
    }
    store::AgentConfig record(const std::string& id) const { return *store::get(home_, id); }

};

TEST_F(ApiTeamOwner, TheListShowsEveryLeadWithItsMembers) {
    auto r = call("GET", "/teams");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.dump(), R"([{"has_bot":false,"lead":"lumo","members":["mira","nova"],"name":"Lumo"}])");
}

TEST_F(ApiTeamOwner, OwnerRoutesRefuseWithoutTheKey) {
    for (const auto& [method, url] : {std::pair{"POST", "/teams"}, std::pair{"DELETE", "/teams/lumo"}}) {
        for (const Json& body : {Json{{"domaine", "veille"}}, Json{{"domaine", "veille"}, {"owner_key", "faux"}}}) {
            auto r = call(method, url, body);
            EXPECT_EQ(r.status, 403) << url;
            EXPECT_EQ(error_of(r), "réservé au propriétaire (app)");
        }
    }
    EXPECT_TRUE(record("lumo").lead);
    for (const Json& domain : {Json("  \n"), Json(3), Json(nullptr)}) {
        auto r = call("POST", "/teams", Json{{"owner_key", OWNER_KEY}, {"name", "Kai"}, {"domaine", domain}});
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(error_of(r), "domaine requis");
    }
}

TEST_F(ApiTeamOwner, ANewLeadHasItsDomainItsBriefAndItsRunnerAndNoNamesakesMembers) {
    // Zed names "kai", an agent deleted earlier.
    ASSERT_TRUE(store::update(home_, "zed", [](store::AgentConfig& c) { c.team = "kai"; }));
    auto r = call("POST", "/teams", Json{{"owner_key", OWNER_KEY}, {"name", "Kai"}, {"domaine", "  veille marché "}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["lead"], "kai");
    const auto kai = record("kai");
    EXPECT_TRUE(kai.lead);
    EXPECT_EQ(kai.role, "veille marché");
    EXPECT_EQ(record("zed").team, std::nullopt);
    auto tasks = tasks::list(home_, "kai");
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ(r.body["brief"], tasks->front().id);
    EXPECT_NE(daemon->runners()->find("kai"), nullptr);
    auto refused = call("POST", "/teams", Json{{"owner_key", OWNER_KEY}, {"domaine", "veille"}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(error_of(refused), "name requis");
}

TEST_F(ApiTeamOwner, TheViewOfATeamHoldsMembersCardsAndTheJournalNewestFirst) {
    for (const std::string champ : {"role", "modele"}) {
        team::journal::Entry e;
        e.ms = OWNER_NOW;
        e.agent = "mira";
        e.agent_name = "Mira";
        e.champ = champ;
        e.before = "avant";
        e.after = "après";
        e.via = "libre";
        ASSERT_TRUE(team::journal::record(home_, "lumo", e));
    }
    auto r = call("GET", "/teams/lumo");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string body = r.body.dump();
    EXPECT_TRUE(body.starts_with(R"({"journal":[{"id":")")) << body;
    EXPECT_NE(body.find(R"(,"ms":1700000000000,"agent":"mira","agent_name":"Mira","champ":"modele","skill":null,)"
                        R"("before":"avant","after":"après","via":"libre","undone_ms":null})"),
              std::string::npos)
        << body;
    EXPECT_LT(body.find(R"("champ":"modele")"), body.find(R"("champ":"role")"));
    EXPECT_NE(body.find(R"(],"lead":"lumo","members":["mira","nova"],"name":"Lumo","pending":[]})"), std::string::npos)
        << body;

    auto member = call("GET", "/teams/mira");
    EXPECT_EQ(member.status, 404);
    EXPECT_EQ(error_of(member), "cet agent n'est pas un sous-chef");
    EXPECT_EQ(call("GET", "/teams/ghost").status, 404);
}

TEST_F(ApiTeamOwner, DemotionUnlinksTheMembersAndRemovesTheBrief) {
    auto promoted = call("PUT", "/agents/zed/lead", Json{{"owner_key", OWNER_KEY}, {"lead", true}});
    ASSERT_EQ(promoted.status, 200) << promoted.body.dump();
    ASSERT_TRUE(promoted.body["brief"].is_string());
    EXPECT_EQ(tasks::list(home_, "zed")->size(), 1u);
    auto demoted = call("DELETE", "/teams/zed", Json{{"owner_key", OWNER_KEY}});
    ASSERT_EQ(demoted.status, 200) << demoted.body.dump();
    EXPECT_EQ(demoted.body.dump(), R"({"unlinked":0})");
    EXPECT_EQ(tasks::list(home_, "zed")->size(), 0u);

    auto lumo = call("DELETE", "/teams/lumo", Json{{"owner_key", OWNER_KEY}});
    EXPECT_EQ(lumo.body.dump(), R"({"unlinked":2})");
    EXPECT_EQ(record("mira").team, std::nullopt);
    auto again = call("DELETE", "/teams/lumo", Json{{"owner_key", OWNER_KEY}});
    EXPECT_EQ(again.status, 422);
    EXPECT_EQ(error_of(again), "cet agent n'est pas un sous-chef");
}

TEST_F(ApiTeamOwner, TheMemberListShowsStateLastMessageAndTasks) {
    EXPECT_EQ(call("GET", "/teams/mira/members").status, 403);
    std::ofstream(home_.agent_dir("mira") / "messages.jsonl") << R"({"id":1,"ms":10})" "\n" R"({"id":2,"ms":42})" "\n";
    std::ofstream(home_.agent_dir("nova") / "messages.jsonl") << R"({"id":1,"ms":"hier"})" "\n";
    tasks::NewTask task{"Relevé", "relève", cadence::Cadence{cadence::DailyAt{9, 0}}, std::nullopt, std::nullopt,
                        tasks::Deliver::None};
    auto made = tasks::create_with(home_, "mira", task, "app", OWNER_NOW, *clock::Local::shared(), false);
    ASSERT_TRUE(made);
    auto r = call("GET", "/teams/lumo/members");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(r.body.size(), 2u);
    const Json mira = Json(r.body)[0];
    EXPECT_EQ(mira["id"], "mira");
    EXPECT_EQ(mira["name"], "Mira");
    EXPECT_EQ(mira["state"], "idle");
    EXPECT_EQ(mira["last_ms"], 42);
    EXPECT_EQ(mira["tasks"], (Json::array({Json{{"id", made->id}, {"title", "Relevé"}, {"next_run_ms", *made->next_run_ms}}})));
    const Json nova = Json(r.body)[1];
    EXPECT_TRUE(nova["last_ms"].is_null());
    EXPECT_EQ(nova["tasks"], Json::array());
}

} // namespace
