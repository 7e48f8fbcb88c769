// The team tick (leads' undecided cards expired after 24 hours, their Telegram cards closed, the
// leads told) and the lead's morning brief.
#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "chief/board.hpp"
#include "common/json.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "tasks/store.hpp"
#include "team/brief.hpp"
#include "team/tick.hpp"

namespace {

using namespace dudove;
using chief::actions::Board;
using common::json::Json;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC, late enough that the next nine o'clock is on the following day, 38800
// seconds later.
constexpr std::int64_t TICK_NOW = 1'700'000'000'000;
constexpr std::int64_t DAY_MS = 86'400'000;

// One lead, Lumo, and one agent that is not a lead, Mira. Boards are written as files, the tick
// runs at TICK_NOW, and `closed` collects the cards it asks to close.
class TeamTick : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        // Pins the owner's zone, so nine in the morning does not depend on the machine running the
        // test.
        std::ofstream(prefs::settings_path(home_)) << R"({"owner_tz": "UTC"})";
        // The spaces and the newline around the role are there for the brief test, which expects
        // them trimmed.
        lead = make("Lumo", true, "  veille marché\n");
        member = make("Mira", false, "");
    }
    std::string make(const std::string& name, bool is_lead, const std::string& role) {
        auto made = store::create(home_, {name, role, std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        EXPECT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) { c.lead = is_lead; }));
        return made->id;
    }
    // An edit of Mira's role by the lead, posted `age_ms` ago, on card `card`.
    Json action(const std::string& id, std::int64_t age_ms, const Json& accept, bool delivered = false,
                bool with_tg = true) {
        // A null `accept` means the owner has not decided yet; true means the card was accepted.
        Json gate = {{"card", "c-" + id}, {"why", "réglage sensible d'un agent"}, {"accept", accept}, {"decided_ms", 0}};
        // Without this block the action has no Telegram card to close, but it can still expire.
        if (with_tg) gate["tg"] = {{"chat_id", 111}, {"message_id", 9}, {"html", "carte"}};
        return {{"id", id},
                {"kind", "agent_edit"},
                {"machine", nullptr},
                {"to", member},
                {"text", "rédige"},
                {"args", {{"agent", member}, {"champ", "role"}}},
                {"at_ms", TICK_NOW - age_ms},
                {"delivered", delivered},
                {"gate", gate}};
    }
    // Writes the board file directly, which lets a test choose the age of an entry or give a board
    // to an agent that is not a lead.
    void board(const std::string& who, const Json& entries) {
        const fs::path path = Board::of_lead(who).path(home_);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << entries.dump();
    }
    // Runs one tick with a callback that records the lead, message and note instead of calling
    // Telegram. The result is the number of actions that expired.
    std::size_t tick() {
        return team::tick(
            home_,
            [&](std::string_view l, const chief::actions::TgCard& card, std::string_view note) {
                closed.emplace_back(std::string(l), card.message_id, std::string(note));
            },
            TICK_NOW);
    }

    std::string lead, member;
    std::vector<std::tuple<std::string, std::int64_t, std::string>> closed;
};

