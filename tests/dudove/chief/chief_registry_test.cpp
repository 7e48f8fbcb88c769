// The registry of the Chief's passes with a stand-in for the one-shot runner: preparation, inputs,
// the run and its confinement, the result, the outputs, closing, and a pass prepared again while
// the previous one still runs.
#include "chief/registry.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace jobs = dudove::chief::jobs;
namespace store = dudove::store;
using common::ErrorKind;
using common::json::Json;

constexpr std::int64_t REG_T0 = 1'700'000'000'000;
constexpr std::string_view PASS_ID = "00ab";

std::string reg_sha(std::string_view bytes) { return common::crypto::hex(common::crypto::sha256(bytes)); }

// An outcome with nothing but its text, which the registry records as a success; tests set
// is_error themselves to get a failure.
dudove::oneshot::Outcome reg_outcome(std::string text) {
    dudove::oneshot::Outcome out;
    out.text = std::move(text);
    return out;
}

class PassRegistry : public store_test::HomeFixture {
protected:
    // Creates the agent marked as chief, without which the registry refuses to prepare a pass, and
    // wires a registry whose runner is pass() below. Events are collected as "pass/agent" under
    // mu_, because they may arrive from the pass's thread while the test is reading.
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        auto chef = store::create(home_, {"Chef", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(chef);
        chef->chief = true;
        ASSERT_TRUE(store::save(home_, *chef));
        ws_ = store::workspace(home_, chef->id);
        registry_ = std::make_unique<jobs::Jobs>(jobs::Wiring{
            .run_pass = [this](const dudove::oneshot::OneShot& shot) { return pass(shot); },
            .emit = [this](std::string_view id, std::string_view agent) {
                std::lock_guard lock(mu_);
                emitted_.emplace_back(std::string(id) + "/" + std::string(agent));
            }});
    }
    void TearDown() override {
        // Lets a held pass finish before the registry goes, since its thread would otherwise stay
        // blocked in pass(). The home folder is removed last because the pass may still be writing
        // into it.
        release();
        registry_.reset();
        HomeFixture::TearDown();
    }

    // Stands in for the one-shot runner. The shot is recorded before the wait, so a test that sees
    // shots_.size() == 1 knows the pass has started and is held. Waiting gives up mu_, which lets
    // release() and the test take it. The planned files are written after the hold, as a real pass
    // would leave its outputs near its end.
    std::expected<dudove::oneshot::Outcome, common::Error> pass(const dudove::oneshot::OneShot& shot) {
        std::unique_lock lock(mu_);
        shots_.push_back(shot);
        cv_.wait(lock, [&] { return !hold_; });
        for (const auto& [name, bytes] : writes_) test_support::spit(*shot.folder / "out" / name, bytes);
        return outcome_;
    }
    void release() {
        std::lock_guard lock(mu_);
        hold_ = false;
        cv_.notify_all();
    }

    // The smallest complete preparation body. PASS_ID is fixed, so a second create() with it
    // prepares the same id again.
    Json request(std::string_view type, std::string_view need, Json files = Json::array()) const {
        return {{"id", PASS_ID}, {"type", type}, {"besoin", need}, {"machine", "m1"}, {"fichiers", std::move(files)},
                {"demandeur_nom", "Bob"}};
    }
    // A calcul pass with one input `bytes`, uploaded whole.
    void prepared(std::string_view bytes) {
        // The size and digest announced here are what put_input() and run() hold the bytes to. The
        // path "docs/a b.txt" is staged as "0-a_b.txt", the name the tests use on disk.
        const Json files = Json::array({{{"chemin", "docs/a b.txt"}, {"octets", bytes.size()}, {"sha256", reg_sha(bytes)}}});
        ASSERT_TRUE(registry_->create(home_, request("calcul", "somme", files), REG_T0));
        ASSERT_TRUE(registry_->put_input(home_, PASS_ID, 0, 0, bytes));
    }
    // value() throws for an unknown pass, so this is meant for a pass that has been prepared.
    std::string state() const { return registry_->view(PASS_ID).value()["etat"].get<std::string>(); }
    bool ended() const {
        auto s = state();
        return s == "faite" || s == "echouee";
    }

    fs::path ws_;
    std::unique_ptr<jobs::Jobs> registry_;
    // Guards hold_, shots_ and emitted_, which the test and the pass's thread both touch. writes_
    // and outcome_ are set before run() starts that thread.
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;
    std::vector<dudove::oneshot::OneShot> shots_;
    std::vector<std::pair<std::string, std::string>> writes_;
    dudove::oneshot::Outcome outcome_ = reg_outcome("fini");
    std::vector<std::string> emitted_;
};

TEST(PassInputs, StagedNamesKeepOnlySafeCharacters) {
    EXPECT_EQ(jobs::input_name(0, "docs/Mon rapport.pdf"), "0-Mon_rapport.pdf");
    EXPECT_EQ(jobs::input_name(2, ".env"), "2-env");
    // The folder part goes, then the leading dots. "é" and "$" become one underscore each, so a
    // letter of two UTF-8 bytes counts as one character. The index in front keeps names apart when
    // two paths end alike.
    EXPECT_EQ(jobs::input_name(1, "a/..é$.x"), "1-__.x");
    // A path with no last part still gives a usable name, thanks to the index.
    EXPECT_EQ(jobs::input_name(3, "dir/"), "3-");
}

TEST_F(PassRegistry, PreparationRefusesWhatItMustNot) {
    // Announces a size without sending any bytes: the limits have to act on the announcement,
    // before anything is uploaded.
    const auto file = [](std::uint64_t size) { return Json{{"chemin", "f"}, {"octets", size}, {"sha256", reg_sha("")}}; };
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(file(1));
    struct Case {
        Json body;
        ErrorKind kind;
        std::string text;
    };
    Json long_id = request("calcul", "x");
    long_id["id"] = std::string(65, 'a');
    Json g_id = request("calcul", "x");
    g_id["id"] = "0g";
    Json no_files = request("calcul", "x");
    no_files.erase("fichiers");
    // Nine files are too many. 268'435'456 bytes is 256 MiB: one file a byte above it is refused,
    // and so are two files of exactly that size plus one byte, 536'870'913 in total. The last two
    // cases come from the rule itself: sudo is refused whatever the type, and autre needs an
    // accord given on this machine.
    const std::vector<Case> cases{
        {long_id, ErrorKind::invalid, "id invalide"},
        {g_id, ErrorKind::invalid, "id invalide"},
        {no_files, ErrorKind::invalid, ""},
        {request("calcul", "x", nine), ErrorKind::too_large, "fichiers hors bornes"},
        {request("calcul", "x", Json::array({file(268'435'457)})), ErrorKind::too_large, "fichiers hors bornes"},
        {request("calcul", "x", Json::array({file(268'435'456), file(268'435'456), file(1)})),
         ErrorKind::too_large, "fichiers hors bornes"},
        {request("lien_connexion", "lien de connexion instagram @bob", Json::array({file(1)})), ErrorKind::invalid,
         "lien_connexion : plateforme et compte attendus, sans fichier"},
        {request("calcul", "lance sudo apt"), ErrorKind::conflict,
         "secret, droit ou configuration d'agent : jamais par une demande"},
        {request("autre", "relis le texte"), ErrorKind::conflict, "aucun accord local du propriétaire"},
    };
    for (const auto& c : cases) {
        auto made = registry_->create(home_, c.body, REG_T0);
        ASSERT_FALSE(made) << c.body.dump();
        EXPECT_EQ(made.error().kind, c.kind) << c.body.dump();
        // An empty text marks the case whose message ends in the JSON library's own words, so just
        // its beginning is checked.
        if (!c.text.empty()) EXPECT_EQ(made.error().text, c.text);
        else EXPECT_TRUE(made.error().text.starts_with("fichiers : ")) << made.error().text;
    }
    // None of the refused bodies may leave a half-prepared pass under its id.
    EXPECT_EQ(registry_->view(PASS_ID).error().text, "passe inconnue");
}

TEST_F(PassRegistry, TheDailyCapCountsAttemptsPerMachine) {
    // Ten refused by the rule still count.
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(registry_->create(home_, request("calcul", "sudo x"), REG_T0 + i));
    // Ten refusals plus twenty passes make 30 attempts. They all use one id, so preparing a pass
    // again also costs a place, and the next attempt is the 31st.
    for (int i = 10; i < 30; ++i) ASSERT_TRUE(registry_->create(home_, request("calcul", "x"), REG_T0 + i));
    auto over = registry_->create(home_, request("calcul", "x"), REG_T0 + 100);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::too_many);
    EXPECT_EQ(over.error().text, "trop de passes pour cette machine aujourd'hui");
    // The count belongs to the machine named in the request, so m2 can still prepare a pass while
    // m1 is at its limit.
    Json other = request("calcul", "x");
    other["machine"] = "m2";
    EXPECT_TRUE(registry_->create(home_, other, REG_T0 + 100));
    // A day after the oldest attempt, one place is free again.
    EXPECT_TRUE(registry_->create(home_, request("calcul", "x"), REG_T0 + jobs::DAY_MS));
    // The attempt made at REG_T0 has left the window, leaving 29, and the line above filled the
    // 30th place. The attempt refused at REG_T0 + 100 was not counted, or that line would have
    // failed too.
    EXPECT_FALSE(registry_->create(home_, request("calcul", "x"), REG_T0 + jobs::DAY_MS));
}

