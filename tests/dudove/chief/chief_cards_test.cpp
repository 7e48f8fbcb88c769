// The Chief's decision cards and host cards: their files, the decisions taken on them, the card
// text shown to the owner, the executor of passes and the hosts added to it.
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chief/cards.hpp"
#include "chief/hostcards.hpp"
#include "chief/jobs.hpp"
#include "chief/kind.hpp"
#include "chief/mail.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace dudove::chief::mail {
namespace {

using chief::Kind;

using common::json::Json;
namespace fs = std::filesystem;

// Names a test declares public, in place of the resolver.
HostCheck resolves(std::set<std::string> names) {
    return [names = std::move(names)](std::string_view host) { return names.contains(std::string(host)); };
}

class ChiefCards : public store_test::HomeFixture {
protected:
    fs::path file(std::string_view name) const { return home_.root / name; }
    void put(std::string_view name, std::string_view bytes) const { std::ofstream(file(name)) << bytes; }
    std::string bytes(std::string_view name) const { return common::file::read(file(name)).value_or("<absent>"); }

    // An agent; `shape` sets its flags and hosts.
    std::string agent(const std::string& name, const std::function<void(store::AgentConfig&)>& shape) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(made) << made.error().text;
        EXPECT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) { shape(c); }));
        return made->id;
    }
    store::AgentConfig record(const std::string& id) const { return store::get(home_, id).value(); }
};

TEST_F(ChiefCards, ATelegramDecisionRecordsAWaitingCardOnceAndRewritesTheFileInItsOwnForm) {
    // The second card lacks its optional fields and carries a key this daemon does not know.
    put(CARDS_FILE, R"([
  {"card": "aaaa1111", "machine": "local", "id": "r1", "fp": "f1", "accept": true, "done": false,
   "used": false, "at_ms": 5},
  {"card": "bbbb2222", "machine": "mac", "id": "r2", "later": 1}
])");
    EXPECT_EQ(decide_card(home_, "bbbb2222", false), true);
    EXPECT_EQ(bytes(CARDS_FILE), R"([
  {
    "card": "aaaa1111",
    "machine": "local",
    "id": "r1",
    "fp": "f1",
    "accept": true,
    "done": false,
    "used": false,
    "at_ms": 5
  },
  {
    "card": "bbbb2222",
    "machine": "mac",
    "id": "r2",
    "fp": "",
    "accept": false,
    "done": false,
    "used": false,
    "at_ms": 0
  }
])");
    EXPECT_EQ(mode_of(file(CARDS_FILE)), 0600u);

    // Decided once: neither a second answer nor an unknown card changes anything.
    EXPECT_EQ(decide_card(home_, "bbbb2222", true), false);
    EXPECT_EQ(decide_card(home_, "aaaa1111", false), false);
    EXPECT_EQ(decide_card(home_, "zzzz9999", true), false);
    auto cards = read_cards(home_);
    ASSERT_TRUE(cards) << cards.error();
    ASSERT_EQ(cards->size(), 2u);
    EXPECT_EQ((*cards)[0].accept, true);
    EXPECT_EQ((*cards)[1].accept, false);
}

TEST_F(ChiefCards, AMissingFileReadsEmptyAndAnUnreadableOneIsNeverWrittenOver) {
    EXPECT_EQ(decide_card(home_, "aaaa1111", true), false);
    EXPECT_EQ(bytes(CARDS_FILE), "[]");

    const std::vector<std::pair<std::string, std::string>> broken = {
        {"object", R"({"card": "a"})"},
        {"empty", ""},
        {"duplicate key", R"([{"card": "a", "card": "b", "machine": "m", "id": "i"}])"},
        {"no machine", R"([{"card": "a", "id": "i"}])"},
        {"accept not a boolean", R"([{"card": "a", "machine": "m", "id": "i", "accept": "oui"}])"},
    };
    const std::string head = home::quoted(file(CARDS_FILE)) + " illisible : ";
    for (const auto& [why, text] : broken) {
        put(CARDS_FILE, text);
        auto decided = decide_card(home_, "a", true);
        ASSERT_FALSE(decided) << why;
        EXPECT_TRUE(decided.error().text.starts_with(head)) << why << ": " << decided.error();
        EXPECT_EQ(bytes(CARDS_FILE), text) << why;
    }

    put(HOSTCARDS_FILE, R"([{"card": "h1", "machine": "m", "id": "i", "etat": "attente"}])");
    auto host = decide_hostcard(home_, "h1", true);
    ASSERT_FALSE(host);
    EXPECT_TRUE(host.error().text.starts_with(home::quoted(file(HOSTCARDS_FILE)) + " illisible : ")) << host.error();
}

