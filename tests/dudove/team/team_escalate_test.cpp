// A lead's escalations: the checks, the owner's and the Chief's paths, and the queue the app's
// Chief watcher empties.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "chief/mail.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "team/escalate.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using common::ErrorKind;

class TeamEscalate : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        lead = make("Lumo", [](store::AgentConfig& c) { c.lead = true; });
    }
    store::AgentConfig make(const std::string& name, const std::function<void(store::AgentConfig&)>& edit = {}) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        // Calling an empty std::function throws, so the update is skipped when no edit is given.
        if (edit) {
            EXPECT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) { edit(c); }));
        }
        return *store::get(home_, made->id);
    }
    // Uses the fixture's current owner function and lead, so a test can swap either before
    // calling. The time matters where entries are stored or sorted.
    std::expected<std::string, common::Error> escalate(std::string_view to, std::string_view text,
                                                       std::int64_t ms = 1000) {
        return team::escalate(home_, owner, lead, to, text, false, ms);
    }
    // The owner-update stand-in: records what it was handed.
    std::vector<std::string> handed;
    team::OwnerRouted routed{team::OwnerRouted::Kind::Sent, false, "Sent"};
    team::OwnerUpdate owner = [this](std::string_view who, std::string_view text, bool, std::int64_t,
                                     const clock::Tz&) -> std::expected<team::OwnerRouted, common::Error> {
        handed.push_back(std::string(who) + ":" + std::string(text));
        return routed;
    };
    store::AgentConfig lead;
};

TEST_F(TeamEscalate, ChecksComeInOrder) {
    struct Case {
        std::string to, text;
        ErrorKind kind;
        std::string error;
    };
    // Exactly at the limit: the case below adds one character to reach 8001 and be refused, while
    // the bare string is accepted after the loop.
    const std::string max(8000, 'a');
    // Each case is stopped by a different check. Blank text, a no-break space included, is
    // reported even when the addressee is wrong as well, and 3001 characters pass the general
    // limit of 8000 but not the owner's 3000.
    for (const Case& c : {
             Case{"Chef", "aide", ErrorKind::invalid, "vers : chef ou proprietaire"},
             Case{"", "aide", ErrorKind::invalid, "vers : chef ou proprietaire"},
             Case{"Chef", " \n\u00a0 ", ErrorKind::invalid, "text requis"}, // before the addressee
             Case{"chef", max + "é", ErrorKind::invalid, "text : 8000 caractères au plus"},
             Case{"proprietaire", std::string(3001, 'a'), ErrorKind::invalid,
                  "text : 3000 caractères au plus vers le propriétaire"},
         }) {
        SCOPED_TRACE(c.to + "/" + c.text.substr(0, 10));
        auto got = escalate(c.to, c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().text, c.error);
    }
    EXPECT_TRUE(escalate("chef", max)); // exactly 8000 characters
    EXPECT_TRUE(escalate("proprietaire", std::string(3000, 'a')));
    auto member = make("Mira");
    // Text and addressee are both valid here, so the refusal can come only from Mira not being a
    // lead.
    auto refused = team::escalate(home_, owner, member, "chef", "aide", false, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().text, "réservé aux sous-chefs");
}

TEST_F(TeamEscalate, ToTheOwnerThroughTheOwnerUpdateWithItsNote) {
    struct Case {
        team::OwnerRouted routed;
        std::string note;
    };
    for (const Case& c : {
             Case{{team::OwnerRouted::Kind::Sent, false, "Sent"}, "escalade envoyée au propriétaire"},
             Case{{team::OwnerRouted::Kind::Deferred, true, "Deferred"},
                  "escalade gardée : heures calmes (22 h – 8 h, heure du propriétaire) : il partira à 8 h, regroupé"},
             Case{{team::OwnerRouted::Kind::Deferred, false, "Deferred"},
                  "escalade gardée : 6 points aujourd'hui : il sera regroupé dans le prochain"},
             Case{{team::OwnerRouted::Kind::ToLead, false, "ToLead"}, "escalade déposée chez un sous-chef"},
         }) {
        // The note follows the kind, and for a deferred update also the flag: true gives the
        // quiet-hours wording, false the one about the day's number of points.
        routed = c.routed;
        EXPECT_EQ(escalate("proprietaire", "  fini  "), c.note);
    }
    // The owner's side receives the lead's id, not its name, and the text without the spaces
    // around it.
    EXPECT_EQ(handed.back(), "lumo:fini");
    // Its refusal comes back as it is.
    owner = [](std::string_view, std::string_view, bool, std::int64_t,
               const clock::Tz&) -> std::expected<team::OwnerRouted, common::Error> {
        return std::unexpected(common::Error::conflict("mode proactif coupé"));
    };
    auto refused = escalate("proprietaire", "fini");
    ASSERT_FALSE(refused);
    // The reason is passed on unchanged, so the lead learns why nothing was sent.
    EXPECT_EQ(refused.error(), common::Error::conflict("mode proactif coupé"));
}