TEST_F(PassRegistry, InputsArriveInOrderAndWithinTheirSize) {
    const Json files = Json::array({{{"chemin", "a.txt"}, {"octets", 10u}, {"sha256", reg_sha("0123456789")}}});
    auto made = registry_->create(home_, request("calcul", "x", files), REG_T0);
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_TRUE(registry_->put_input(home_, PASS_ID, 0, 0, "01234567"));
    // 8 bytes are held, so a chunk at 10 would leave a hole. The message gives the expected
    // offset, from which a sender can resume.
    auto gap = registry_->put_input(home_, PASS_ID, 0, 10, "");
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().text, "décalage attendu : 8");
    // 8 + 3 is 11, over the 10 announced. The refused chunk must not be written even in part,
    // since offset 8 is still the right one for "89" below.
    auto longer = registry_->put_input(home_, PASS_ID, 0, 8, "89x");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().kind, ErrorKind::too_large);
    EXPECT_EQ(longer.error().text, "plus que la taille annoncée");
    EXPECT_EQ(registry_->put_input(home_, PASS_ID, 1, 0, "").error().text, "fichier inconnu");
    EXPECT_EQ(registry_->put_input(home_, "ff", 0, 0, "").error().text, "passe inconnue");
    ASSERT_TRUE(registry_->put_input(home_, PASS_ID, 0, 8, "89"));
    EXPECT_EQ(test_support::slurp(jobs::stage(home_, PASS_ID) / "in" / "0-a.txt"), "0123456789");
}