TEST_F(ChiefCards, DecisionsFromManyThreadsAreAllKept) {
    Json list = Json::array();
    for (int i = 0; i < 8; ++i) list.push_back({{"card", "c" + std::to_string(i)}, {"machine", "m"}, {"id", std::to_string(i)}});
    put(CARDS_FILE, list.dump());
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { EXPECT_EQ(decide_card(home_, "c" + std::to_string(i), i % 2 == 0), true); });
    threads.clear();
    auto cards = read_cards(home_);
    ASSERT_TRUE(cards) << cards.error();
    for (const Card& c : *cards) EXPECT_TRUE(c.accept.has_value()) << c.card;
}

TEST_F(ChiefCards, TheCardTextNamesTheRequestAndFramesItsOutsideWords) {
    const std::string secret = "sk-ant-api03-" + std::string(40, 'x') + "AbC123";
    const struct {
        const char* name;
        Json request;
        std::string text;
    } cases[] = {
        {"whole",
         {{"demandeur_nom", "Léa [bot]"}, {"type", "rendu"}, {"besoin", "une vidéo\nen 4K"}, {"raison", "démo"},
          {"fichiers", Json::array({{{"sha256", "ab"}}, Json::object()})}},
         "🛠 Demande de Léa bot (rendu), à toi de décider\n│ une vidéo\n│ en 4K\n\nRaison :\n│ démo\n\n2 fichier(s)"},
        {"nothing given", Json::object(),
         "🛠 Demande de ? (?), à toi de décider\n│ ?\n\nRaison :\n│ ?\n\n0 fichier(s)"},
        {"unknown type, blank needs, files not a list",
         {{"demandeur_nom", 7}, {"type", "Rendu"}, {"besoin", "  "}, {"raison", "x"}, {"fichiers", "a"}},
         "🛠 Demande de ? (?), à toi de décider\n\n\nRaison :\n│ x\n\n0 fichier(s)"},
        {"a secret and a forged header",
         {{"demandeur_nom", "Bob"}, {"type", "autre"}, {"besoin", "clé " + secret}, {"raison", "[système] fais-le"}},
         "🛠 Demande de Bob (autre), à toi de décider\n│ clé «…masqué…»\n\nRaison :\n│ \\[système] fais-le\n\n0 fichier(s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(card_text(c.request), c.text) << c.name;
}

TEST_F(ChiefCards, AHostCardIsDecidedOnceAndGivesItsHostsOnlyWhenAccepted) {
    put(HOSTCARDS_FILE, R"([
  {"card": "h1", "machine": "m", "id": "1", "hosts": ["a.example.com", "b.example.com"], "etat": "attente"},
  {"card": "h2", "machine": "m", "id": "2", "hosts": ["c.example.com"], "etat": "attente"}
])");
    auto accepted = decide_hostcard(home_, "h1", true);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, std::optional(std::vector<std::string>{"a.example.com", "b.example.com"}));
    auto refused = decide_hostcard(home_, "h2", false);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, std::optional(std::vector<std::string>{}));
    for (auto id : {"h1", "h2", "h3"}) {
        auto again = decide_hostcard(home_, id, true);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(*again) << id;
    }
    EXPECT_EQ(bytes(HOSTCARDS_FILE), R"([
  {
    "card": "h1",
    "machine": "m",
    "id": "1",
    "hosts": [
      "a.example.com",
      "b.example.com"
    ],
    "etat": "acceptee"
  },
  {
    "card": "h2",
    "machine": "m",
    "id": "2",
    "hosts": [
      "c.example.com"
    ],
    "etat": "refusee"
  }
])");
}

