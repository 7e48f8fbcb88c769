/*
 * Checks the record of skill use that a home keeps as JSON in `skill-usage.json`: its exact text,
 * its start time, its refusal of malformed content, and the way tool calls feed it. The tests
 * share `home_` from the fixture and compare the raw file with what `load` makes of it. A call is
 * counted in two steps, `on_use` under a call id, then `on_result` with that same id.
 */
#include "skills/skill_usage.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;

struct SkillUsage : test_support::BareHomeFixture {
    std::string slurp() { return test_support::slurp(home_.root / "skill-usage.json"); }
};

TEST_F(SkillUsage, TrackingStartsOnceAndIsKept) {
    auto before = home::now_ms();
    auto first = skill_usage::tracked_since(home_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_GE(*first, before);
    EXPECT_EQ(slurp(), "{\n  \"tracked_since\": " + std::to_string(*first) + ",\n  \"skills\": {}\n}");
    // The second call has to read the stored time back; taking the clock again would restart the
    // counting period.
    EXPECT_EQ(skill_usage::tracked_since(home_), first);
}

TEST_F(SkillUsage, StateRoundTripsSortedAndUnreadableFilesAreReported) {
    skill_usage::State state{42, {{"pdf", {"b", "a"}}, {"csv", {"z"}}}};
    ASSERT_TRUE(skill_usage::save(home_, state));
    // `pdf` is given before `csv` and `b` before `a`: the ordered containers behind `skills` sort
    // them, so equal states give equal text.
    EXPECT_EQ(slurp(), "{\n  \"tracked_since\": 42,\n  \"skills\": {\n    \"csv\": [\n      \"z\"\n    ],\n"
                       "    \"pdf\": [\n      \"a\",\n      \"b\"\n    ]\n  }\n}");
    auto loaded = skill_usage::load(home_);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, state);

    for (const char* bad : {"{", R"({"skills":{}})", R"({"tracked_since":1.5})", R"({"tracked_since":1,"skills":{"a":"b"}})"}) {
        std::ofstream(home_.root / "skill-usage.json") << bad;
        auto r = skill_usage::tracked_since(home_);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("skill-usage.json corrompu : ")) << r.error();
        // A refused file stays byte for byte as it was; tracking does not start over on top of it.
        EXPECT_EQ(slurp(), bad);
    }
}

} // namespace

namespace {

TEST_F(SkillUsage, CalledSkillsAreNotedWhenTheirCallSucceeds) {
    fs::create_directories(home_.root / "skills" / "pdf");
    const std::string lib = (home_.root / "skills").string();
    struct Case {
        const char* tool;
        std::optional<std::string> skill, path, want;
    };
    // A `Read` counts by its resolved path: `/x/../pdf/` gives `pdf` although `x` does not exist,
    // while a relative path gives nothing. `Grep` gives nothing even with both arguments filled.
    const std::vector<Case> cases = {
        {"Skill", "pdf", std::nullopt, "pdf"},
        {"Read", std::nullopt, lib + "/pdf/SKILL.md", "pdf"},
        {"Read", std::nullopt, lib + "/x/../pdf/SKILL.md", "pdf"},
        {"Read", std::nullopt, lib + "/Bad_Name/SKILL.md", std::nullopt},
        {"Read", std::nullopt, "skills/pdf/SKILL.md", std::nullopt},
        {"Read", std::nullopt, "/etc/passwd", std::nullopt},
        {"Grep", "pdf", lib + "/pdf/SKILL.md", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skill_usage::called_skill(home_, c.tool, c.skill, c.path), c.want) << c.tool << " " << c.path.value_or("");

    skill_usage::Pending pending;
    pending.on_use(home_, "t1", "Skill", "pdf", std::nullopt);
    pending.on_use(home_, "t2", "Read", std::nullopt, lib + "/pdf/SKILL.md");
    pending.on_result(home_, "t1", true, "ops"); // a failed call is not counted
    EXPECT_FALSE(fs::exists(home_.root / "skill-usage.json"));
    pending.on_result(home_, "t2", false, "ops");
    pending.on_result(home_, "t2", false, "veille"); // already closed
    auto state = skill_usage::load(home_);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->skills, (std::map<std::string, std::set<std::string>>{{"pdf", {"ops"}}}));
}

} // namespace
