// Action boards on disk: the owner's decision, the lookups by card, removal, leases, and the file
// written back exactly in the record's form.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "chief/board.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using namespace chief::actions;
using common::json::Json;
namespace fs = std::filesystem;

constexpr std::int64_t POSTED = 1'700'000'000'000;

// A gated "agent_edit" as posting makes it, with a Telegram card and a key no record knows.
const std::string GATED = R"({
  "id": "a1",
  "kind": "agent_edit",
  "machine": null,
  "to": "bob",
  "text": "Robert",
  "args": {"agent": "bob", "champ": "nom"},
  "gate": {"card": "c1", "why": "réglage sensible d'un agent", "accept": null, "decided_ms": 0,
           "tg": {"chat_id": 111, "message_id": 7, "html": "🧭 carte"}},
  "at_ms": 1700000000000,
  "stray": 1
})";
const std::string MAIL = R"({"id": "m1", "kind": "send", "to": "alpha", "text": "salut", "at_ms": 5})";
const std::string FREE = R"({"id": "a2", "kind": "sessions", "machine": null, "to": "*", "text": "",
  "args": {"projet": null}, "at_ms": 1700000000000})";

// The id of the action found, "" for none, "<error>" for a failure.
std::string found_id(const std::expected<std::optional<Out>, common::Error>& found) {
    if (!found) return "<error>";
    return *found ? (*found)->id : "";
}

template <class T>
std::optional<common::Error> refused(const std::expected<T, common::Error>& result) {
    if (result) return std::nullopt;
    return result.error();
}

class ChiefBoard : public store_test::HomeFixture {
protected:
    void put(const Board& board, const std::string& json) {
        const fs::path path = board.path(home_);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << json;
    }
    std::string file(const Board& board) const { return common::file::read(board.path(home_)).value_or("<absent>"); }

    const Board chief = Board::chief();
};

TEST_F(ChiefBoard, TheBoardsLiveInTheHomeAndInTheLeadsTeamFolder) {
    EXPECT_EQ(chief.path(home_), home_.root / "chief-outbox.json");
    EXPECT_EQ(Board::of_lead("lea").path(home_), team::dir(home_, "lea") / "outbox.json");
    EXPECT_EQ(chief.label(), "chief:");
    EXPECT_EQ(Board::of_lead("lea").label(), "[team]");
}

TEST_F(ChiefBoard, TheOwnerDecidesOnceWithinADayOfPosting) {
    struct Case {
        const char* name;
        std::int64_t now;
        bool decided_before;
        std::string card;
        Decided expected;
    };
    const Case cases[] = {
        {"fresh", POSTED + 1000, false, "c1", Decided::Done},
        {"a millisecond before a day", POSTED + LIFETIME_MS - 1, false, "c1", Decided::Done},
        {"a day exactly", POSTED + LIFETIME_MS, false, "c1", Decided::Expired},
        {"already answered", POSTED + 1000, true, "c1", Decided::Already},
        {"expiry comes before an earlier answer", POSTED + LIFETIME_MS, true, "c1", Decided::Expired},
        {"no gate carries the card", POSTED + 1000, false, "zz", Decided::Unknown},
        {"an action's id is not its card", POSTED + 1000, false, "a1", Decided::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(chief, "[" + MAIL + "," + GATED + "]");
        if (c.decided_before) {
            ASSERT_EQ(decide_on(chief, home_, "c1", false, POSTED + 10), Decided::Done);
        }
        const auto before = chief::mail::read_outs(chief.path(home_));
        auto decided = decide_on(chief, home_, c.card, true, c.now);
        ASSERT_TRUE(decided) << decided.error();
        EXPECT_EQ(*decided, c.expected);
        auto action = card_out_on(chief, home_, "c1");
        ASSERT_TRUE(action && *action);
        if (c.expected == Decided::Done) {
            EXPECT_EQ((*action)->gate->accept, true);
            EXPECT_EQ((*action)->gate->decided_ms, c.now);
        } else {
            EXPECT_TRUE(chief::mail::read_outs(chief.path(home_)) == before); // rewritten the same
        }
    }
}

TEST_F(ChiefBoard, TheFileIsWrittenBackInTheRecordsOwnForm) {
    put(chief, "[" + MAIL + "," + GATED + "]");
    ASSERT_EQ(decide_on(chief, home_, "c1", false, POSTED + 42), Decided::Done);
    EXPECT_EQ(file(chief), R"([
  {
    "id": "m1",
    "kind": "send",
    "machine": null,
    "to": "alpha",
    "text": "salut",
    "at_ms": 5
  },
  {
    "id": "a1",
    "kind": "agent_edit",
    "machine": null,
    "to": "bob",
    "text": "Robert",
    "args": {
      "agent": "bob",
      "champ": "nom"
    },
    "gate": {
      "card": "c1",
      "why": "réglage sensible d'un agent",
      "accept": false,
      "decided_ms": 1700000000042,
      "tg": {
        "chat_id": 111,
        "message_id": 7,
        "html": "🧭 carte"
      }
    },
    "at_ms": 1700000000000
  }
])");
    EXPECT_EQ(mode_of(chief.path(home_)), 0600u);
}

