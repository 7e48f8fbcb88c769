// Filing a request to the Chief: each check in its order, the caps, duplicates, and the first
// state the routing rule and the learned accords give.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chief/accord.hpp"
#include "chief/policy.hpp"
#include "chief/queue.hpp"
#include "common/json.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace dudove::chief::queue {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;
using common::json::Json;

// Filing time passed to create, in milliseconds. A fixed value keeps created_ms and the one-day
// window exact, whatever the machine's clock says.
constexpr std::int64_t FILING_NOW = 1'000'000'000'000;

// Gives each test a fresh home with two agents: Bob, who files, and Chef, who carries the chief
// flag and so may not file.
class ChiefFiling : public store_test::HomeFixture {
protected:
    void SetUp() override {
        // The base set-up comes first because the two creations below already write into home_.
        HomeFixture::SetUp();
        bob_ = store::create(home_, {"Bob", "", std::nullopt, std::nullopt}).value().id;
        chef_ = store::create(home_, {"Chef", "", std::nullopt, std::nullopt}).value().id;
        ASSERT_TRUE(store::update(home_, chef_, [](store::AgentConfig& c) { c.chief = true; }));
    }
    // Builds a request that is valid by itself. A member of extra replaces the one of the same
    // name, so {"agent", 3} overrides Bob's id while the other three stay valid and a refusal can
    // only come from what the test changed.
    Json body(Json extra = Json::object()) const {
        Json b = {{"agent", bob_}, {"type", "calcul"}, {"besoin", "somme"}, {"raison", "trop lourd"}};
        b.update(extra);
        return b;
    }
    std::expected<Filed, common::Error> file(const Json& b, std::int64_t now = FILING_NOW) { return create(home_, b, now); }
    // Gives the refusal text, or a marker when the request was accepted, so an unexpected success
    // shows up as a readable mismatch instead of a call to error() on a value.
    std::string refusal(const Json& b) {
        auto got = file(b);
        return got ? "<accepted>" : got.error().text;
    }

    std::string bob_;
    std::string chef_;
};

