// Request notices: their checks, the duplicate rule, the cap, the file and the owner's line.
#include "chief/notices.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/json.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace mail = dudove::chief::mail;
using common::json::Json;
using ::testing::StartsWith;

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

Json step(std::string etat, std::string id = "r1") {
    return Json{{"machine", "m2"}, {"id", std::move(id)}, {"demandeur_nom", "Bob"}, {"type", "calcul"}, {"etat", std::move(etat)}};
}

Json with(Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
}

class ChiefNotices : public test_support::BareHomeFixture {
protected:
    fs::path file() const { return home_.root / "chief-notices.json"; }
    bool noted(const Json& body) {
        auto n = mail::notice(home_, body, 1000);
        EXPECT_TRUE(n) << body.dump() << (n ? "" : n.error().text);
        return n && n->fresh;
    }
};

TEST_F(ChiefNotices, RefusalsComeInOrderAndLeaveTheFileAlone) {
    const std::string blanks = " \u200B\t\u2060 ";
    const std::vector<std::pair<Json, std::string>> cases = {
        {with(with(step("x"), "type", "cuisine"), "etat", "perdue"), "type inconnu"},
        {with(step("attente"), "type", "Calcul"), "type inconnu"},
        {with(step("attente"), "type", nullptr), "type inconnu"},
        {step("Faite"), "état inconnu"},
        {step("attente", repeated("a", 65)), "id invalide"},
        {step("attente", ""), "id invalide"},
        {step("attente", "r-1"), "id invalide"},
        {with(step("attente"), "id", 7), "id invalide"},
        {with(step("attente"), "machine", blanks), "machine invalide"},
        {with(step("attente"), "machine", 3), "machine invalide"},
    };
    for (const auto& [body, error] : cases) {
        auto n = mail::notice(home_, body, 1);
        ASSERT_FALSE(n) << body.dump();
        EXPECT_EQ(n.error().kind, common::ErrorKind::invalid);
        EXPECT_EQ(n.error().text, error) << body.dump();
    }
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(noted(step("attente", repeated("a", 64))));
}