TEST_F(ChiefBoard, AnUnreadableBoardIsReportedAndNeverWrittenOver) {
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"not a list", "{}"},
        {"empty", ""},
        {"an entry without to", R"([{"id": "x", "kind": "send"}])"},
        {"a duplicate key", R"([{"id": "x", "id": "y", "kind": "send", "to": "a"}])"},
        {"a gate without why", R"([{"id": "x", "kind": "sessions", "to": "*", "gate": {"card": "c1"}}])"},
    };
    const std::string prefix = home::quoted(chief.path(home_)) + " illisible : ";
    for (const auto& [name, content] : damaged) {
        SCOPED_TRACE(name);
        put(chief, content);
        auto decided = decide_on(chief, home_, "c1", true, POSTED);
        ASSERT_FALSE(decided);
        EXPECT_TRUE(decided.error().text.starts_with(prefix)) << decided.error();
        auto removed = remove_on(chief, home_, "x");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), decided.error());
        auto found = card_out_on(chief, home_, "c1");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), decided.error());
        EXPECT_EQ(card_tg_on(chief, home_, "c1"), std::nullopt);
        EXPECT_EQ(file(chief), content);
    }
}

TEST_F(ChiefBoard, AMissingBoardIsEmptyAndALeadsFolderIsMadeByTheFirstChange) {
    const Board lead = Board::of_lead("lea");
    EXPECT_EQ(found_id(card_out_on(lead, home_, "c1")), "");
    EXPECT_EQ(card_tg_on(lead, home_, "c1"), std::nullopt);
    EXPECT_FALSE(fs::exists(team::dir(home_, "lea")));
    EXPECT_EQ(decide_on(lead, home_, "c1", true, POSTED), Decided::Unknown);
    EXPECT_EQ(file(lead), "[]");
}