TEST_F(PassRegistry, ARunChecksItsInputsThenConfinesThePassAndRecordsItsEnd) {
    prepared("abc");
    // One byte changed, missing or added on disk: refused, still prepared.
    for (std::string_view staged : {"abd", "ab", "abcd"}) {
        // Changes the staged copy behind the registry's back: the digest has to be checked when
        // the pass runs, not just when the bytes arrive.
        test_support::spit(jobs::stage(home_, PASS_ID) / "in" / "0-a_b.txt", staged);
        auto wrong = registry_->run(home_, PASS_ID);
        ASSERT_FALSE(wrong) << staged;
        EXPECT_EQ(wrong.error().kind, ErrorKind::conflict);
        EXPECT_EQ(wrong.error().text, "empreinte fausse");
        EXPECT_EQ(state(), "preparee");
    }
    test_support::spit(jobs::stage(home_, PASS_ID) / "in" / "0-a_b.txt", "abc");

    // BLOCAGE.md is the file in which a pass says what stopped it. Its two lines become the
    // blocage object, and it stays out of livrables though it is listed in sorties, hence one
    // deliverable and two outputs below.
    writes_ = {{"film.mp4", "vidéo"}, {"BLOCAGE.md", "Raison : plus de place\nIl faut : un disque\n"}};
    outcome_.refused_hosts = {"cdn.example.org"};
    ASSERT_TRUE(registry_->run(home_, PASS_ID));
    // run() returns once the pass is launched, so its end has to be waited for.
    ASSERT_TRUE(test_support::eventually([&] { return ended(); }));

    const fs::path folder = ws_ / "jobs" / std::string(PASS_ID);
    // The folders are for the owner alone; the mask drops the file-type bits before comparing.
    for (const auto& p : {ws_ / "jobs", folder, folder / "out", folder / "tmp"})
        EXPECT_EQ(test_support::mode_of(p) & 0777, 0700u) << p;
    EXPECT_EQ(test_support::slurp(folder / "in" / "0-a_b.txt"), "abc");
    // The inputs were moved into the pass's folder, not copied, which is what makes a second run
    // fail at the end of this test.
    EXPECT_FALSE(fs::exists(jobs::stage(home_, PASS_ID) / "in"));

    ASSERT_EQ(shots_.size(), 1u);
    const auto& shot = shots_[0];
    EXPECT_EQ(shot.kind, "job");
    EXPECT_EQ(shot.label, "🛠 atelier 00ab");
    EXPECT_EQ(shot.tools, dudove::claude_cli::PassTools::Job);
    EXPECT_EQ(*shot.folder, folder);
    // One hour in milliseconds.
    EXPECT_EQ(shot.timeout, std::chrono::milliseconds(3'600'000));
    EXPECT_NE(shot.prompt.find("Fichiers : in/0-a_b.txt"), std::string::npos) << shot.prompt;
    EXPECT_TRUE(shot.system.starts_with("Tu es le Chef, en passe d'exécution")) << shot.system;

    const Json view = registry_->view(PASS_ID).value();
    EXPECT_EQ(view["etat"], "faite");
    EXPECT_EQ(view["note"], "fini");
    EXPECT_EQ(view["livrables"], Json::array({"film.mp4"}));
    EXPECT_EQ(view["blocage"], Json({{"il_faut", "un disque"}, {"raison", "plus de place"}}));
    EXPECT_EQ(view["hotes_refuses"], Json::array({"cdn.example.org"}));
    ASSERT_EQ(view["sorties"].size(), 2u);
    // Each listed digest and size is checked against the file on disk, since read_out() later
    // relies on the list to notice a change.
    for (const auto& o : view["sorties"]) {
        const std::string bytes = test_support::slurp(folder / "out" / o["nom"].get<std::string>());
        EXPECT_EQ(o["sha256"], reg_sha(bytes));
        EXPECT_EQ(o["octets"], bytes.size());
    }
    // The event follows the record.
    EXPECT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mu_);
        return emitted_ == std::vector<std::string>{"00ab/chef"};
    }));

    // The same pass cannot run twice: its inputs have gone into its folder.
    auto again = registry_->run(home_, PASS_ID);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::conflict);
    EXPECT_EQ(again.error().text, "fichier manquant");
}

