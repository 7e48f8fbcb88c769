/*
 * These tests pin down that doubt about the chief mark or the taint mark is settled on the strict
 * side. The chief answer comes from the agent's stored record, and a record that can't be read
 * counts as a yes. The taint mark lives both in a file under the home root and in process memory,
 * and either failing to write the file or losing its content leaves the memory mark standing.
 */
#include <string>

#include <gtest/gtest.h>

#include "chief/designation.hpp"
#include "chief/trust.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using test_support::slurp;
using test_support::spit;

class ChiefMarks : public store_test::HomeFixture {};

TEST_F(ChiefMarks, AnUnreadableRecordCountsAsTheChief) {
    auto a = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
    ASSERT_TRUE(a);
    EXPECT_FALSE(chief::is_chief(home_, a->id));
    ASSERT_TRUE(store::update(home_, a->id, [](store::AgentConfig& c) { c.chief = true; }));
    EXPECT_TRUE(chief::is_chief(home_, a->id));
    // The capture covers the broken record and the absent agent, one warning each, hence the count
    // of 2.
    test_support::LogCapture logs;
    spit(store::agent_json_path(home_, a->id), "{");
    EXPECT_TRUE(chief::is_chief(home_, a->id));
    EXPECT_TRUE(chief::is_chief(home_, "absent"));
    EXPECT_EQ(logs.count("chief: config illisible, règle stricte"), 2u);
}

TEST_F(ChiefMarks, TaintIsWrittenAndHeldInMemory) {
    EXPECT_FALSE(chief::trust::tainted(home_));
    // A record with "since" but no "why" is no taint, and taint() later keeps its 12.
    spit(home_.root / "chief-taint.json", R"({"since":12})");
    EXPECT_FALSE(chief::trust::tainted(home_));
    ASSERT_TRUE(chief::trust::taint(home_, "source non fiable"));
    EXPECT_EQ(slurp(home_.root / "chief-taint.json"), R"({"since":12,"why":"source non fiable"})");
    EXPECT_EQ(test_support::mode_of(home_.root / "chief-taint.json"), 0600u);
    spit(home_.root / "chief-taint.json", R"({"since":12})");
    EXPECT_TRUE(chief::trust::tainted(home_)); // the mark of this process holds
}

TEST_F(ChiefMarks, AMarkThatCannotBeWrittenStillHolds) {
    // A directory sitting at the file's path makes the write fail.
    std::filesystem::create_directories(home_.root / "chief-taint.json");
    auto r = chief::trust::taint(home_, "boîte du chef lue");
    EXPECT_FALSE(r);
    EXPECT_TRUE(chief::trust::tainted(home_));
}

} // namespace