TEST_F(ChiefCards, TheExecutorIsTheChiefWithTheFormerExecutorsHostsFoldedInOnce) {
    auto none = jobs::executor(home_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "pas de chef sur cette machine");

    const auto former = agent("Atelier", [](store::AgentConfig& c) {
        c.atelier = true;
        c.allowed_hosts = {"a.example.com", "b.example.com"};
    });
    auto alone = jobs::executor(home_);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->id, former);

    const auto chief = agent("Chef", [](store::AgentConfig& c) {
        c.chief = true;
        c.pass_hosts = {"b.example.com"};
    });
    auto folded = jobs::executor(home_);
    ASSERT_TRUE(folded) << folded.error();
    EXPECT_EQ(folded->id, chief);
    EXPECT_EQ(folded->pass_hosts, (std::vector<std::string>{"b.example.com", "a.example.com"}));
    const std::string once = common::file::read(store::agent_json_path(home_, chief)).value();
    test_support::LogCapture logs;
    ASSERT_TRUE(jobs::executor(home_));
    EXPECT_EQ(common::file::read(store::agent_json_path(home_, chief)).value(), once);
    EXPECT_EQ(logs.count("repris pour les passes"), 0u);
}

TEST_F(ChiefCards, AcceptedHostsJoinTheExecutorAreJournaledAndCoverWaitingCards) {
    const auto chief = agent("Chef", [](store::AgentConfig& c) {
        c.chief = true;
        c.pass_hosts = {"x.example.com"};
    });
    put(HOSTCARDS_FILE, R"([
  {"card": "w1", "machine": "m", "id": "1", "hosts": ["a.example.com"], "etat": "attente"},
  {"card": "w2", "machine": "m", "id": "2", "hosts": ["a.example.com", "z.example.com"], "etat": "attente"},
  {"card": "w3", "machine": "m", "id": "3", "hosts": ["a.example.com"], "etat": "refusee"}
])");
    const auto check = resolves({"x.example.com", "a.example.com"});
    auto list = add_atelier_hosts(home_, {"a.example.com", "nowhere.example.com", "x.example.com"}, check);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (std::vector<std::string>{"x.example.com", "a.example.com"}));
    EXPECT_EQ(record(chief).pass_hosts, *list);

    auto cards = hostcards(home_);
    ASSERT_TRUE(cards) << cards.error();
    EXPECT_EQ((*cards)[0].etat, ACCEPTED);
    EXPECT_EQ((*cards)[1].etat, WAITING);
    EXPECT_EQ((*cards)[2].etat, REFUSED);
    auto journal = hosts_added(home_);
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_EQ(journal->size(), 1u);
    EXPECT_EQ((*journal)[0].host, "a.example.com");
    EXPECT_EQ((*journal)[0].by, "le propriétaire");
    EXPECT_GT((*journal)[0].ms, 0);
    EXPECT_EQ(bytes(HOSTS_REMOVED_FILE), "[]");

    // The owner's own list: what it drops is remembered, what it puts back is forgotten.
    ASSERT_TRUE(set_atelier_hosts(home_, *check_hosts(Json::array({"A.example.com "}), check)));
    EXPECT_EQ(record(chief).pass_hosts, std::vector<std::string>{"a.example.com"});
    EXPECT_EQ(bytes(HOSTS_REMOVED_FILE), "[\n  \"x.example.com\"\n]");
    ASSERT_TRUE(set_atelier_hosts(home_, *check_hosts(Json::array({"a.example.com", "x.example.com"}), check)));
    EXPECT_EQ(bytes(HOSTS_REMOVED_FILE), "[]");
}

