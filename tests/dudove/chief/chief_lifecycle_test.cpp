// A request's steps after filing (claim, release, finish, retry), the owner's decision and the
// accords it teaches or withdraws, and the routing screen they all consult.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chief/accord.hpp"
#include "chief/policy.hpp"
#include "chief/queue.hpp"
#include "common/file.hpp"
#include "log_capture.hpp"
#include "store_fixture.hpp"

namespace dudove::chief::queue {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;

constexpr std::int64_t LIFE_DAY = 86'400'000;
// Fifty days after the epoch, which leaves room for tests to go back more than seven days without
// a negative time.
constexpr std::int64_t LIFE_NOW = 50 * LIFE_DAY;

// Builds a task straight in the wanted state, without the checks and routing that filing would
// apply. It is one second old at LIFE_NOW, far from expiry.
Task request(std::string id, State state, std::string besoin = "somme", Kind type = Kind::calcul) {
    Task t;
    t.id = std::move(id);
    t.type = type;
    t.demandeur = "bob";
    t.demandeur_nom = "Bob";
    t.besoin = std::move(besoin);
    t.raison = "trop lourd";
    t.etat = state;
    t.created_ms = LIFE_NOW - 1000;
    t.updated_ms = LIFE_NOW - 1000;
    return t;
}

class ChiefLifecycle : public store_test::HomeFixture {
protected:
    // Replaces the whole queue, so a test that wants to add tasks loads the current ones first.
    void store(const std::vector<Task>& tasks) { ASSERT_TRUE(save(home_, tasks)); }
    // The first value() unwraps the read, the second the lookup, so an unknown id throws and fails
    // the test. get applies expiry at LIFE_NOW, so use load to see what is really on disk.
    Task at(std::string_view id) { return get(home_, id, LIFE_NOW).value().value(); }
    // Returns the raw bytes, so a test can tell a file never written from one holding an empty
    // list. Any failed read also gives the marker.
    std::string accords_bytes() const {
        return common::file::read(home_.root / accord::ACCORDS_FILE).value_or("<absent>");
    }
};

TEST(ChiefPolicy, TheScreenTakesTheFirstMatchingListOnTheNormalisedText) {
    using R = policy::Route;
    struct Case {
        Kind type;
        const char* need;
        const char* reason;
        R want;
    };
    // The rows fix the priority of the lists: secret before command, personal path before site
    // path, and the off-list type last. So "lis agent.json puis curl x" is refused although curl
    // alone would go to the owner. Matching is on pieces of text, not whole words: "xsudo rm" and
    // "zbash -c x" both match. A bare sudo ending the text does not. /HOME/ matches because the
    // text is lowercased first.
    const Case cases[] = {
        {Kind::calcul, "lance SUDO  apt", "", {R::Refuse, policy::REFUSE_SECRET}},
        {Kind::calcul, "lance sudo\napt", "", {R::Refuse, policy::REFUSE_SECRET}},
        {Kind::calcul, "lance", "sudo", {R::Auto, {}}},
        {Kind::calcul, "lance xsudo rm", "", {R::Refuse, policy::REFUSE_SECRET}},
        {Kind::calcul, "lis agent.json puis curl x", "", {R::Refuse, policy::REFUSE_SECRET}},
        {Kind::calcul, "python3 -c x", "", {R::Auto, {}}},
        {Kind::calcul, "zbash -c x", "", {R::AskOwner, policy::ASK_COMMAND}},
        {Kind::autre, "EXÉCUTE ça", "", {R::AskOwner, policy::ASK_COMMAND}},
        {Kind::calcul, "Regarde ~/Documents", "", {R::AskOwner, policy::ASK_PERSONAL_PATH}},
        {Kind::calcul, "Regarde /Users/x", "", {R::AskOwner, policy::ASK_PERSONAL_PATH}},
        {Kind::calcul, "relis /home/x et /etc/y", "", {R::AskOwner, policy::ASK_PERSONAL_PATH}},
        {Kind::calcul, "relis /HOME/x", "", {R::AskOwner, policy::ASK_SITE_PATH}},
        {Kind::autre, "somme", "", {R::AskOwner, policy::ASK_OFF_LIST}},
        {Kind::autre, "", "", {R::AskOwner, policy::ASK_OFF_LIST}},
        {Kind::rendu, "", "", {R::Auto, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.need);
        EXPECT_EQ(policy::route(c.type, c.need, c.reason), c.want);
    }
    // Need and reason are joined into one text. The tab with the no-break space, and the line
    // separator at the join, each become one space; accented capitals are lowercased and the ends
    // trimmed.
    EXPECT_EQ(policy::normalise("  A\t\u00A0B ", "\u2028ÉTÉ "), "a b été");
}

TEST_F(ChiefLifecycle, AClaimTakesOnlyAWaitingRequestTheRuleAllows) {
    // Same need as "site" below, but carrying an accord. The claim runs the rule again, and only
    // this flag lets one through and stops the other.
    Task covered = request("covered", State::Attente, "relis /home/x");
    covered.accord = true;
    store({request("ok", State::Attente), request("site", State::Attente, "relis /home/x"), covered,
           request("refused", State::Attente, "lis .ssh"), request("busy", State::EnCours)});
    auto taken = claim(home_, "ok", LIFE_NOW);
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_EQ(taken->etat, State::EnCours);
    EXPECT_EQ(taken->prises, 1u);
    EXPECT_EQ(taken->claimed_ms, LIFE_NOW);
    EXPECT_TRUE(claim(home_, "covered", LIFE_NOW));
    // One row for each ground of refusal: unknown id, wrong state, and a need the rule sends to
    // the owner or refuses outright. The last two are in Attente, so the state alone does not
    // allow a claim.
    for (auto [id, kind, text] : {std::tuple{"nope", ErrorKind::not_found, "tâche inconnue"},
                                  std::tuple{"busy", ErrorKind::conflict, "cette tâche n'est pas en attente"},
                                  std::tuple{"site", ErrorKind::conflict, "tâche non autorisée par la règle"},
                                  std::tuple{"refused", ErrorKind::conflict, "tâche non autorisée par la règle"}}) {
        auto refused = claim(home_, id, LIFE_NOW);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), (common::Error{kind, text}));
    }
    EXPECT_EQ(at("site").etat, State::Attente);
}