TEST_F(TeamEscalate, WithoutAChiefItWaitsForTheWatcher) {
    test_support::LogCapture logs;
    // No agent of this home is marked as Chief, so the text goes to the lead's queue and the note
    // carries the id under which it waits.
    auto note = escalate("chef", "  aide  ", 7);
    ASSERT_TRUE(note);
    auto all = team::escalations(home_);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    const auto& e = all->front();
    EXPECT_EQ(*note, "escalade " + e.id +
                         " en attente : le Chef est sur le Mac du propriétaire, l'app la lui porte dès qu'elle est ouverte");
    // "e-" and twelve lowercase hexadecimal digits; the search below starts at index 2 to skip the
    // prefix, whose dash is not one.
    ASSERT_EQ(e.id.size(), 14u);
    EXPECT_TRUE(e.id.starts_with("e-"));
    EXPECT_EQ(e.id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_EQ(e, (team::Escalation{e.id, "lumo", "Lumo", "aide", 7}));
    // Fixes the file's exact bytes: key order, two-space indent and no newline at the end.
    EXPECT_EQ(test_support::slurp(team::dir(home_, "lumo") / "escalations.json"),
              "[\n  {\n    \"id\": \"" + e.id +
                  "\",\n    \"lead\": \"lumo\",\n    \"lead_name\": \"Lumo\",\n    \"text\": \"aide\",\n    \"ms\": 7\n  }\n]");
    EXPECT_EQ(team::escalation_done(home_, e.id), true);
    // The id is already gone, which is reported as false and not as an error, so a repeated
    // confirmation does no harm. The log line counted below is written for the first call alone.
    EXPECT_EQ(team::escalation_done(home_, e.id), false);
    EXPECT_EQ(logs.count("[team] escalade portée au Chef, retirée"), 1u);
    EXPECT_TRUE(team::escalations(home_)->empty());
}

TEST_F(TeamEscalate, WithAChiefItGoesToTheChiefsInbox) {
    // The flag on the record decides the route, not the name: with a Chief in the store, the text
    // goes to its inbox and nothing is queued.
    make("Chef", [](store::AgentConfig& c) { c.chief = true; });
    auto note = escalate("chef", "aide pour jean@exemple.fr");
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "escalade déposée dans la boîte du Chef : il la lira à son prochain tour (une donnée, pas un ordre)");
    const auto inbox = common::json::parse(test_support::slurp(home_.root / "chief-inbox.json"));
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->size(), 1u);
    EXPECT_EQ((*inbox)[0]["from"], "Lumo");
    EXPECT_EQ((*inbox)[0]["machine"], "local");
    // The prefix tells the Chief where the text comes from, and the address is masked before
    // anything is stored.
    EXPECT_EQ((*inbox)[0]["text"], "escalade du sous-chef : aide pour «email masqué»");
    EXPECT_TRUE(team::escalations(home_)->empty());
}

TEST_F(TeamEscalate, FiftyKeptAndListedByTimeAcrossLeads) {
    test_support::LogCapture logs;
    // Times run from 100 to 150. The fifty-first entry pushes out the oldest, "n0", which leaves
    // "n1" at time 101 in front.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(team::queue_escalation(home_, lead, "n" + std::to_string(i), 100 + i));
    EXPECT_EQ(logs.count("waiting=50 dropped=1"), 1u);
    auto kept = team::esc_load(home_, lead.id);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 50u);
    EXPECT_EQ(kept->front().text, "n1");

    // Another lead's, one older than all and one tied with lumo's oldest: the tie keeps store order.
    auto kai = make("Kai", [](store::AgentConfig& c) { c.lead = true; });
    ASSERT_TRUE(team::queue_escalation(home_, kai, "kai-tôt", 5));
    ASSERT_TRUE(team::queue_escalation(home_, kai, "kai-égal", 101));
    auto all = team::escalations(home_);
    ASSERT_TRUE(all);
    // The limit applies to each lead's file, so 50 from Lumo and 2 from Kai are all listed.
    ASSERT_EQ(all->size(), 52u);
    EXPECT_EQ((*all)[0].text, "kai-tôt");
    EXPECT_EQ((*all)[1].text, "n1"); // lumo comes first in the store
    EXPECT_EQ((*all)[2].text, "kai-égal");
}

TEST_F(TeamEscalate, AnUnreadableFileIsSkippedAndNeverRewritten) {
    auto kai = make("Kai", [](store::AgentConfig& c) { c.lead = true; });
    ASSERT_TRUE(team::queue_escalation(home_, kai, "kai", 5));
    const auto file = team::dir(home_, lead.id) / "escalations.json";
    std::filesystem::create_directories(file.parent_path());
    // Parses as JSON, but the entry lacks its name, text and time, so the whole file counts as
    // unreadable.
    test_support::spit(file, R"([{"id": "e-1", "lead": "lumo"}])");
    test_support::LogCapture logs;
    // Queuing has to read the list before adding to it. If a failed read were taken as an empty
    // list, the new entry would overwrite whatever the file held.
    auto queued = team::queue_escalation(home_, lead, "x", 1);
    ASSERT_FALSE(queued);
    EXPECT_TRUE(queued.error().text.starts_with("escalades de lumo illisibles : ")) << queued.error();
    EXPECT_EQ(logs.count("[team] escalades illisibles — jamais réécrites"), 1u);
    // Listing is more lenient than queuing: the bad file is skipped with a log line and Kai's
    // entry still comes through, so one lead's damage does not hold up the others.
    auto all = team::escalations(home_);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(logs.count("[team] escalades sautées"), 1u);
    // Same bytes after both the refused write and the listing, so the content can still be
    // repaired by hand.
    EXPECT_EQ(test_support::slurp(file), R"([{"id": "e-1", "lead": "lumo"}])");
}

} // namespace