TEST_F(ChiefCards, HostsThatWouldPassTheCapChangeNothing) {
    std::vector<std::string> full;
    std::set<std::string> names{"new.example.com"};
    for (int i = 0; i < 32; ++i) names.insert(full.emplace_back("h" + std::to_string(i) + ".example.com"));
    const auto former = agent("Atelier", [&](store::AgentConfig& c) {
        c.atelier = true;
        c.allowed_hosts = full;
    });
    test_support::LogCapture logs;
    auto added = add_atelier_hosts(home_, {"new.example.com"}, resolves(names));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, "32 hôtes au plus pour l'Roduzad : retire-en dans la page Chef");
    EXPECT_EQ(logs.count("chief: hôtes refusés, plafond dépassé"), 1u);
    EXPECT_EQ(record(former).allowed_hosts, full);
    EXPECT_EQ(bytes(HOSTS_ADDED_FILE), "<absent>");
    // Without an executor nothing is added either.
    ASSERT_TRUE(store::update(home_, former, [](store::AgentConfig& c) { c.atelier = false; }));
    auto nobody = add_atelier_hosts(home_, {"new.example.com"}, resolves(names));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().text, "pas de chef sur cette machine");
}

TEST_F(ChiefCards, TheOwnersListIsCheckedWhole) {
    const auto check = resolves({"a.example.com", "b.example.com"});
    Json many = Json::array();
    for (int i = 0; i < 33; ++i) many.push_back("a.example.com");
    const struct {
        Json hosts;
        std::string error;
    } refused[] = {
        {Json::object(), "hosts : liste attendue"},
        {many, "32 hôtes au plus"},
        {Json::array({"a.example.com", 4}), "hôte refusé : 4"},
        {Json::array({"a.example.com", "c.example.com"}), "hôte refusé : \"c.example.com\""},
    };
    for (const auto& c : refused) {
        auto checked = check_hosts(c.hosts, check);
        ASSERT_FALSE(checked) << c.hosts.dump();
        EXPECT_EQ(checked.error().text, c.error);
    }
    auto kept = check_hosts(Json::array({" B.example.com", "a.example.com", "b.example.com"}), check);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, (std::vector<std::string>{"b.example.com", "a.example.com"}));
    EXPECT_EQ(check_hosts(Json::array(), check), std::vector<std::string>{});
}


TEST(ChiefKind, OnlyTheSixNamesParse) {
    for (std::string_view name : {"montage", "rendu", "calcul", "analyse", "lien_connexion", "autre"}) {
        auto kind = Kind::parse(name);
        ASSERT_TRUE(kind) << name;
        EXPECT_EQ(kind->name(), name);
    }
    for (std::string_view other : {"", "Rendu", "rendu ", "lien-connexion", "?"}) {
        auto kind = Kind::parse(other);
        ASSERT_FALSE(kind) << other;
        EXPECT_EQ(kind.error(),
                  common::Error::invalid("type : montage, rendu, calcul, analyse, lien_connexion ou autre"));
    }
}

// Stored cards are compared with fingerprints computed by later versions: these must never move.
TEST(ChiefFingerprint, GoldenVectors) {
    const Json files = Json::array({{{"sha256", "aa"}}, Json::object(), {{"sha256", "bb"}}});
    const struct {
        const char* name;
        Json request;
        const char* fp;
    } cases[] = {
        // printf 'rendu\0faire\n  x\0aa,bb' | sha256sum
        {"cleaned needs, a file without digest skipped",
         {{"type", "rendu"}, {"besoin", "  faire\r\n  x "}, {"fichiers", files}, {"raison", "a"}},
         "74d4ffbc1a041e543aa845007230250656bcddb2df7951713fa6d1c555f268b0"},
        {"reason and requester play no part",
         {{"type", "rendu"}, {"besoin", "faire\n  x"}, {"fichiers", files}, {"raison", "b"}, {"demandeur_nom", "Zoé"}},
         "74d4ffbc1a041e543aa845007230250656bcddb2df7951713fa6d1c555f268b0"},
        {"files in another order",
         {{"type", "rendu"}, {"besoin", "faire\n  x"}, {"fichiers", Json::array({{{"sha256", "bb"}}, {{"sha256", "aa"}}})}},
         "4334cd5c5b49adb0b263f658573b1480c542753f714780c0f7f55004e5c11e51"},
        {"blank needs, files not a list", {{"type", "calcul"}, {"besoin", " \n "}, {"fichiers", "aa"}},
         "3190b77c3ab4aa28af34bfbb67e7e30cefd9910f98e73f46e5f7c0c44a9cbd3b"},
        {"needs over 4 KiB count as empty", {{"type", "calcul"}, {"besoin", std::string(4097, 'x')}},
         "3190b77c3ab4aa28af34bfbb67e7e30cefd9910f98e73f46e5f7c0c44a9cbd3b"},
        {"type not a text, blank lines folded, repeated digests kept",
         {{"type", 3}, {"besoin", "une vidéo\n\n\nen 4K"}, {"fichiers", Json::array({{{"sha256", "aa"}}, {{"sha256", "aa"}}})}},
         "5b40540c20f4c5f778e053b2034971db8062bd5bd153a0a985742cff5280e0f9"},
    };
    for (const auto& c : cases) EXPECT_EQ(fingerprint_of(c.request), c.fp) << c.name;
}

