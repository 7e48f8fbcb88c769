// The request queue's file: the record's wire form, the unreadable file left alone, the timed
// sweep and the trimming past 500 records.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chief/queue.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "store_fixture.hpp"

namespace dudove::chief::queue {
namespace {

namespace fs = std::filesystem;
using common::json::Json;

// One day in milliseconds, the unit of the queue's times; the tests write ages as multiples of it,
// so 7 * QUEUE_DAY is 604'800'000.
constexpr std::int64_t QUEUE_DAY = 86'400'000;

// Gives created_ms and updated_ms the same moment, so that one number sets the record's age.
// claimed_ms stays unset: a State::EnCours task built here has no claim time until the test adds
// one.
Task task_at(std::string id, State state, std::int64_t created) {
    Task t;
    t.id = std::move(id);
    t.type = Kind::calcul;
    t.demandeur = "bob";
    t.demandeur_nom = "Bob";
    t.besoin = "somme";
    t.raison = "trop lourd";
    t.etat = state;
    t.created_ms = created;
    t.updated_ms = created;
    return t;
}

class ChiefQueue : public store_test::HomeFixture {
protected:
    fs::path file() const { return home_.root / QUEUE_FILE; }
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next read. Opening it truncates what an earlier case left.
    void put(std::string_view bytes) const { std::ofstream(file()) << bytes; }
    // A missing file gives "<absent>" instead of a throw, so a failed comparison shows what
    // happened.
    std::string bytes() const { return common::file::read(file()).value_or("<absent>"); }
};

TEST_F(ChiefQueue, ARecordWithoutItsOptionalKeysReadsWithDefaultsAndIsWrittenWithFifteenKeys) {
    // The record leaves out fichiers, accord, prises, claimed_ms, note and relances, and carries
    // one key the reader does not know, plus_tard. The unknown key must not make the file
    // unreadable, and it is gone after the save below.
    put(R"([{"id": "0123456789abcdef", "type": "lien_connexion", "demandeur": "bob", "demandeur_nom": "Bob",
  "besoin": "b", "raison": "r", "etat": "en_cours", "created_ms": 5, "updated_ms": 6, "plus_tard": [1]}])");
    auto tasks = load(home_);
    ASSERT_TRUE(tasks) << tasks.error().text;
    ASSERT_EQ(tasks->size(), 1u);
    const Task& t = tasks->front();
    EXPECT_EQ(t.type, Kind::lien_connexion);
    EXPECT_EQ(t.etat, State::EnCours);
    EXPECT_TRUE(t.fichiers.empty());
    EXPECT_FALSE(t.accord);
    EXPECT_EQ(t.prises, 0u);
    EXPECT_FALSE(t.claimed_ms);
    EXPECT_FALSE(t.note);
    EXPECT_EQ(t.relances, 0u);

    ASSERT_TRUE(save(home_, *tasks));
    // Compares the exact bytes: key order, two-space indent, null for an unset claimed_ms or note,
    // [] for no files. hotes is left out while it is empty, which is why there are fifteen keys
    // here and sixteen in the next test.
    EXPECT_EQ(bytes(), R"([
  {
    "id": "0123456789abcdef",
    "type": "lien_connexion",
    "demandeur": "bob",
    "demandeur_nom": "Bob",
    "besoin": "b",
    "raison": "r",
    "fichiers": [],
    "etat": "en_cours",
    "accord": false,
    "prises": 0,
    "claimed_ms": null,
    "created_ms": 5,
    "updated_ms": 6,
    "note": null,
    "relances": 0
  }
])");
}

TEST_F(ChiefQueue, EverySixteenKeysComeBackInOrderAndReadAgainTheSame) {
    Task t = task_at("00000000000000aa", State::EnCours, 10);
    t.fichiers = {{"a.txt", 3, std::string(64, 'e')}};
    t.accord = true;
    t.prises = 2;
    t.claimed_ms = 11;
    t.note = "accord acquis";
    t.hotes = {"example.org"};
    // The largest 32-bit unsigned value, which must come back without turning negative or being
    // cut.
    t.relances = 4294967295u;
    ASSERT_TRUE(save(home_, {t}));
    std::vector<std::string> keys;
    // parse_ordered keeps the keys in file order, so the comparison below also fails if two keys
    // merely swap places.
    const auto written = common::json::parse_ordered(bytes()).value();
    for (const auto& [key, value] : written.at(0).items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "demandeur", "demandeur_nom", "besoin", "raison",
                                              "fichiers", "etat", "accord", "prises", "claimed_ms", "created_ms",
                                              "updated_ms", "note", "hotes", "relances"}));
    auto back = load(home_);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->front(), t);
}

