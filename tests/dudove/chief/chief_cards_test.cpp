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
#include "chief/mail.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace dudove::chief::mail {
namespace {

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

} // namespace
} // namespace dudove::chief::mail
