// The journal of applied operations: a week and 200 entries at most, the undo check, and a
// journal that does not read set aside.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "optimizer/applied.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using common::json::Json;
namespace applied = optimizer::applied;
using test_support::mode_of;
using test_support::slurp;

constexpr std::int64_t APPLIED_NOW = 1'700'000'000'000;
const Json OP = Json::parse(R"({"agent":"mira","kind":"free_pattern_add","pattern":"p"})");
// An undo is a complete operation of its own, stored beside the one it reverses.
const Json UNDO = Json::parse(R"({"agent":"mira","kind":"free_pattern_remove","pattern":"p"})");

class Applied : public store_test::HomeFixture {};

TEST_F(Applied, AnEntryIsUndoneOnceByExactlyItsUndoWithinAWeek) {
    auto id = applied::record(home_, OP, UNDO, APPLIED_NOW);
    ASSERT_TRUE(id);
    // "a-" followed by 12 characters.
    EXPECT_EQ(id->size(), 14u);
    EXPECT_TRUE(id->starts_with("a-"));
    const auto file = home_.root / "optimizer" / "applied.json";
    EXPECT_EQ(mode_of(file), 0600u);
    // The exact text of the file: members come out in alphabetical order and a new entry starts
    // with undone set to false.
    EXPECT_EQ(slurp(file), R"([{"id":")" + *id + R"(","ms":1700000000000,"op":)" + common::json::compact(OP) +
                               R"(,"undo":)" + common::json::compact(UNDO) + R"(,"undone":false}])");

    // Objects compare by their members, whatever order they are given in.
    const Json reordered = Json::parse(R"({"pattern":"p","kind":"free_pattern_remove","agent":"mira"})");
    // The last millisecond in which the undo is accepted; at exactly KEEP_MS it is refused.
    EXPECT_TRUE(applied::undo_target(home_, reordered, *id, APPLIED_NOW + applied::KEEP_MS - 1));
    EXPECT_FALSE(applied::undo_target(home_, UNDO, *id, APPLIED_NOW + applied::KEEP_MS));
    // Knowing the id is not enough: the operation itself is refused where its undo is expected.
    EXPECT_FALSE(applied::undo_target(home_, OP, *id, APPLIED_NOW));
    EXPECT_FALSE(applied::undo_target(home_, UNDO, "a-000000000000", APPLIED_NOW));
    // Marking is a separate step from the check, and it is what makes the same request fail the
    // second time.
    ASSERT_TRUE(applied::mark_undone(home_, *id));
    EXPECT_FALSE(applied::undo_target(home_, UNDO, *id, APPLIED_NOW));

    auto none = applied::record(home_, OP, nullptr, APPLIED_NOW);
    // An entry recorded without an undo cannot be undone, even though the null asked for equals
    // the null stored.
    EXPECT_FALSE(applied::undo_target(home_, Json(nullptr), *none, APPLIED_NOW));
}

TEST_F(Applied, RecordingDropsTheWeekOldAndKeepsTheNewest200) {
    auto first = applied::record(home_, OP, UNDO, APPLIED_NOW);
    // Fills the journal to its limit with entries one millisecond apart, so the ms of the front
    // entry tells which ones were dropped.
    for (int i = 1; i < 200; ++i) ASSERT_TRUE(applied::record(home_, OP, UNDO, APPLIED_NOW + i));
    EXPECT_EQ(applied::read(home_).size(), 200u);
    ASSERT_TRUE(applied::record(home_, OP, UNDO, APPLIED_NOW + 200));
    auto entries = applied::read(home_);
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_NE(entries.front()["id"], *first);
    EXPECT_EQ(entries.front()["ms"], APPLIED_NOW + 1);

    // The cutoff falls at APPLIED_NOW+100. An entry exactly KEEP_MS old is dropped too, which
    // leaves 100 old entries.
    ASSERT_TRUE(applied::record(home_, OP, UNDO, APPLIED_NOW + 100 + applied::KEEP_MS));
    entries = applied::read(home_);
    ASSERT_EQ(entries.size(), 101u); // APPLIED_NOW+101 … APPLIED_NOW+200, and the new one
    EXPECT_EQ(entries.front()["ms"], APPLIED_NOW + 101);
}

TEST_F(Applied, AJournalThatIsNotAnArrayIsSetAside) {
    // Nothing has been recorded yet in this home, so the directory has to be made by hand.
    std::filesystem::create_directories(home_.root / "optimizer");
    test_support::spit(home_.root / "optimizer" / "applied.json", R"({"pas":"un tableau"})");
    EXPECT_TRUE(applied::read(home_).empty());
    EXPECT_FALSE(std::filesystem::exists(home_.root / "optimizer" / "applied.json"));
    std::size_t set_aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_.root / "trash" / "optimizer")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.starts_with("applied-") && name.ends_with(".json")) << name;
        // The content is moved unchanged, so nothing is lost when the journal does not read.
        EXPECT_EQ(slurp(e.path()), R"({"pas":"un tableau"})");
        ++set_aside;
    }
    EXPECT_EQ(set_aside, 1u);
    ASSERT_TRUE(applied::record(home_, OP, UNDO, APPLIED_NOW));
    // Recording works again straight away, in a journal that starts from empty.
    EXPECT_EQ(applied::read(home_).size(), 1u);
}

} // namespace