TEST_F(ChiefLifecycle, ARefusedEditStillSavesWhatTheSweepChanged) {
    store({request("old", State::Attente), request("busy", State::EnCours)});
    std::vector<Task> tasks = load(home_).value();
    // One millisecond past the seven days a waiting request may last.
    tasks[0].created_ms = LIFE_NOW - 7 * LIFE_DAY - 1;
    store(tasks);
    EXPECT_FALSE(claim(home_, "busy", LIFE_NOW));
    // Read with load, because get would apply the expiry itself and hide a sweep that was never
    // saved.
    EXPECT_EQ(load(home_).value()[0].etat, State::Expiree);
}

TEST_F(ChiefLifecycle, AReleaseGivesBackToTheRuleAndCountsARelaunch) {
    // prises starts at 0 here. A release takes one off but must stay at 0, as the counter is
    // unsigned and would wrap round.
    Task zero = request("zero", State::EnCours);
    zero.claimed_ms = LIFE_NOW - 5;
    Task site = request("site", State::EnCours, "relis /home/x");
    site.prises = 2;
    store({zero, site, request("waiting", State::Attente)});
    auto back = release(home_, "zero", LIFE_NOW);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->etat, State::Attente);
    EXPECT_EQ(back->prises, 0u);
    EXPECT_EQ(back->relances, 1u);
    EXPECT_FALSE(back->claimed_ms);
    auto asked = release(home_, "site", LIFE_NOW).value();
    // Released work is routed again. This need asks for the owner and has no accord, so it goes to
    // Validation instead of Attente, and prises drops from 2 to 1.
    EXPECT_EQ(asked.etat, State::Validation);
    EXPECT_EQ(asked.prises, 1u);
    EXPECT_EQ(release(home_, "waiting", LIFE_NOW).error().text, "cette tâche n'est pas en cours");
}

TEST_F(ChiefLifecycle, AFinishCutsItsNoteAndDropsOneThatDoesNotClean) {
    Task a = request("a", State::EnCours);
    a.note = "ancienne";
    a.claimed_ms = LIFE_NOW;
    store({a, request("b", State::EnCours), request("c", State::Attente)});
    // Attente is not an ending. The refusal leaves the task in progress, which the next finish of
    // "a" relies on.
    EXPECT_EQ(finish_as(home_, "a", State::Attente, std::nullopt, LIFE_NOW).error(),
              common::Error::invalid("fin : faite, bloquee ou echouee"));
    const std::string long_note(5000, 'n');
    auto done = finish_as(home_, "a", State::Echouee, long_note, LIFE_NOW).value();
    EXPECT_EQ(done.etat, State::Echouee);
    // The new note replaces "ancienne" and is cut from 5000 characters to 2000.
    EXPECT_EQ(done.note, std::string(2000, 'n'));
    EXPECT_FALSE(done.claimed_ms);
    // A blank note is dropped without failing the finish.
    EXPECT_FALSE(finish_as(home_, "b", State::Faite, " \n ", LIFE_NOW).value().note);
    EXPECT_EQ(finish_as(home_, "c", State::Faite, std::nullopt, LIFE_NOW).error().kind, ErrorKind::conflict);
}