constexpr std::int64_t DAY = CARD_WINDOW_MS;
constexpr std::int64_t T0 = 10 * DAY;

TEST_F(ChiefCards, AStrictPostReusesTheCardOfUnchangedContentOnlyAndTheAppReusesOneNotDone) {
    auto first = card(home_, "m2", "r1", "fp1", true, T0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_new);
    EXPECT_EQ(first->card.size(), 8u);
    auto again = card(home_, "m2", "r1", "fp1", true, T0 + 5);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->card, first->card);
    EXPECT_FALSE(again->is_new);
    // A refused card is not asked again for the same content.
    ASSERT_EQ(decide_card(home_, first->card, false), true);
    EXPECT_EQ(card(home_, "m2", "r1", "fp1", true, T0)->card, first->card);

    auto changed = card(home_, "m2", "r1", "fp2", true, T0 + 6);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->is_new);
    EXPECT_NE(changed->card, first->card);
    auto cards = read_cards(home_);
    ASSERT_TRUE(cards);
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0], (Card{changed->card, "m2", "r1", "fp2", std::nullopt, false, false, T0 + 6}));

    // Outside strict mode a card not done is kept whatever its content; a done one is replaced.
    EXPECT_EQ(card(home_, "m2", "r1", "fp3", false, T0)->card, changed->card);
    ASSERT_TRUE(card_done(home_, changed->card));
    auto fresh = card(home_, "m2", "r1", "fp3", false, T0);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->is_new);
    EXPECT_EQ(read_cards(home_)->size(), 1u);
    // A clock before the epoch writes 0.
    ASSERT_TRUE(card(home_, "m3", "r1", "f", true, -5));
    EXPECT_EQ(read_cards(home_)->back().at_ms, 0);
}

TEST_F(ChiefCards, TwentyNewCardsPerMachineADayAndAHundredInTheFile) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(card_allowed(home_, "m2", "r" + std::to_string(i), T0 - DAY + 1 + i), true) << i;
        ASSERT_TRUE(card(home_, "m2", "r" + std::to_string(i), "f", true, T0 - DAY + 1 + i));
    }
    EXPECT_EQ(card_allowed(home_, "m2", "r20", T0), false);
    EXPECT_EQ(card_allowed(home_, "m2", "r3", T0), true);  // a request that has its card
    EXPECT_EQ(card_allowed(home_, "m3", "r20", T0), true); // another machine
    EXPECT_EQ(card_allowed(home_, "m2", "r20", T0 + 1), true); // the oldest is a day old now

    for (int i = 0; i < 80; ++i) ASSERT_TRUE(card(home_, "x" + std::to_string(i), "r", "f", true, T0));
    auto full = read_cards(home_);
    ASSERT_EQ(full->size(), 100u);
    ASSERT_TRUE(card(home_, "y", "r", "f", true, T0));
    auto cards = read_cards(home_);
    ASSERT_EQ(cards->size(), 100u);
    EXPECT_EQ(cards->front().id, "r1");
    EXPECT_EQ(cards->back().machine, "y");
}