TEST_F(ChiefQueue, AnUnreadableFileFailsEveryReadAndEditAndIsNeverRewritten) {
    struct Case {
        const char* bytes;
        const char* cause;
    };
    // In turn: a required key absent, an object where the array should be, text cut short, a type
    // in the wrong letter case, and a time written as 1.0. The last two show that type names match
    // by case and that a time has to be a JSON integer, not merely a whole number.
    const Case cases[] = {
        {R"([{"id": "a", "type": "calcul", "demandeur": "b", "demandeur_nom": "B", "besoin": "x", "etat": "attente",
             "created_ms": 1, "updated_ms": 1}])",
         "missing field `raison`"},
        {"{}", "tableau JSON attendu"},
        {"[", "illisible"},
        {R"([{"id": "a", "type": "Calcul", "demandeur": "b", "demandeur_nom": "B", "besoin": "x", "raison": "r",
             "etat": "attente", "created_ms": 1, "updated_ms": 1}])",
         "type"},
        {R"([{"id": "a", "type": "calcul", "demandeur": "b", "demandeur_nom": "B", "besoin": "x", "raison": "r",
             "etat": "attente", "created_ms": 1.0, "updated_ms": 1}])",
         "created_ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        put(c.bytes);
        // The five ways into the queue must fail alike. The edit handed to with() would return 1,
        // so the error can come only from with() itself.
        for (auto failed : {read(home_, 0).error(), get(home_, "a", 0).error(), list(home_, std::nullopt, 0).error(),
                            counts(home_, 0).error(),
                            with(home_, 0, [](std::vector<Task>&) -> std::expected<int, common::Error> { return 1; })
                                .error()}) {
            EXPECT_EQ(failed.kind, common::ErrorKind::unreadable);
            EXPECT_TRUE(failed.text.starts_with("chief-queue.json illisible : ")) << failed.text;
            EXPECT_NE(failed.text.find(c.cause), std::string::npos) << failed.text;
        }
        // A save at this point would replace records that might still be recovered by hand.
        EXPECT_EQ(bytes(), c.bytes);
    }
}

TEST_F(ChiefQueue, TheSweepExpiresAndGivesBackLostClaimsOnlyStrictlyPastTheirTime) {
    const std::int64_t now = 100 * QUEUE_DAY;
    // Created at 0, so 100 days old at `now`. That a claim of exactly four hours stays in progress
    // shows that age alone does not expire a task someone has taken.
    auto claimed = [&](std::string id, std::uint32_t prises, std::int64_t at, std::string besoin = "somme") {
        Task t = task_at(std::move(id), State::EnCours, 0);
        t.prises = prises;
        t.claimed_ms = at;
        t.besoin = std::move(besoin);
        return t;
    };
    Task unclaimed = task_at("en_cours_sans", State::EnCours, 0);
    // Limits come in pairs, one record exactly at the limit and one a millisecond past it: 7 days
    // for Attente, 2 days for Validation, 14'400'000 ms (4 hours) for a claim. A lost claim goes
    // back to Attente, to Validation when its besoin names a path such as /home/x, or to Echouee
    // at its third take. Without a claim time the task is left as it is.
    std::vector<Task> tasks = {
        task_at("attente_7j", State::Attente, now - 7 * QUEUE_DAY),
        task_at("attente_7j1", State::Attente, now - 7 * QUEUE_DAY - 1),
        task_at("validation_48h", State::Validation, now - 2 * QUEUE_DAY),
        task_at("validation_48h1", State::Validation, now - 2 * QUEUE_DAY - 1),
        claimed("prise_4h", 1, now - 14'400'000),
        claimed("prise_perdue", 2, now - 14'400'001),
        claimed("prise_perdue_site", 1, now - 14'400'001, "relis /home/x"),
        claimed("prise_perdue_3", 3, now - 14'400'001),
        unclaimed,
    };
    ASSERT_TRUE(save(home_, tasks));
    auto swept = read(home_, now);
    ASSERT_TRUE(swept) << swept.error().text;
    std::vector<std::pair<State, std::optional<std::string>>> got;
    for (const Task& t : *swept) got.emplace_back(t.etat, t.note);
    using S = State;
    // Same order as `tasks`, so the sweep must keep positions. Among these outcomes, a note is
    // written only for the claim lost too many times.
    const std::vector<std::pair<State, std::optional<std::string>>> want = {
        {S::Attente, {}},    {S::Expiree, {}}, {S::Validation, {}}, {S::Expiree, {}},
        {S::EnCours, {}},    {S::Attente, {}}, {S::Validation, {}}, {S::Echouee, "prise perdue trop de fois"},
        {S::EnCours, {}},
    };
    EXPECT_EQ(got, want);
    EXPECT_FALSE((*swept)[5].claimed_ms);
    EXPECT_EQ((*swept)[5].updated_ms, now);
    // A record the sweep leaves alone is not restamped, unlike the one above that went back to
    // Attente.
    EXPECT_EQ((*swept)[0].updated_ms, now - 7 * QUEUE_DAY);
    EXPECT_EQ(load(home_).value(), *swept); // saved as swept
}