TEST_F(ChiefNotices, TheFileHoldsEachFieldAsWrittenAndCleaned) {
    const std::string secret = "ghp_" + repeated("A1b2", 9);
    ASSERT_TRUE(noted(with(with(step("bloquee"), "demandeur_nom", " \u200B "), "raison", "  ")));
    ASSERT_TRUE(noted(with(with(with(with(step("faite", "r2"), "raison", "ligne 1\nligne 2 " + repeated("x", 500) + secret),
                                          "il_faut", "un accès"),
                                     "livrable", "rapport.pdf"),
                                "machine", "  m\"2  ")));
    const std::string bytes = slurp(file());
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_THAT(bytes, StartsWith(R"([
  {
    "machine": "m2",
    "id": "r1",
    "demandeur_nom": "?",
    "type": "calcul",
    "etat": "bloquee",
    "raison": null,
    "ms": 1000
  },
  {
    "machine": "m'2",
    "id": "r2",
    "demandeur_nom": "Bob",
    "type": "calcul",
    "etat": "faite",
    "raison": "ligne 1ligne 2 xxx)"));
    EXPECT_EQ(bytes.back(), ']');
    auto list = mail::notices(home_);
    ASSERT_EQ(list->size(), 2u);
    const auto& done = (*list)[1];
    EXPECT_EQ(common::text::scalar_count(*done.raison), 200u);
    EXPECT_EQ(done.il_faut, "un accès");
    EXPECT_EQ(done.livrable, "rapport.pdf");
    EXPECT_FALSE((*list)[0].il_faut);

    // A secret within the kept 200 characters is masked.
    ASSERT_TRUE(noted(with(step("echouee", "r3"), "raison", "clé " + secret)));
    EXPECT_EQ(mail::notices(home_)->back().raison.value().find(secret), std::string::npos);
}

TEST_F(ChiefNotices, DuplicatesCountTheReasonOnlyForOpenSteps) {
    EXPECT_TRUE(noted(with(step("faite"), "raison", "un")));
    EXPECT_FALSE(noted(with(step("faite"), "raison", "deux")));
    EXPECT_TRUE(noted(with(step("bloquee"), "raison", "un")));
    EXPECT_TRUE(noted(with(step("bloquee"), "raison", "deux")));
    EXPECT_FALSE(noted(with(step("bloquee"), "raison", "un")));
    EXPECT_TRUE(noted(step("bloquee")));
    EXPECT_FALSE(noted(step("bloquee")));
    EXPECT_TRUE(noted(step("bloquee", "r2")));
    // A repeated step still rewrites the same bytes.
    const std::string before = slurp(file());
    fs::remove(file());
    std::ofstream(file()) << before;
    EXPECT_FALSE(noted(step("bloquee", "r2")));
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(mail::notices(home_)->size(), 5u);
}

TEST_F(ChiefNotices, TheFileKeepsTheNewestTwoHundred) {
    std::string list = "[";
    for (int i = 0; i < 200; ++i)
        list += (i ? "," : "") + Json{{"machine", "m"}, {"id", "r" + std::to_string(i)}, {"demandeur_nom", "?"},
                                      {"type", "autre"}, {"etat", "faite"}, {"ms", i}}
                                     .dump();
    std::ofstream(file()) << list << "]";
    ASSERT_TRUE(noted(step("faite", "nouveau")));
    auto kept = mail::notices(home_);
    ASSERT_EQ(kept->size(), 200u);
    EXPECT_EQ(kept->front().id, "r1");
    EXPECT_EQ(kept->back().id, "nouveau");
}

TEST_F(ChiefNotices, AnUnreadableFileIsNeverWritten) {
    std::ofstream(file()) << "{";
    auto n = mail::notice(home_, step("attente"), 1);
    ASSERT_FALSE(n);
    EXPECT_THAT(n.error().text, StartsWith(dudove::home::quoted(file()) + " illisible : "));
    EXPECT_FALSE(mail::notices(home_));
    EXPECT_EQ(slurp(file()), "{");
}

TEST(ChiefNoticeLines, OwnerLinesByState) {
    auto line = [](std::string etat, std::optional<std::string> raison = {}, std::optional<std::string> il_faut = {},
                   std::optional<std::string> livrable = {}) {
        return mail::owner_line(mail::Notice{"m2", "r1", "Bob", "calcul", std::move(etat), std::move(raison),
                                             std::move(il_faut), std::move(livrable), 0});
    };
    const std::string head = "calcul pour Bob (m2)";
    EXPECT_EQ(line("validation"), "📥 reçue : " + head + " — attend ta décision");
    EXPECT_EQ(line("validation", " le texte a changé.. "), "🔁 à redécider : " + head + " — « le texte a changé »");
    EXPECT_EQ(line("attente"), "📥 reçue : " + head);
    EXPECT_EQ(line("attente", "accord acquis le 3."), "📥 reçue : " + head + " — partie d'office (« accord acquis le 3 »)");
    EXPECT_EQ(line("attente", "relancée"), "🔁 de nouveau en attente : " + head + " — « relancée »");
    EXPECT_EQ(line("faite"), "✅ fait : " + head);
    EXPECT_EQ(line("faite", "x", {}, "out.zip."), "✅ fait : " + head + " — livré : out.zip.");
    EXPECT_EQ(line("bloquee"), "⚠️ pas pu : " + head +
                                   " — raison inconnue — ce qu'il faut de toi : regarde la demande dans la page Chef");
    EXPECT_EQ(line("bloquee", "pas d'accès", "un jeton."),
              "⚠️ pas pu : " + head + " — « pas d'accès » — ce qu'il faut de toi : « un jeton »");
    EXPECT_EQ(line("echouee"), "❌ échec : " + head);
    EXPECT_EQ(line("echouee", "panne"), "❌ échec : " + head + " — « panne »");
    EXPECT_EQ(line("refusee", "non"), "❌ refusée : " + head + " — « non »");
    EXPECT_EQ(line("en_cours"), std::nullopt);
    EXPECT_EQ(line("expiree", "x"), "❌ expirée : " + head + ", personne ne l'a prise");
}

} // namespace