TEST_F(PassRegistry, AFailedRunIsRecordedWithItsText) {
    prepared("abc");
    // Has to be replaced before run(), as the pass's thread reads it.
    outcome_ = reg_outcome("limite atteinte");
    outcome_.is_error = true;
    ASSERT_TRUE(registry_->run(home_, PASS_ID));
    ASSERT_TRUE(test_support::eventually([&] { return ended(); }));
    const Json view = registry_->view(PASS_ID).value();
    EXPECT_EQ(view["etat"], "echouee");
    EXPECT_EQ(view["note"], "limite atteinte");
    // Without a BLOCAGE.md the field is null, even for a failed pass.
    EXPECT_EQ(view["blocage"], Json());
    EXPECT_EQ(view["livrables"], Json::array());
}

TEST_F(PassRegistry, AJobsFolderThatIsALinkIsRefused) {
    prepared("abc");
    // The link leads to a real, empty folder, so a registry that followed it would succeed and
    // leave files there; the emptiness check below would catch that.
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", ws_ / "jobs");
    auto run = registry_->run(home_, PASS_ID);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text, "dossier jobs invalide");
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    // The refusal comes before the pass changes state, so it can be run once the folder is put
    // right.
    EXPECT_EQ(state(), "preparee");
}

// A pass prepared again under the same id while the first one runs is a new pass: the first
// one's end is not recorded into it.
TEST_F(PassRegistry, APassPreparedAgainIsNotWrittenByTheOldThread) {
    prepared("abc");
    {
        // Set before run(), or the pass could be over before the test prepares it again.
        std::lock_guard lock(mu_);
        hold_ = true;
    }
    outcome_.text = "ancienne passe";
    ASSERT_TRUE(registry_->run(home_, PASS_ID));
    // The old thread has to be inside pass() before the id is prepared again; otherwise the test
    // would not cover an end that arrives late.
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mu_);
        return shots_.size() == 1;
    }));
    ASSERT_TRUE(registry_->create(home_, request("calcul", "encore"), REG_T0 + 1));
    release();
    // Joins the old thread, so its end has had its chance to be recorded before the view is read.
    // release() comes first because this registry has no cut to free the held pass.
    registry_->stop();
    const Json view = registry_->view(PASS_ID).value();
    EXPECT_EQ(view["etat"], "preparee");
    EXPECT_EQ(view["note"], Json());
}

// The daemon's stop must not wait out a pass of an hour: the running pass is cut, then joined.
TEST_F(PassRegistry, AStopCutsTheRunningPassThenJoinsIt) {
    int cuts = 0;
    // Replaces the fixture's registry with one whose cut lets the held pass go, as stopping a real
    // runner would end its pass.
    registry_ = std::make_unique<jobs::Jobs>(jobs::Wiring{
        .run_pass = [this](const dudove::oneshot::OneShot& shot) { return pass(shot); },
        .cut = [&] {
            ++cuts;
            release();
        }});
    prepared("abc");
    {
        std::lock_guard lock(mu_);
        hold_ = true;
    }
    outcome_ = reg_outcome("coupée");
    outcome_.is_error = true;
    ASSERT_TRUE(registry_->run(home_, PASS_ID));
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mu_);
        return shots_.size() == 1;
    }));
    // No release() comes before this: a stop that joined before cutting would wait here without
    // end.
    registry_->stop();
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(state(), "echouee");
    // Nothing runs any more: a second stop cuts nothing.
    registry_->stop();
    EXPECT_EQ(cuts, 1);
    // The cut callback refers to the local `cuts`, so the registry must go before this function
    // returns rather than in TearDown().
    registry_.reset();
}

