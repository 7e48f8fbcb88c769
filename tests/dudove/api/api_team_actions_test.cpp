// A lead's changes to its members through the route table: proposed, applied when free, decided
// by the owner on a card, undone from the journal.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "chief/board.hpp"
#include "common/file.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "fixed_clock.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team_daemon_fixture.hpp"
#include "team/journal.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Registered as the owner's key during set-up, then sent by the tests in the requests that must
// count as the owner's.
const std::string KEY(32, 'K');

class ApiTeamActions : public test_support::TeamDaemonFixture {
protected:
    // A fatal assertion in the base set-up returns from that function alone, hence the check
    // before going on. The agents give one lead, one member of its team and one agent outside it,
    // and they exist before start() so that the owner key can then be registered through the
    // route.
    void SetUp() override {
        TeamDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        make("Lumo", true, std::nullopt);
        make("Mira", false, "lumo");
        make("Zed", false, std::nullopt);
        start();
        ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", KEY}}).status, 200);
    }
    // Reads the store again at each call, so a test sees what a request has written. The agent
    // must exist, since the result is dereferenced unchecked.
    store::AgentConfig record(const std::string& id) const { return *store::get(home_, id); }

};

TEST_F(ApiTeamActions, TheOwnerUndoesAJournaledChangeOnce) {
    // The edit and its journal entry are made by hand and must agree: the stored role equals the
    // entry's after value, and undoing brings back the empty before value.
    ASSERT_TRUE(store::update(home_, "mira", [](store::AgentConfig& c) { c.role = "rédige"; }));
    team::journal::Entry e;
    e.ms = test_support::NOW;
    e.agent = "mira";
    e.agent_name = "Mira";
    e.champ = "consignes";
    e.before = "";
    e.after = "rédige";
    e.via = "libre";
    const std::string id = *team::journal::record(home_, "lumo", e);
    const std::string url = "/teams/lumo/journal/" + id + "/undo";

    // A missing key and a wrong key get the same answer, and neither uses up the undo that
    // succeeds below.
    for (const Json& body : {Json::object(), Json{{"owner_key", "faux"}}}) {
        auto r = call("POST", url, body);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(error_of(r), "réservé au propriétaire (app)");
    }
    EXPECT_EQ(call("POST", "/teams/ghost/journal/" + id + "/undo", Json{{"owner_key", KEY}}).status, 404);

    auto r = call("POST", url, Json{{"owner_key", KEY}, {"via", "session"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["undone"], true);
    EXPECT_EQ(r.body["entry"]["id"], id);
    EXPECT_EQ(r.body["entry"]["undone_ms"], test_support::NOW);
    EXPECT_EQ(record("mira").role, "");
    // The undo is itself journaled and comes first in the list. Its author is taken from the via
    // field of the request.
    EXPECT_EQ(team::journal::list(home_, "lumo")->front().by, "session");

    auto again = call("POST", url, Json{{"owner_key", KEY}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_of(again), "déjà annulée");
    // The first entry is now the undo, not the original edit, so this id leads to the refusal to
    // undo an undo.
    const std::string back = team::journal::list(home_, "lumo")->front().id;
    auto undo_of_undo = call("POST", "/teams/lumo/journal/" + back + "/undo", Json{{"owner_key", KEY}});
    EXPECT_EQ(undo_of_undo.status, 409);
    EXPECT_EQ(error_of(undo_of_undo), "une annulation ne s'annule pas");
}

TEST_F(ApiTeamActions, ALeadsFreeEditIsAppliedAtOnceAndPaidFromTheDay) {
    // The member is given by its display name, while the journal entry below holds its id.
    auto r = call("POST", "/teams/lumo/actions",
                  Json{{"kind", "agent_edit"}, {"args", {{"agent", "Mira"}, {"champ", "consignes"}, {"valeur", "rédige"}}}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["done"], true);
    const std::string journal = r.body["journal"];
    EXPECT_EQ(journal.size(), 12u);
    EXPECT_EQ(record("mira").role, "rédige");
    const auto entry = team::journal::list(home_, "lumo")->front();
    EXPECT_EQ(entry.id, journal);
    EXPECT_EQ(entry.agent, "mira");
    EXPECT_EQ(entry.via, "libre");
    // The free edit is counted in a file per team. The check leaves the day's value open and pins
    // the key order and the count of 1.
    const std::string counter = *common::file::read(team::dir(home_, "lumo") / "free-edits.json");
    EXPECT_TRUE(counter.starts_with(R"({"day":")") && counter.ends_with(R"(","count":1})")) << counter;
}

TEST_F(ApiTeamActions, WhatALeadMayNotProposeIsRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        std::string lead;
        Json body;
        std::uint16_t status;
        std::string error;
    };
    // The lead goes into the URL and the rest into the body. The first case is refused for who
    // asks, before its missing arguments matter; the last names an existing agent that has no
    // place in this team.
    const std::vector<Case> cases = {
        {"a member", "mira", Json{{"kind", "agent_edit"}}, 403, "réservé aux sous-chefs"},
        {"no kind", "lumo", Json::object(), 422, "kind : agent_edit ou agent_create"},
        {"a Chief's kind", "lumo", Json{{"kind", "session_open"}}, 422, "kind : agent_edit ou agent_create"},
        {"an outsider", "lumo",
         Json{{"kind", "agent_edit"}, {"args", {{"agent", "zed"}, {"champ", "consignes"}, {"valeur", "x"}}}}, 403,
         "« zed » n'est pas dans ton équipe"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/teams/" + c.lead + "/actions", c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(error_of(r), c.error) << c.name;
    }
    // The target is a real member, but the field is closed to a lead altogether, so the answer is
    // 422 and not a card. The wording must speak of the sous-chef and not of the chef.
    auto never = call("POST", "/teams/lumo/actions",
                      Json{{"kind", "agent_edit"}, {"args", {{"agent", "mira"}, {"champ", "chief"}, {"valeur", "x"}}}});
    EXPECT_EQ(never.status, 422);
    EXPECT_NE(error_of(never).find("jamais modifiable par un sous-chef"), std::string::npos) << error_of(never);
    EXPECT_EQ(error_of(never).find("par le chef"), std::string::npos);
    // No journal file exists, so none of the refusals above recorded a change.
    EXPECT_FALSE(fs::exists(team::dir(home_, "lumo") / "journal.json"));
}

TEST_F(ApiTeamActions, ASensitiveEditWaitsForTheOwnersDecisionInTheApp) {
    auto r = call("POST", "/teams/lumo/actions",
                  Json{{"kind", "agent_edit"},
                       {"args", {{"agent", "mira"}, {"champ", "modele"}, {"valeur", "claude-opus-4-1"}}}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["why"], "réglage sensible d'un agent");
    EXPECT_EQ(r.body["note"], "carte dans l'app (le sous-chef n'a pas de bot)");
    const std::string card = r.body["card"];
    EXPECT_EQ(card.size(), 8u);
    // The proposal alone leaves the model as it was; the edit is made when the card is accepted.
    EXPECT_NE(record("mira").model, "claude-opus-4-1");
    const std::string url = "/teams/lumo/cards/" + card + "/decide";

    // Three failed decisions: no key, a string where a boolean is required, and an unknown card.
    // None of them closes the real card, which is still accepted afterwards.
    EXPECT_EQ(error_of(call("POST", url, Json{{"accept", true}})), "réservé au propriétaire (app)");
    EXPECT_EQ(error_of(call("POST", url, Json{{"accept", "oui"}, {"owner_key", KEY}})), "accept : vrai ou faux");
    auto unknown = call("POST", "/teams/lumo/cards/00000000/decide", Json{{"accept", true}, {"owner_key", KEY}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error_of(unknown), "action inconnue");

    auto done = call("POST", url, Json{{"accept", true}, {"owner_key", KEY}, {"via", "session"}});
    ASSERT_EQ(done.status, 200) << done.body.dump();
    EXPECT_EQ(done.body["done"], true);
    EXPECT_EQ(record("mira").model, "claude-opus-4-1");
    // The journal tells how the change was approved apart from who decided it: via is the tap on
    // the card, by is the value sent in the request.
    const auto entry = team::journal::list(home_, "lumo")->front();
    EXPECT_EQ(done.body["journal"], entry.id);
    EXPECT_EQ(entry.via, "tap");
    EXPECT_EQ(entry.by, "session");

    // Refusing after accepting is a conflict too: the first decision stands, whatever the second
    // one says.
    auto again = call("POST", url, Json{{"accept", false}, {"owner_key", KEY}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_of(again), "déjà décidé");
}

TEST_F(ApiTeamActions, ACardDecidedTooLateOrAfterADemotionChangesNothing) {
    // Renaming a member needs the owner's decision, so each call leaves one open card. If the
    // reply has no card the id is empty, and the later expectations fail instead of the lambda
    // throwing.
    const auto post_card = [&] {
        auto r = call("POST", "/teams/lumo/actions",
                      Json{{"kind", "agent_edit"}, {"args", {{"agent", "mira"}, {"champ", "nom"}, {"valeur", "Mir"}}}});
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body.value("card", std::string());
    };
    const std::string late = post_card();
    // One minute beyond the lifetime, so the result does not hang on how the exact limit is
    // treated.
    clock.advance_ms(chief::actions::LIFETIME_MS + 60'000);
    auto expired = call("POST", "/teams/lumo/cards/" + late + "/decide", Json{{"accept", true}, {"owner_key", KEY}});
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(error_of(expired), "expirée");

    // The new card is made after the clock has moved, so it is still fresh, and the refusals below
    // come from the demotion and not from its age.
    const std::string card = post_card();
    ASSERT_TRUE(store::update(home_, "lumo", [](store::AgentConfig& c) { c.lead = false; }));
    // Accepting and refusing get the same answer, and the second pass shows that it stays the same
    // once the card has been closed.
    for (const bool accept : {true, false}) {
        auto r = call("POST", "/teams/lumo/cards/" + card + "/decide", Json{{"accept", accept}, {"owner_key", KEY}});
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(error_of(r), "cet agent n'est plus sous-chef : carte fermée, rien n'a été fait");
    }
    EXPECT_EQ(record("mira").name, "Mira");
    // The outer dereference is for the lookup's success; the empty value inside means that no card
    // is out any more for this id.
    EXPECT_EQ(*chief::actions::card_out_on(chief::actions::Board::of_lead("lumo"), home_, card), std::nullopt);
}

} // namespace