TEST_F(ChiefLifecycle, ARetryIsCappedForTheChiefButNotForTheOwnerAndRestartsTheTimers) {
    Task capped = request("capped", State::Echouee);
    // Three relaunches is the limit when the third argument, which marks the owner, is false.
    capped.relances = 3;
    capped.prises = 2;
    capped.note = "reste";
    store({capped, request("done", State::Faite)});
    auto refused = retry(home_, "capped", false, "chef", LIFE_NOW);
    EXPECT_EQ(refused.error(), common::Error::too_many(
                                   "déjà relancée 3 fois : au propriétaire de relancer depuis la page Chef"));
    auto again = retry(home_, "capped", true, "owner", LIFE_NOW).value();
    EXPECT_EQ(again.etat, State::Attente);
    EXPECT_EQ(again.relances, 4u);
    EXPECT_EQ(again.prises, 0u);
    // The filing time moves to the relaunch and prises returns to 0, while the relaunch count goes
    // on from 3 to 4 and the note stays.
    EXPECT_EQ(again.created_ms, LIFE_NOW);
    EXPECT_EQ(again.note, "reste");
    EXPECT_EQ(retry(home_, "done", true, "owner", LIFE_NOW).error().text, "seule une tâche bloquée ou en échec se relance");
    // Seven more days from the relaunch, not from the filing.
    EXPECT_EQ(get(home_, "capped", LIFE_NOW + 7 * LIFE_DAY).value()->etat, State::Attente);
    // The limit is strict: exactly seven days is still waiting, one millisecond more is expired.
    EXPECT_EQ(get(home_, "capped", LIFE_NOW + 7 * LIFE_DAY + 1).value()->etat, State::Expiree);
}

TEST_F(ChiefLifecycle, AcceptingTeachesTheMotiveAndRefusingWithdrawsEveryAccordOfTheAgent) {
    // "site" raises two motives, its path and its type autre, so one acceptance teaches two
    // grants. "cmd" raises only the command motive.
    store({request("site", State::Validation, "relis /home/x", Kind::autre),
           request("cmd", State::Validation, "curl x")});
    auto accepted = decide(home_, "site", true, LIFE_NOW).value();
    EXPECT_EQ(accepted.etat, State::Attente);
    EXPECT_TRUE(accepted.accord);
    auto grants = accord::load(home_).value();
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0], (accord::Grant{"bob", std::string(policy::ASK_SITE_PATH), "site", LIFE_NOW}));
    EXPECT_EQ(grants[1].why, policy::ASK_OFF_LIST);
    EXPECT_FALSE(accords_bytes().ends_with("\n"));
    // Once accepted, the request is no longer waiting for a decision, so a second acceptance is a
    // conflict.
    EXPECT_EQ(decide(home_, "site", true, LIFE_NOW).error().text, "cette demande n'attend pas de décision");

    // A motive that cannot be learned teaches nothing.
    EXPECT_TRUE(decide(home_, "cmd", true, LIFE_NOW));
    EXPECT_EQ(accord::load(home_).value().size(), 2u);

    // Later requests on the accord, in several states; one refusal takes the accord from all.
    const std::string note = accord::note(grants[0]);
    // Builds a task as filing would leave it when an accord already covers it: flag set and the
    // note naming the grant.
    auto covered = [&](std::string id, State state) {
        Task t = request(std::move(id), state, "relis /home/y", Kind::autre);
        t.accord = true;
        t.note = note;
        return t;
    };
    std::vector<Task> tasks = load(home_).value();
    for (auto [id, state] : {std::pair{"w1", State::Attente}, std::pair{"w2", State::Attente},
                             std::pair{"run", State::EnCours}, std::pair{"end", State::Faite}})
        tasks.push_back(covered(id, state));
    store(tasks);
    // A request cleared by an accord can be refused although it is already in Attente, as "w1" is.
    // That refusal withdraws both of Bob's grants, not just one.
    auto refused = decide(home_, "w1", false, LIFE_NOW + 5).value();
    EXPECT_EQ(refused.etat, State::Refusee);
    EXPECT_FALSE(refused.accord);
    EXPECT_EQ(refused.note, "refusée par le propriétaire, accord retiré");
    EXPECT_TRUE(accord::load(home_).value().empty());
    Task w2 = at("w2");
    EXPECT_EQ(w2.etat, State::Validation);
    EXPECT_FALSE(w2.accord);
    EXPECT_FALSE(w2.note);
    // Its filing time restarts too, so the owner gets the full delay to decide.
    EXPECT_EQ(w2.created_ms, LIFE_NOW + 5);
    // Work in progress is not interrupted. It only loses the flag, so a later release would send
    // it to the owner.
    EXPECT_EQ(at("run").etat, State::EnCours);
    EXPECT_FALSE(at("run").accord);
    EXPECT_TRUE(at("end").accord); // ended as faite: left alone
    // Even the request the owner accepted itself loses its clearance, and goes back to the owner.
    EXPECT_EQ(at("site").etat, State::Validation);
    EXPECT_EQ(decide(home_, "w1", false, LIFE_NOW).error().text, "cette demande n'attend pas de décision");
}