// What the status keeps of the counts holds until the sweep's first change, and not a
// millisecond longer.
TEST_F(ChiefQueue, TheNextSweepIsTheFirstMomentTheSweepChangesAnything) {
    Task claimed = task_at("prise", State::EnCours, 0);
    claimed.claimed_ms = 5 * QUEUE_DAY;
    // Each wanted time is the limit plus one millisecond, because a record exactly at its limit
    // still stands: a claim at day 5 gives day 5 + 14'400'000 + 1. An unclaimed or closed task
    // gives no time, as the sweep has nothing to do to it.
    const std::vector<std::pair<Task, std::optional<std::int64_t>>> cases = {
        {task_at("attente", State::Attente, QUEUE_DAY), 8 * QUEUE_DAY + 1},
        {task_at("validation", State::Validation, QUEUE_DAY), 3 * QUEUE_DAY + 1},
        {claimed, 5 * QUEUE_DAY + 14'400'001},
        {task_at("en_cours_sans", State::EnCours, 0), std::nullopt},
        {task_at("faite", State::Faite, 0), std::nullopt},
    };
    for (const auto& [task, want] : cases) {
        SCOPED_TRACE(task.id);
        EXPECT_EQ(next_sweep_ms({task}), want);
        if (!want) continue;
        // Two copies, because sweep() edits its argument in place and the second call has to start
        // from an unswept task.
        std::vector<Task> before = {task}, at = {task};
        EXPECT_FALSE(sweep(before, *want - 1));
        EXPECT_TRUE(sweep(at, *want));
    }
    // The earliest deadline wins: the Attente task would expire at day 9 + 1 ms, the Validation
    // one at day 4 + 1 ms.
    EXPECT_EQ(next_sweep_ms({task_at("a", State::Attente, 2 * QUEUE_DAY), task_at("v", State::Validation, 2 * QUEUE_DAY)}),
              4 * QUEUE_DAY + 1);
}

TEST_F(ChiefQueue, PastFiveHundredTheOldestClosedRequestsGoAndOpenOnesStay) {
    // 501 tasks, one over the limit, with id "1" the sole closed one. The open_only list reopens
    // it and adds 99 more, 600 open tasks. All are created at 0 and swept at 1, so no deadline
    // interferes with the trimming.
    std::vector<Task> tasks;
    for (int i = 0; i < 501; ++i) tasks.push_back(task_at(std::to_string(i), State::Attente, 0));
    tasks[1].etat = State::Faite;
    std::vector<Task> open_only = tasks;
    open_only[1].etat = State::Attente;
    for (int i = 0; i < 99; ++i) open_only.push_back(task_at("o" + std::to_string(i), State::Attente, 0));

    EXPECT_TRUE(sweep(tasks, 1));
    ASSERT_EQ(tasks.size(), 500u);
    EXPECT_EQ(tasks[0].id, "0");
    EXPECT_EQ(tasks[1].id, "2");
    // With nothing closed to remove, the list stays above 500 rather than lose an open request.
    // The result is true here too, so it does not prove that a record was dropped.
    EXPECT_TRUE(sweep(open_only, 1));
    EXPECT_EQ(open_only.size(), 600u);
}

TEST_F(ChiefQueue, ListIsNewestFirstAndCountsCountTheOpenStates) {
    // A missing file reads as an empty queue, not as an error, and reading does not create it.
    EXPECT_EQ(list(home_, std::nullopt, 0).value().size(), 0u);
    EXPECT_EQ(counts(home_, 0).value().open, 0u);
    EXPECT_FALSE(fs::exists(file()));
    std::vector<Task> tasks = {task_at("a", State::Validation, 1), task_at("b", State::EnCours, 1),
                               task_at("c", State::Faite, 1), task_at("d", State::Attente, 1)};
    tasks[1].demandeur = "zoe";
    ASSERT_TRUE(save(home_, tasks));
    auto all = list(home_, std::nullopt, 2).value();
    ASSERT_EQ(all.size(), 4u);
    // The four tasks share created_ms 1, so the tie goes to the one stored last.
    EXPECT_EQ(all.front().id, "d");
    auto zoe = list(home_, std::string_view("zoe"), 2).value();
    ASSERT_EQ(zoe.size(), 1u);
    EXPECT_EQ(zoe.front().id, "b");
    auto c = counts(home_, 2).value();
    // Validation, EnCours and Attente count as open; the Faite task does not.
    EXPECT_EQ(c.open, 3u);
    EXPECT_EQ(c.validation, 1u);
    EXPECT_EQ(get(home_, "c", 2).value()->etat, State::Faite);
    // An unknown id is a successful read holding nothing. The error side is kept for a queue that
    // cannot be read, so callers have to check both.
    EXPECT_FALSE(get(home_, "x", 2).value());
}

} // namespace
} // namespace dudove::chief::queue
