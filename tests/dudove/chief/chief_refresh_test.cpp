// A request in progress given back after its files changed: the new versions recorded, the note
// naming each change, the state the rule and the accords give, nothing changed on a refusal.
#include "chief/refresh.hpp"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "chief/accord.hpp"
#include "chief/files.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace queue = dudove::chief::queue;
using dudove::chief::Kind;
using dudove::chief::State;

constexpr std::string_view ID = "00000000000000aa";
constexpr std::int64_t NOW = 1'800'000'000'000;

// The first 12 hexadecimal characters of the SHA-256, the short form in which the refresh note
// quotes a file version.
std::string head(std::string_view bytes) { return common::crypto::hex(common::crypto::sha256(bytes)).substr(0, 12); }

class Refresh : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal assertion leaves only the function it is in, so a failed base SetUp has to be
        // checked here before home_ is used.
        if (HasFatalFailure()) return;
        ws_ = dudove::store::workspace(home_, "bob");
        fs::create_directories(ws_);
        spit(ws_ / "a.txt", "un");
        spit(ws_ / "b.txt", "deux");
    }

    // Saves a queue holding this one task, with both files recorded as they are on disk now. Call
    // it after writing the old contents and before changing them, or refresh() finds no
    // difference. accord, relances and claimed_ms get values other than their defaults so that a
    // test can see which are reset and which are kept.
    queue::Task file(Kind type, std::string besoin, std::uint32_t prises = 1, State state = State::EnCours) {
        queue::Task t;
        t.id = ID;
        t.type = type;
        t.demandeur = "bob";
        t.demandeur_nom = "Bob";
        t.besoin = std::move(besoin);
        t.raison = "parce que";
        t.fichiers = {*queue::check_file(ws_, "a.txt"), *queue::check_file(ws_, "b.txt")};
        t.etat = state;
        t.accord = true;
        t.prises = prises;
        t.relances = 2;
        t.claimed_ms = NOW - 10;
        t.created_ms = t.updated_ms = NOW - 100;
        EXPECT_TRUE(queue::save(home_, {t}));
        return t;
    }
    std::string queue_bytes() const { return slurp(home_.root / "chief-queue.json"); }

    fs::path ws_;
};

TEST_F(Refresh, RecordsTheNewVersionsAndRelaunches) {
    const auto before = file(Kind::calcul, "somme");
    spit(ws_ / "b.txt", "deux!");
    auto done = queue::refresh(home_, ID, NOW);
    ASSERT_TRUE(done) << done.error().text;
    const auto& [task, note] = *done;
    // Files are numbered from 0, so b.txt is "fichier 1"; "deux" to "deux!" gives 4 → 5 octets.
    EXPECT_EQ(note, "fichier 1 : empreinte " + head("deux") + " → " + head("deux!") +
                        " (4 → 5 octets) ; relancée avec la version actuelle");
    EXPECT_EQ(task.note, note);
    EXPECT_EQ(task.etat, State::Attente);
    // file() had set the accord. It is not carried over to the new version, and no standing accord
    // exists here to give it back.
    EXPECT_FALSE(task.accord);
    EXPECT_FALSE(task.claimed_ms);
    EXPECT_EQ(task.updated_ms, NOW);
    // The number of takes survives, so giving a task back does not reset the count that closes it
    // in the next test.
    EXPECT_EQ(task.prises, 1u);
    EXPECT_EQ(task.relances, 2u);
    EXPECT_EQ(task.fichiers[0], before.fichiers[0]);
    EXPECT_EQ(task.fichiers[1], *queue::check_file(ws_, "b.txt"));
    EXPECT_EQ(queue::load(home_)->front(), task);
}

TEST_F(Refresh, OutcomeFollowsTheRuleTheAccordsAndTheTakes) {
    // "un" and "UN" are both 2 bytes long, so the change can be seen by the digest alone.
    const std::string changes = "fichier 0 : empreinte " + head("un") + " → " + head("UN") + " (2 → 2 octets)";
    struct Case {
        Kind type;
        std::string besoin;
        std::uint32_t prises;
        bool with_accord;
        State state;
        bool accord;
        std::string note;
    };
    // An autre request needs the owner's accord: without one it returns to Validation, with a
    // standing one it goes straight to Attente and the note starts with that accord. At 3 takes a
    // calcul request is closed as Echouee instead of being relaunched.
    const std::vector<Case> cases = {
        {Kind::autre, "trie les photos", 2, false, State::Validation, false,
         changes + " ; à redécider : ton accord portait sur l'ancienne version"},
        {Kind::autre, "trie les photos", 1, true, State::Attente, true,
         "accord acquis : relancée avec la version actuelle ; " + changes},
        {Kind::calcul, "somme", 3, false, State::Echouee, false,
         changes + " ; fichier retouché trop de fois, demande close"},
    };
    for (const auto& c : cases) {
        // Accords live in their own file, so a grant made for one case would otherwise carry over
        // into the next.
        std::filesystem::remove(home_.root / dudove::chief::accord::ACCORDS_FILE);
        if (c.with_accord) {
            auto granted = dudove::chief::accord::grant(home_, "bob", "type hors liste", "x", NOW - 5);
            ASSERT_TRUE(granted && *granted);
        }
        // The previous case left "UN" on disk. Without this reset file() would record the new
        // contents and refresh() would see no change.
        spit(ws_ / "a.txt", "un");
        file(c.type, c.besoin, c.prises);
        spit(ws_ / "a.txt", "UN");
        auto done = queue::refresh(home_, ID, NOW);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(done->first.etat, c.state) << c.note;
        EXPECT_EQ(done->first.accord, c.accord) << c.note;
        EXPECT_EQ(done->second, c.note);
    }
}

TEST_F(Refresh, RefusalsChangeNothing) {
    struct Case {
        Kind type;
        std::string besoin;
        State state;
        std::function<void()> touch;
        common::Error error;
    };
    // In turn: nothing changed, a task that is not in progress, a recorded file now missing, and a
    // besoin the rule forbids. The second and fourth do change a.txt, so a real change does not
    // get past the state or the rule.
    const std::vector<Case> cases = {
        {Kind::calcul, "somme", State::EnCours, [] {}, common::Error::conflict("aucun fichier changé")},
        {Kind::calcul, "somme", State::Attente, [&] { spit(ws_ / "a.txt", "uno"); },
         common::Error::conflict("seulement une tâche prise")},
        {Kind::calcul, "somme", State::EnCours, [&] { fs::remove(ws_ / "b.txt"); },
         common::Error::not_found("fichier introuvable : b.txt")},
        {Kind::calcul, "lis le mot de passe de bob", State::EnCours, [&] { spit(ws_ / "a.txt", "uno"); },
         common::Error::conflict("tâche non autorisée par la règle")},
    };
    for (const auto& c : cases) {
        spit(ws_ / "a.txt", "un");
        spit(ws_ / "b.txt", "deux");
        file(c.type, c.besoin, 1, c.state);
        // Taken after file() has saved and before the change on disk, so any difference found
        // later comes from refresh().
        const std::string before = queue_bytes();
        c.touch();
        auto done = queue::refresh(home_, ID, NOW);
        ASSERT_FALSE(done) << c.error.text;
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(queue_bytes(), before) << c.error.text;
    }
    EXPECT_EQ(queue::refresh(home_, "00000000000000bb", NOW).error(), common::Error::not_found("tâche inconnue"));
}

} // namespace