TEST_F(ChiefFiling, ARequestIsRecordedInAttenteWithItsCleanedTexts) {
    // The temporary stream closes at the end of this statement, so the three bytes are on disk
    // before filing records the size and digest.
    std::ofstream(store::workspace(home_, bob_) / "a.txt") << "abc";
    // Each text is cleaned in its own way: CRLF becomes LF and three line breaks shrink to two, a
    // reason of 250 characters is cut to 200 rather than refused, and the path loses its outer
    // spaces. "Example.ORG." is lowercased and loses its final dot, which makes " example.org" a
    // duplicate, so three hosts become two.
    auto filed = file(body({{"besoin", "somme\r\n\r\n\r\nvite"},
                            {"raison", std::string(250, 'r')},
                            {"fichiers", {" a.txt "}},
                            {"hotes", {"Example.ORG.", " example.org", "api.example.com"}}}));
    ASSERT_TRUE(filed) << filed.error().text;
    const Task& t = filed->task;
    EXPECT_FALSE(filed->deja);
    EXPECT_EQ(t.id.size(), 16u);
    EXPECT_EQ(t.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(t.etat, State::Attente);
    EXPECT_EQ(t.demandeur, bob_);
    EXPECT_EQ(t.demandeur_nom, "Bob");
    EXPECT_EQ(t.besoin, "somme\n\nvite");
    EXPECT_EQ(t.raison, std::string(200, 'r'));
    ASSERT_EQ(t.fichiers.size(), 1u);
    EXPECT_EQ(t.fichiers[0], (TaskFile{"a.txt", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
    EXPECT_EQ(t.hotes, (std::vector<std::string>{"example.org", "api.example.com"}));
    EXPECT_EQ(t.created_ms, FILING_NOW);
    // Comparing whole tasks after a reload shows that what create returned is also what was
    // written.
    EXPECT_EQ(load(home_).value(), std::vector<Task>{t});
}

// The rows follow the order of the checks. A row with several faults shows which one wins: with
// priorite, zz and a numeric agent, only priorite is reported.
TEST_F(ChiefFiling, EachCheckRefusesInItsOrderWithItsOwnText) {
    struct Case {
        Json body;
        ErrorKind kind;
        std::string text;
    };
    const std::string keys = "agent, type, besoin, raison, fichiers, hotes, plateforme, compte";
    // Presence counts, not content: a null compte is refused for rendu, and an empty fichiers list
    // is refused for lien_connexion. The limit of 8 applies to the list as sent, since nine copies
    // of one name are refused before any duplicate is dropped. The type is not trimmed, so "
    // calcul" fails.
    const std::vector<Case> cases = {
        {Json::array(), ErrorKind::invalid, "objet attendu"},
        {body({{"priorite", 1}, {"zz", 1}, {"agent", 3}}), ErrorKind::invalid,
         "clé refusée : priorite (permises : " + keys + ")"},
        {body({{"agent", 3}}), ErrorKind::invalid, "agent requis"},
        {body({{"agent", "x\"y"}}), ErrorKind::invalid, R"(agent "x\"y" inconnu)"},
        {body({{"agent", chef_}}), ErrorKind::invalid, "le chef ne dépose pas de demande à lui-même"},
        {body({{"type", " calcul"}}), ErrorKind::invalid, "type : montage, rendu, calcul, analyse, lien_connexion ou autre"},
        {body({{"type", "rendu"}, {"compte", nullptr}}), ErrorKind::invalid,
         "plateforme et compte : seulement pour le type lien_connexion"},
        {body({{"besoin", " "}}), ErrorKind::invalid, "besoin : texte vide"},
        {body({{"raison", " \t"}}), ErrorKind::invalid, "raison requise (200 caractères au plus)"},
        {body({{"fichiers", "a.txt"}}), ErrorKind::invalid, "fichiers : liste de chemins"},
        {body({{"fichiers", {"a", 1}}}), ErrorKind::invalid, "fichiers : liste de chemins"},
        {body({{"fichiers", std::vector<std::string>(9, "a")}}), ErrorKind::invalid, "fichiers : 8 au plus"},
        {body({{"fichiers", {"../x"}}}), ErrorKind::invalid, "fichiers : pas de dossier ni de fichier caché"},
        {body({{"hotes", "example.org"}}), ErrorKind::invalid, "hotes : liste de 8 noms d'hôte au plus"},
        {body({{"hotes", std::vector<std::string>(9, "example.org")}}), ErrorKind::invalid,
         "hotes : liste de 8 noms d'hôte au plus"},
        {body({{"hotes", {"localhost"}}}), ErrorKind::invalid, "hotes : nom d'hôte public attendu, pas \"localhost\""},
        {body({{"hotes", {7}}}), ErrorKind::invalid, "hotes : nom d'hôte public attendu, pas 7"},
        {body({{"type", "lien_connexion"}, {"fichiers", Json::array()}}), ErrorKind::invalid,
         "lien_connexion : ni fichiers ni hotes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto got = file(c.body);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), (common::Error{c.kind, c.text}));
    }
    // No refusal above may have created the queue file. This has to stand before any accepted
    // request.
    EXPECT_FALSE(fs::exists(home_.root / QUEUE_FILE));
    // rfind with position 0 tests for a prefix, which leaves the rest of the message free. Unlike
    // the reason, a need that is too long is refused, not cut.
    EXPECT_EQ(refusal(body({{"besoin", std::string(5000, 'b')}})).rfind("besoin : ", 0), 0u);
}

// For this type the need is built from the platform and account, so the text sent as besoin is
// dropped. The platform is trimmed and lowercased, "@@Bob.K" loses both signs and gets one back,
// and a null fichiers counts as absent.
TEST_F(ChiefFiling, AConnectionLinkRequestWritesItsOwnNeedAndDefaultReason) {
    auto filed = file({{"agent", bob_}, {"type", "lien_connexion"}, {"plateforme", "INSTAGRAM "}, {"compte", "@@Bob.K"},
                       {"besoin", "ignoré"}, {"fichiers", nullptr}});
    ASSERT_TRUE(filed) << filed.error().text;
    EXPECT_EQ(filed->task.besoin, "lien de connexion instagram @Bob.K");
    EXPECT_EQ(filed->task.raison, "connexion du compte à refaire");
    EXPECT_EQ(refusal({{"agent", bob_}, {"type", "lien_connexion"}, {"plateforme", "myspace"}}).rfind("lien_connexion : ", 0),
              0u);
}

// A repeated request returns the first task with deja set and adds nothing to the queue, which
// holds two tasks after three filings.
TEST_F(ChiefFiling, TheSameOpenRequestIsAnsweredAgainUntilItEnds) {
    auto first = file(body()).value();
    auto again = file(body(), FILING_NOW + 1).value();
    EXPECT_TRUE(again.deja);
    EXPECT_EQ(again.task.id, first.task.id);
    // Another type alone makes it a different request.
    EXPECT_FALSE(file(body({{"type", "analyse"}})).value().deja);
    std::vector<Task> tasks = load(home_).value();
    ASSERT_EQ(tasks.size(), 2u);
    // Closing the first task directly in the queue frees its text, so the same body is filed as
    // new.
    tasks[0].etat = State::Faite;
    ASSERT_TRUE(save(home_, tasks));
    EXPECT_FALSE(file(body()).value().deja);
}

TEST_F(ChiefFiling, TheTenthOpenRequestOfAnAgentPassesAndTheEleventhIsRefused) {
    // The needs must differ, or each later filing would be answered as a duplicate and never reach
    // the cap.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(file(body({{"besoin", "somme " + std::to_string(i)}})));
    auto refused = file(body({{"besoin", "encore"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), common::Error::too_many("trop de demandes : 10 ouvertes et 20 par jour au plus"));
    // Twenty a day, even when closed.
    std::vector<Task> tasks = load(home_).value();
    // With all ten closed the open cap no longer applies. Ten copies under new ids bring the day's
    // total to 20, so the next refusal can only come from the daily cap.
    for (Task& t : tasks) t.etat = State::Faite;
    for (int i = 0; i < 10; ++i) tasks.push_back(tasks.front()), tasks.back().id = "x" + std::to_string(i);
    ASSERT_TRUE(save(home_, tasks));
    EXPECT_EQ(file(body({{"besoin", "encore"}})).error().kind, ErrorKind::too_many);
    // Exactly 86,400,000 ms later the twenty no longer count, so the window excludes its far edge.
    EXPECT_TRUE(file(body({{"besoin", "encore"}}), FILING_NOW + 86'400'000));
}

// Each need names a different path, so no filing is answered as a duplicate of one still open.
TEST_F(ChiefFiling, TheRuleAndTheLearnedAccordsGiveTheFirstState) {
    // A forbidden need is not an error: the request is recorded, already refused, with the motive
    // as its note. Case and the double space do not hide the match.
    auto refused = file(body({{"besoin", "lance SUDO  apt"}})).value().task;
    EXPECT_EQ(refused.etat, State::Refusee);
    EXPECT_EQ(refused.note, std::string(policy::REFUSE_SECRET));
    auto asked = file(body({{"type", "autre"}, {"besoin", "relis /home/x"}})).value().task;
    EXPECT_EQ(asked.etat, State::Validation);
    EXPECT_FALSE(asked.note);

    // The site motive alone does not clear a request of type autre.
    ASSERT_TRUE(accord::grant(home_, bob_, policy::ASK_SITE_PATH, asked.id, FILING_NOW));
    EXPECT_EQ(file(body({{"type", "autre"}, {"besoin", "relis /home/y"}})).value().task.etat, State::Validation);
    // Type calcul raises only the site motive, so the single accord is enough here.
    auto site = file(body({{"besoin", "relis /home/z"}})).value().task;
    EXPECT_EQ(site.etat, State::Attente);
    EXPECT_TRUE(site.accord);
    // Type autre raises two motives, the path and the type. Only once both are granted does such a
    // request start in Attente.
    ASSERT_TRUE(accord::grant(home_, bob_, policy::ASK_OFF_LIST, asked.id, FILING_NOW));
    auto both = file(body({{"type", "autre"}, {"besoin", "relis /home/w"}})).value().task;
    EXPECT_EQ(both.etat, State::Attente);
    EXPECT_TRUE(both.note->starts_with("accord acquis : tu as accepté la demande " + asked.id));
}

} // namespace
} // namespace dudove::chief::queue