TEST_F(ChiefBoard, LookupsFindTheCardsActionAndItsTelegramMessage) {
    const Board lead = Board::of_lead("lea");
    put(lead, "[" + FREE + "," + GATED + "]");
    auto found = card_out_on(lead, home_, "c1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "a1");
    EXPECT_EQ((*found)->args, common::json::Json({{"agent", "bob"}, {"champ", "nom"}}));
    EXPECT_EQ(card_tg_on(lead, home_, "c1"), (TgCard{111, 7, "🧭 carte"}));
    EXPECT_EQ(found_id(card_out_on(lead, home_, "a2")), "");

    // A gate without a Telegram message.
    put(lead, R"([{"id": "a3", "kind": "agent_create", "to": "neo", "gate": {"card": "c3", "why": "création d'un agent"}}])");
    auto bare = card_out_on(lead, home_, "c3");
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ((*bare)->text, "");
    EXPECT_EQ((*bare)->gate->accept, std::nullopt);
    EXPECT_EQ(card_tg_on(lead, home_, "c3"), std::nullopt);
}

TEST_F(ChiefBoard, RemovalDropsEveryEntryOfThatIdAndAnAbsentIdIsNoError) {
    put(chief, "[" + MAIL + "," + GATED + "," + GATED + "," + FREE + "]");
    ASSERT_TRUE(remove_on(chief, home_, "a1"));
    auto list = chief::mail::read_outs(chief.path(home_));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "m1");
    EXPECT_EQ((*list)[1].id, "a2");
    ASSERT_TRUE(remove_on(chief, home_, "nothing"));
    EXPECT_EQ(chief::mail::read_outs(chief.path(home_))->size(), 2u);
}

TEST_F(ChiefBoard, OnlyAnAcceptedYoungActionIsLeasedOnceAndOnlyItsLeaseDeliversIt) {
    put(chief, "[" + GATED + "," + FREE + "]");
    EXPECT_EQ(refused(take_on(chief, home_, "a1", POSTED + 1)),
              (common::Error::forbidden("action sans accord du propriétaire")));
    EXPECT_EQ(refused(take_on(chief, home_, "zz", POSTED + 1)), (common::Error::not_found("action inconnue")));
    ASSERT_EQ(decide_on(chief, home_, "c1", true, POSTED + 1), Decided::Done);
    EXPECT_EQ(refused(take_on(chief, home_, "a1", POSTED + LIFETIME_MS)),
              (common::Error::forbidden("action sans accord du propriétaire")));

    auto taken = take_on(chief, home_, "a1", POSTED + LIFETIME_MS - 1);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(taken->lease);
    EXPECT_EQ(taken->lease->size(), 32u);
    EXPECT_EQ(taken->lease->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(refused(take_on(chief, home_, "a1", POSTED + 2)), (common::Error::conflict("action déjà prise")));
    // A free action is taken whatever its age.
    EXPECT_TRUE(take_on(chief, home_, "a2", POSTED + 10 * LIFETIME_MS));

    EXPECT_EQ(refused(delivered_on(chief, home_, "a1", "wrong")), (common::Error::forbidden("bail inconnu")));
    EXPECT_EQ(refused(delivered_on(chief, home_, "a1", "")), (common::Error::forbidden("bail inconnu")));
    ASSERT_TRUE(delivered_on(chief, home_, "a1", *taken->lease));
    ASSERT_TRUE(delivered_on(chief, home_, "a1", *taken->lease)); // again with the same lease
    auto list = chief::mail::read_outs(chief.path(home_));
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].taken && (*list)[0].delivered);
    EXPECT_EQ((*list)[0].lease, taken->lease);
}

TEST_F(ChiefBoard, AnUnwritableLeadFolderFailsTheChange) {
    // A file where the team folder should be.
    fs::create_directories(home_.agent_dir("lea"));
    std::ofstream(team::dir(home_, "lea")) << "x";
    auto decided = decide_on(Board::of_lead("lea"), home_, "c1", true, POSTED);
    ASSERT_FALSE(decided);
    EXPECT_TRUE(decided.error().text.starts_with("dossier d'équipe de lea : ")) << decided.error();
}

TEST(ChiefBoardSummary, TheLineNamesTheActionAndItsTarget) {
    const auto out = [](std::string kind, std::string to, Json args, std::optional<std::string> machine = {}) {
        Out o;
        o.kind = std::move(kind);
        o.to = std::move(to);
        o.args = std::move(args);
        o.machine = std::move(machine);
        return o;
    };
    EXPECT_EQ(summary(out("agent_edit", "bob", {{"champ", "ame"}})), "changer « ame » de l'agent « bob »");
    EXPECT_EQ(summary(out("agent_edit", "bob", {{"champ", 3}}, "mac-2")),
              "changer « ? » de l'agent « bob » sur « mac-2 »");
    EXPECT_EQ(summary(out("agent_create", "Neo", Json::object(), "local")), "créer l'agent « Neo »");
    EXPECT_EQ(summary(out("agent_edit", "bob", {{"champ", "skills"}, {"skill", "revue"}})),
              "écrire le skill commun « revue »");
    EXPECT_EQ(summary(out("sessions", "*", Json::object())), "lister les sessions");
    EXPECT_EQ(summary(out("autre", "x", nullptr)), "action autre");
}

} // namespace