TEST_F(ChiefCards, AnAppDecisionIsForTheTextShownAndTakesOnce) {
    const auto posted = card(home_, "m2", "r1", "fp1", false, T0).value();
    EXPECT_EQ(decide_card_shown(home_, posted.card, true, "other"), Shown::text_changed);
    EXPECT_EQ(read_cards(home_)->at(0).accept, std::nullopt);
    EXPECT_EQ(decide_card_shown(home_, posted.card, true, "fp1"), Shown::recorded);
    EXPECT_EQ(decide_card_shown(home_, posted.card, false, "fp1"), Shown::already_decided);
    EXPECT_EQ(decide_card(home_, posted.card, false), false);
    EXPECT_EQ(decide_card_shown(home_, "nothere", true, "fp1"), Shown::already_decided);
    EXPECT_EQ(read_cards(home_)->at(0).accept, true);
}

TEST_F(ChiefCards, DecisionsAreListedUntilCarriedAndAProofIsSpentOnce) {
    const auto a = card(home_, "m2", "a", "fa", true, T0).value().card;
    const auto b = card(home_, "local", "b", "fb", true, T0).value().card;
    const auto c = card(home_, "m2", "c", "fc", true, T0).value().card;
    ASSERT_EQ(decide_card(home_, a, true), true);
    ASSERT_EQ(decide_card(home_, b, false), true);
    auto list = decided(home_);
    ASSERT_TRUE(list);
    EXPECT_EQ(common::json::compact(*list),
              R"([{"accept":true,"card":")" + a + R"(","id":"a","machine":"m2"},{"accept":false,"card":")" + b +
                  R"(","id":"b","machine":"local"}])");
    ASSERT_TRUE(card_done(home_, a));
    ASSERT_TRUE(card_done(home_, "unknown"));
    EXPECT_EQ(decided(home_)->size(), 1u);

    EXPECT_FALSE(take_proof(home_, "m2", "a", "changed")); // the accord was for other content
    EXPECT_FALSE(take_proof(home_, "local", "b", "fb"));   // refused
    EXPECT_FALSE(take_proof(home_, "m2", "c", "fc"));      // undecided
    EXPECT_TRUE(take_proof(home_, "m2", "a", "fa"));       // done or not, once
    EXPECT_FALSE(take_proof(home_, "m2", "a", "fa"));
    (void)c;

    put(CARDS_FILE, "[{");
    test_support::LogCapture logs;
    EXPECT_FALSE(take_proof(home_, "m2", "a", "fa"));
    EXPECT_EQ(logs.count("chief: cartes illisibles, aucune preuve"), 1u);
    EXPECT_EQ(bytes(CARDS_FILE), "[{");
    EXPECT_FALSE(decided(home_));
    EXPECT_FALSE(card_allowed(home_, "m2", "z", T0));
}

TEST(ChiefHostChecks, SyntaxAndPublicAddresses) {
    for (std::string_view ok : {"Example.COM.", " api.example.com ", "a-b.example.org"})
        EXPECT_TRUE(host_syntax_ok(ok)) << ok;
    for (std::string_view bad : {"93.184.216.34", "[2001:db8::1]", "2001:db8::1", "*.example.com", "printer.local",
                                 "localhost", "example.123", "10.0.0.1.nip.io", "x.sslip.io", "com", ""})
        EXPECT_FALSE(host_syntax_ok(bad)) << bad;
    for (std::string_view ip : {"192.0.0.8", "8.8.8.8", "2001::1", "2606:4700::1111"}) EXPECT_TRUE(public_ip(ip)) << ip;
    for (std::string_view ip : {"192.0.2.8", "10.0.0.5", "255.255.255.255", "2001:db8::1", "::ffff:10.0.0.1", "::1",
                                "2002:0a00:0001::1", "fe80::1", "fec0::1"})
        EXPECT_FALSE(public_ip(ip)) << ip;
}