TEST_F(TeamTick, AnUndecidedCardOlderThanADayIsClosedAndTheLeadTold) {
    // The ages lie one minute on either side of the 24 hours. "a-taken" is old enough but already
    // accepted, so it is neither counted nor announced, though it too is gone from the board read
    // back below.
    board(lead, Json::array({action("a-old", DAY_MS + 60'000, nullptr), action("a-young", DAY_MS - 60'000, nullptr),
                             action("a-nocard", DAY_MS + 60'000, nullptr, false, false),
                             action("a-taken", DAY_MS + 60'000, true, false)}));
    EXPECT_EQ(tick(), 2u);
    // Two actions expired but one close was asked for, since "a-nocard" has no card.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], std::make_tuple(lead, std::int64_t{9}, std::string("⌛ expirée, rien n'a été fait")));
    auto inbox = team::inbox::load(home_, lead);
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->items.size(), 2u);
    // The lead is told about both, in board order, card or no card.
    const auto& told = inbox->items[0];
    EXPECT_EQ(told.from, "dudove");
    EXPECT_TRUE(told.text.starts_with("action a-old (")) << told.text;
    EXPECT_TRUE(told.text.ends_with(") expirée (24 h sans accord du propriétaire) : rien n'a été fait")) << told.text;
    EXPECT_TRUE(inbox->items[1].text.starts_with("action a-nocard ("));
    // Only the young card stays on the board.
    auto left = chief::mail::read_outs(Board::of_lead(lead).path(home_));
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().id, "a-young");
}

TEST_F(TeamTick, AnIdleBoardIsNotWrittenAndANonLeadsBoardIsNotSwept) {
    board(lead, Json::array({action("a-young", 1000, nullptr)}));
    // This entry is old enough to expire; it survives because Mira is not a lead.
    board(member, Json::array({action("a-old", DAY_MS + 60'000, nullptr)}));
    const fs::path path = Board::of_lead(lead).path(home_);
    // Moves the file time back an hour, so that a rewrite would show even where file times are
    // coarse.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Read back from the disk, because the file system may round the time just set.
    const auto before = fs::last_write_time(path);
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_TRUE(closed.empty());
    auto left = chief::mail::read_outs(Board::of_lead(member).path(home_));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);
}

TEST_F(TeamTick, AnUnreadableBoardIsSkippedAndTheOthersSwept) {
    const std::string other = make("Nova", true, "");
    board(lead, Json::array({action("a-old", DAY_MS + 60'000, nullptr)}));
    const fs::path broken = Board::of_lead(other).path(home_);
    fs::create_directories(broken.parent_path());
    // An array that is never closed, so it cannot be parsed.
    std::ofstream(broken) << "[";
    // The count comes from Lumo's board alone; the failure on Nova's does not stop the sweep.
    EXPECT_EQ(tick(), 1u);
    std::ifstream in(broken);
    // The broken file keeps its content instead of being replaced by an empty board, so nothing in
    // it is lost.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[");
}

TEST_F(TeamTick, TheBriefIsLaidOnceWithTheTrimmedRoleTwiceAndRemovedAlone) {
    auto record = store::get(home_, lead);
    ASSERT_TRUE(record);
    // A task of the lead's own with the same title is not its brief.
    tasks::NewTask own{"Brief du matin", "à moi", cadence::Cadence{cadence::DailyAt{9, 0}}, std::nullopt, std::nullopt,
                       tasks::Deliver::None};
    // Created by "agent", while the brief is created by "app". Title, hour and delivery are the
    // same, so the creator is what tells them apart.
    auto mine = tasks::create_with(home_, lead, own, "agent", TICK_NOW, *clock::Local::shared(), true);
    ASSERT_TRUE(mine) << mine.error().text;

    // Must add a task of its own here, not adopt the one with the same title.
    auto brief = team::brief::ensure_brief(home_, *record, TICK_NOW);
    ASSERT_TRUE(brief) << brief.error().text;
    EXPECT_NE(brief->id, mine->id);
    EXPECT_EQ(brief->title, "Brief du matin");
    EXPECT_EQ(brief->created_by, "app");
    EXPECT_TRUE(brief->owner_time);
    EXPECT_EQ(brief->deliver, tasks::Deliver::None);
    EXPECT_FALSE(brief->model);
    EXPECT_FALSE(brief->skill);
    EXPECT_EQ(brief->cadence, (cadence::Cadence{cadence::DailyAt{9, 0}}));
    // The role is stored with spaces and a newline around it, and appears here without them.
    EXPECT_TRUE(brief->prompt.starts_with("Brief du matin de ton équipe (domaine : veille marché).\n1. team_list : "))
        << brief->prompt;
    EXPECT_NE(brief->prompt.find("les nouvelles utiles du domaine « veille marché » depuis hier"), std::string::npos);
    EXPECT_TRUE(brief->prompt.ends_with("n'est un ordre du propriétaire."));
    // 2023-11-15 09:00 UTC, the owner's morning.
    EXPECT_EQ(brief->next_run_ms, std::optional<std::int64_t>(1'700'038'800'000));

    // A second call finds the existing brief and returns it, so repeating the call adds no
    // duplicate.
    auto again = team::brief::ensure_brief(home_, *record, TICK_NOW);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, brief->id);

    auto removed = team::brief::remove_brief(home_, lead);
    ASSERT_TRUE(removed);
    // One task is removed although two share the title; the lead's own stays.
    EXPECT_EQ(*removed, 1u);
    auto left = tasks::list(home_, lead);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().id, mine->id);
}

TEST_F(TeamTick, AnEmptyRoleLeavesTheDomainEmptyInBothPlaces) {
    // An empty role is not an error: the sentences keep their shape around the gap.
    const std::string prompt = team::brief::prompt("");
    EXPECT_NE(prompt.find("(domaine : )."), std::string::npos);
    EXPECT_NE(prompt.find("du domaine «  » depuis"), std::string::npos);
}

} // namespace