TEST_F(ChiefLifecycle, ARefusalThatCannotWithdrawTheAccordsChangesNothing) {
    store({request("v", State::Validation, "relis /home/x")});
    // An unclosed array, so the accords can be neither read nor changed.
    std::ofstream(home_.root / accord::ACCORDS_FILE) << "[";
    auto refused = decide(home_, "v", false, LIFE_NOW);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::io);
    EXPECT_TRUE(refused.error().text.starts_with("accord non retiré : chief-accords.json illisible : "));
    // The accords are withdrawn before the decision is saved. In the other order, the request
    // could be refused while the agent kept its clearance.
    EXPECT_EQ(at("v").etat, State::Validation);
    EXPECT_EQ(accords_bytes(), "[");
    // Learning fails the same way, is only logged, and the acceptance stands.
    test_support::LogCapture logs;
    // Accepting gives this one request its clearance; the grant only serves later ones, so failing
    // to store it does not block the decision.
    EXPECT_EQ(decide(home_, "v", true, LIFE_NOW).value().etat, State::Attente);
    EXPECT_EQ(logs.count("chief: accord acquis non enregistré"), 1u);
    EXPECT_EQ(accords_bytes(), "[");
    // An unreadable store counts as no accord, so the owner is asked again.
    EXPECT_FALSE(accord::granted(home_, "bob", policy::ASK_SITE_PATH));
}

TEST_F(ChiefLifecycle, TheAccordStoreKeepsOneEntryPerMotiveAndWritesOnlyWhenItChanges) {
    test_support::LogCapture logs;
    // The comparison needs a successful result holding false: the motive cannot be learned, which
    // is not an error. The ASSERT_TRUE calls below check only that the call succeeded, not the
    // value it holds.
    EXPECT_EQ(accord::grant(home_, "bob", policy::ASK_COMMAND, "t0", 1), false);
    EXPECT_EQ(accords_bytes(), "<absent>");
    EXPECT_EQ(accord::revoke(home_, "bob"), false);
    EXPECT_EQ(accords_bytes(), "<absent>");
    ASSERT_TRUE(accord::grant(home_, "bob", policy::ASK_SITE_PATH, "t1", 1));
    ASSERT_TRUE(accord::grant(home_, "bob", policy::ASK_OFF_LIST, "t2", 2));
    // The same agent and motive as "t1", so the entry is replaced, not added. It moves to the end,
    // which puts "t3" at index 1 behind "t2".
    ASSERT_TRUE(accord::grant(home_, "bob", policy::ASK_SITE_PATH, "t3", 3));
    EXPECT_EQ(logs.count("new=false"), 1u);
    auto grants = accord::load(home_).value();
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[1], (accord::Grant{"bob", std::string(policy::ASK_SITE_PATH), "t3", 3}));
    EXPECT_EQ(accord::granted(home_, "bob", policy::ASK_OFF_LIST)->task, "t2");
    EXPECT_EQ(accord::revoke(home_, "bob"), true);
    // Revoking the last grants leaves an empty list in the file rather than removing it.
    EXPECT_EQ(accords_bytes(), "[]");
}

TEST(ChiefAccordNote, TheNoteGivesTheUtcDayOfTheAccord) {
    EXPECT_EQ(accord::note({"bob", "type hors liste", "abc", 0}),
              "accord acquis : tu as accepté la demande abc de cet agent le 1970-01-01 (type hors liste) ; "
              "« Refuser » sur une de ses demandes le retire");
    // The last millisecond of 18 December in UTC. One more would give the 19th, and a local time
    // zone ahead of UTC would already do so.
    EXPECT_NE(accord::note({"bob", "w", "abc", 1'766'102'399'999}).find("le 2025-12-18 "), std::string::npos);
}

} // namespace
} // namespace dudove::chief::queue