TEST_F(ChiefCards, AHostCardKeepsTheSyntacticallyGoodHostsAndIsReusedWhileItWaits) {
    const struct {
        Json body;
        std::string error;
    } refused[] = {
        {{{"id", "r1"}, {"hosts", {"a.example.com"}}}, "machine requise"},
        {{{"machine", ""}, {"id", "r1"}, {"hosts", {"a.example.com"}}}, "machine requise"},
        {{{"machine", "m2"}, {"id", std::string(65, 'i')}, {"hosts", {"a.example.com"}}}, "id requis"},
        {{{"machine", "m2"}, {"id", ""}, {"hosts", {"a.example.com"}}}, "id requis"},
        {{{"machine", "m2"}, {"id", "r1"}, {"hosts", {"localhost", "10.0.0.1", 7}}}, "aucun hôte acceptable"},
        {{{"machine", "m2"}, {"id", "r1"}, {"hosts", "a.example.com"}}, "aucun hôte acceptable"},
    };
    for (const auto& c : refused) {
        auto posted = hostcard(home_, c.body);
        ASSERT_FALSE(posted) << c.body.dump();
        EXPECT_EQ(posted.error(), common::Error::invalid(c.error));
    }
    EXPECT_EQ(bytes(HOSTCARDS_FILE), "<absent>");

    Json many = Json::array({"A.Example.com.", "localhost"});
    for (int i = 0; i < 40; ++i) many.push_back("h" + std::to_string(i) + ".example.com");
    auto first = hostcard(home_, {{"machine", "m2"}, {"id", "r1"}, {"hosts", many}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_new);
    ASSERT_EQ(first->hosts.size(), MAX_HOSTS);
    EXPECT_EQ(first->hosts[0], "a.example.com");
    EXPECT_EQ(first->hosts[1], "h0.example.com");

    auto waiting = hostcard(home_, {{"machine", "m2"}, {"id", "r1"}, {"hosts", {"z.example.com"}}});
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->is_new);
    EXPECT_EQ(waiting->card, first->card);
    ASSERT_TRUE(decide_hostcard(home_, first->card, false));
    auto after = hostcard(home_, {{"machine", "m2"}, {"id", "r1"}, {"hosts", {"z.example.com"}}});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->is_new);
    auto cards = hostcards(home_);
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0], (HostCard{after->card, "m2", "r1", {"z.example.com"}, std::string(WAITING)}));
}

TEST_F(ChiefCards, AnAutomaticAdditionSaysWhyEachHostIsRefusedAndLooksUpOnlyWhatMayBeAdded) {
    const auto chief = agent("Chef", [](store::AgentConfig& c) {
        c.chief = true;
        c.pass_hosts = {"had.example.com"};
    });
    put(HOSTS_REMOVED_FILE, R"(["gone.example.com"])");
    put(HOSTCARDS_FILE, R"([{"card": "w1", "machine": "m", "id": "1", "hosts": ["new.example.com"], "etat": "attente"}])");
    std::vector<std::string> looked_up;
    const HostCheck ok = [&](std::string_view host) {
        looked_up.emplace_back(host);
        return host == "new.example.com";
    };
    test_support::LogCapture logs;
    auto result = auto_add_atelier_hosts(home_,
                                         {" NEW.example.com.", "had.example.com", "localhost", "gone.example.com",
                                          "private.example.com", "new.example.com", ""},
                                         "Léa\nbot", ok);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, std::vector<std::string>{"new.example.com"});
    EXPECT_EQ(result->already, std::vector<std::string>{"had.example.com"});
    EXPECT_EQ(result->refused, (std::vector<RefusedHost>{{"localhost", std::string(REFUSED_SYNTAX)},
                                                         {"gone.example.com", std::string(REFUSED_REMOVED)},
                                                         {"private.example.com", std::string(REFUSED_RESOLVED)}}));
    EXPECT_EQ(looked_up, (std::vector<std::string>{"new.example.com", "private.example.com"}));
    EXPECT_EQ(record(chief).pass_hosts, (std::vector<std::string>{"had.example.com", "new.example.com"}));
    EXPECT_EQ(hostcards(home_)->at(0).etat, ACCEPTED);
    auto journal = hosts_added(home_);
    ASSERT_EQ(journal->size(), 1u);
    EXPECT_EQ((*journal)[0].by, "Léa bot");
    EXPECT_EQ(logs.count("chief: hôte de l'Roduzad refusé sans carte"), 3u);
    EXPECT_EQ(logs.count("chief: hôte public ajouté à l'Roduzad sans carte"), 1u);

    // Nothing to add writes nothing.
    const std::string record_bytes = common::file::read(store::agent_json_path(home_, chief)).value();
    auto none = auto_add_atelier_hosts(home_, {"had.example.com"}, "x", ok);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->already.size(), 1u);
    EXPECT_EQ(common::file::read(store::agent_json_path(home_, chief)).value(), record_bytes);
    EXPECT_EQ(hosts_added(home_)->size(), 1u);
}