TEST_F(PassRegistry, OutputsAreReadByChunksWhileTheyStayAsListed) {
    prepared("abc");
    // Ten bytes over one chunk, so the output takes two reads: OUT_CHUNK bytes without eof, then
    // 10 with it.
    const std::string big(jobs::OUT_CHUNK + 10, 'x');
    writes_ = {{"big.bin", big}};
    ASSERT_TRUE(registry_->run(home_, PASS_ID));
    ASSERT_TRUE(test_support::eventually([&] { return ended(); }));
    auto first = registry_->read_out(home_, PASS_ID, 0, 0);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->data.size(), jobs::OUT_CHUNK);
    EXPECT_EQ(first->total, big.size());
    EXPECT_FALSE(first->eof);
    auto rest = registry_->read_out(home_, PASS_ID, 0, jobs::OUT_CHUNK);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->data.size(), 10u);
    EXPECT_TRUE(rest->eof);
    // An offset equal to the total is a valid read giving no bytes and eof, not an error.
    auto end = registry_->read_out(home_, PASS_ID, 0, big.size());
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->data.empty());
    EXPECT_TRUE(end->eof);
    EXPECT_EQ(registry_->read_out(home_, PASS_ID, 1, 0).error().text, "sortie inconnue");
    // Five bytes replace the listed output. A reader that already holds the first chunk must get a
    // conflict, not a mix of two versions.
    test_support::spit(ws_ / "jobs" / std::string(PASS_ID) / "out" / "big.bin", "court");
    auto changed = registry_->read_out(home_, PASS_ID, 0, 0);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ErrorKind::conflict);
    EXPECT_EQ(changed.error().text, "sortie changée");
}

TEST_F(PassRegistry, ClosingMovesBothFoldersToTheTrashAndForgetsThePass) {
    // The run moves the first inputs into the pass's folder under jobs; the later create() makes a
    // new staging folder. The two trash names differ by prefix and end in the time given to
    // close(), REG_T0 + 7.
    prepared("abc");
    ASSERT_TRUE(registry_->run(home_, PASS_ID));
    ASSERT_TRUE(test_support::eventually([&] { return ended(); }));
    // Staged again by a later preparation, so that both folders exist.
    ASSERT_TRUE(registry_->create(home_, request("calcul", "x"), REG_T0 + 5));
    ASSERT_TRUE(registry_->close(home_, PASS_ID, REG_T0 + 7));
    EXPECT_TRUE(fs::is_directory(home_.trash_dir() / "chief-job-00ab-1700000000007" / "in"));
    EXPECT_TRUE(fs::is_directory(home_.trash_dir() / "chief-stage-00ab-1700000000007" / "in"));
    EXPECT_FALSE(fs::exists(ws_ / "jobs" / std::string(PASS_ID)));
    EXPECT_EQ(registry_->view(PASS_ID).error().text, "passe inconnue");
    // Closing a pass already gone succeeds, so a caller unsure whether its first close arrived can
    // repeat it. A malformed id is still refused.
    EXPECT_TRUE(registry_->close(home_, PASS_ID, REG_T0 + 8));
    EXPECT_EQ(registry_->close(home_, "zz", REG_T0).error().text, "id invalide");
}

TEST_F(PassRegistry, WithoutAnExecutorThePassIsForgottenAndTheCloseRefused) {
    ASSERT_TRUE(registry_->create(home_, request("calcul", "x"), REG_T0));
    // Takes the chief mark away after the pass was prepared, so close() finds no agent whose
    // workspace could hold the pass's folder.
    ASSERT_TRUE(store::update(home_, "chef", [](store::AgentConfig& c) { c.chief = false; }));
    auto closed = registry_->close(home_, PASS_ID, REG_T0);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::conflict);
    EXPECT_EQ(closed.error().text, "pas de chef sur cette machine");
    // The close reported an error, yet the pass is gone from the registry, so a refusal here does
    // not mean that nothing changed.
    EXPECT_FALSE(registry_->view(PASS_ID));
    auto made = registry_->create(home_, request("calcul", "x"), REG_T0);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "pas de chef sur cette machine");
}

} // namespace