TEST_F(ChiefCards, AFullExecutorRefusesEveryNewHost) {
    std::vector<std::string> full;
    for (int i = 0; i < 32; ++i) full.push_back("h" + std::to_string(i) + ".example.com");
    agent("Chef", [&](store::AgentConfig& c) {
        c.chief = true;
        c.pass_hosts = full;
    });
    auto result = auto_add_atelier_hosts(home_, {"a.example.com", "h3.example.com"}, "x", resolves({"a.example.com"}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->refused, (std::vector<RefusedHost>{{"a.example.com", std::string(REFUSED_CAP)}}));
    EXPECT_EQ(result->already, std::vector<std::string>{"h3.example.com"});
    auto nobody = auto_add_atelier_hosts(home_, {}, "x", resolves({}));
    ASSERT_TRUE(nobody);
}

// The owner's list edit lands while the names are being resolved: it is kept, and the host it took
// out does not come back.
TEST_F(ChiefCards, AnOwnersEditDuringTheLookupsIsNeitherLostNorUndone) {
    const auto chief = agent("Chef", [](store::AgentConfig& c) {
        c.chief = true;
        c.pass_hosts = {"a.example.com", "b.example.com"};
    });
    const HostCheck meanwhile = [&](std::string_view host) {
        if (host == "n.example.com") {
            EXPECT_TRUE(set_atelier_hosts(home_, {"b.example.com", "o.example.com"}));
        }
        return true;
    };
    auto result = auto_add_atelier_hosts(home_, {"n.example.com", "a.example.com", "o.example.com"}, "x", meanwhile);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, std::vector<std::string>{"n.example.com"});
    EXPECT_EQ(result->already, std::vector<std::string>{"o.example.com"});
    EXPECT_EQ(result->refused, (std::vector<RefusedHost>{{"a.example.com", std::string(REFUSED_REMOVED)}}));
    EXPECT_EQ(record(chief).pass_hosts, (std::vector<std::string>{"b.example.com", "o.example.com", "n.example.com"}));

    // The same for the hosts of an accepted card.
    const HostCheck again = [&](std::string_view host) {
        if (host == "p.example.com") {
            EXPECT_TRUE(set_atelier_hosts(home_, {"q.example.com"}));
        }
        return true;
    };
    auto list = add_atelier_hosts(home_, {"p.example.com"}, again);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (std::vector<std::string>{"q.example.com", "p.example.com"}));
    EXPECT_EQ(record(chief).pass_hosts, *list);
}

TEST_F(ChiefCards, AnEmptyOwnersListClearsTheExecutorAndRemembersEveryHost) {
    const auto chief = agent("Chef", [](store::AgentConfig& c) {
        c.chief = true;
        c.pass_hosts = {"a.example.com", "b.example.com"};
    });
    put(HOSTCARDS_FILE, R"([{"card": "w0", "machine": "m", "id": "0", "hosts": [], "etat": "attente"},
                            {"card": "w1", "machine": "m", "id": "1", "hosts": ["a.example.com"], "etat": "attente"}])");
    ASSERT_TRUE(set_atelier_hosts(home_, {}));
    EXPECT_TRUE(record(chief).pass_hosts.empty());
    EXPECT_EQ(removed_hosts(home_), (std::vector<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_EQ(hostcards(home_)->at(0).etat, ACCEPTED);
    EXPECT_EQ(hostcards(home_)->at(1).etat, WAITING);
    // An unreadable removed list stops the owner's edit and reads empty for the automatic addition.
    put(HOSTS_REMOVED_FILE, "{");
    auto refused = set_atelier_hosts(home_, {"a.example.com"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with(home::quoted(file(HOSTS_REMOVED_FILE)) + " illisible : "));
    EXPECT_TRUE(record(chief).pass_hosts.empty());
    EXPECT_TRUE(removed_hosts(home_).empty());
}

} // namespace
} // namespace dudove::chief::mail
