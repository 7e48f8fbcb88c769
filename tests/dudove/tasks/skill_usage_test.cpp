/*
 * Checks how skill use is recorded and what is then decided from it. A tool call is first held as
 * pending under its id, and only a successful result writes the agent under the skill's name in
 * skill-usage.json. The users found there, joined by the skill's author and by agents whose
 * scheduled tasks name it, then tell whether a skill belongs to one team alone. The tests work on
 * real files under home_ and compare the JSON byte for byte.
 */
#include "skills/skill_usage.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/civil_time.hpp"
#include "tasks/skill_users.hpp"
#include "tasks/store.hpp"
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
    // The first call writes the file as well as returning the time; otherwise the second call
    // would give a later start.
    EXPECT_EQ(slurp(), "{\n  \"tracked_since\": " + std::to_string(*first) + ",\n  \"skills\": {}\n}");
    EXPECT_EQ(skill_usage::tracked_since(home_), first);
}

TEST_F(SkillUsage, StateRoundTripsSortedAndUnreadableFilesAreReported) {
    // The pdf users are given as b, a while the file lists a, b: skills and users are both sorted,
    // so equal states give equal bytes.
    skill_usage::State state{42, {{"pdf", {"b", "a"}}, {"csv", {"z"}}}};
    ASSERT_TRUE(skill_usage::save(home_, state));
    EXPECT_EQ(slurp(), "{\n  \"tracked_since\": 42,\n  \"skills\": {\n    \"csv\": [\n      \"z\"\n    ],\n"
                       "    \"pdf\": [\n      \"a\",\n      \"b\"\n    ]\n  }\n}");
    auto loaded = skill_usage::load(home_);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, state);

    for (const char* bad : {"{", R"({"skills":{}})", R"({"tracked_since":1.5})", R"({"tracked_since":1,"skills":{"a":"b"}})"}) {
        std::ofstream(home_.root / "skill-usage.json") << bad;
        auto r = skill_usage::tracked_since(home_);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text.starts_with("skill-usage.json corrompu : ")) << r.error();
        // The failed call must leave the damaged file alone; starting afresh would lose the
        // recorded uses and move the start of tracking.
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
        // Skill calls are identified by name and Read calls by path, which must be absolute. Grep
        // gives nothing although its row carries both.
        std::optional<std::string> skill, path, want;
    };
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
    // t1 failed and t2 is still open, so nothing may have been written yet.
    EXPECT_FALSE(fs::exists(home_.root / "skill-usage.json"));
    pending.on_result(home_, "t2", false, "ops");
    pending.on_result(home_, "t2", false, "veille"); // already closed
    auto state = skill_usage::load(home_);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->skills, (std::map<std::string, std::set<std::string>>{{"pdf", {"ops"}}}));
}

} // namespace

#include "skills/library.hpp"
#include "store/store.hpp"

namespace {

TEST(SkillUsageLexical, DotsAreResolvedWithoutTheFileSystem) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Differs from std::filesystem's lexically_normal, which would give "../b" for the last row
    // and keep the final slash of the third: here a ".." with nothing left to remove is dropped.
    const Case cases[] = {{"/a/./b/../c", "/a/c"}, {"/a/b/../../..", "/"}, {"/a//b/", "/a/b"}, {"a/../../b", "b"}};
    for (const auto& c : cases) EXPECT_EQ(skill_usage::lexical(c.in), fs::path(c.out)) << c.in;
}

TEST_F(SkillUsage, ReadsCountOnlyInsideASkillFolderOfTheLibrary) {
    fs::create_directories(home_.root / "skills" / "pdf");
    fs::create_directories(home_.root / "elsewhere");
    std::ofstream(home_.root / "skills" / "pdf" / "SKILL.md") << "x";
    // A Read through this link must count for pdf, so working on the path text alone isn't enough.
    fs::create_directory_symlink(home_.root / "skills" / "pdf", home_.root / "elsewhere" / "lien");
    const std::string root = home_.root.string();
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    // skillsx begins with the same letters as skills, so folders have to be compared by whole
    // components and not as a string prefix. .history sits inside the library but isn't a skill.
    const Case cases[] = {
        {root + "/skills/../skills/pdf/x.md", "pdf"},
        {root + "/elsewhere/lien/SKILL.md", "pdf"},
        {root + "/skills/.history/pdf/1.md", std::nullopt},
        {root + "/skills", std::nullopt},
        {root + "/skills/", std::nullopt},
        {root + "/skillsx/pdf/SKILL.md", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skill_usage::called_skill(home_, "Read", std::nullopt, c.path), c.want) << c.path;
}

TEST_F(SkillUsage, PendingCallsAreForgottenPastSixtyFourAndAUseIsWrittenOnce) {
    skill_usage::Pending pending;
    // 64 open calls are still within the limit. The next one clears all of them, not only the
    // oldest: none of their 64 results writes anything, while new is still noted.
    for (int i = 0; i < 64; ++i) pending.on_use(home_, "old-" + std::to_string(i), "Skill", "pdf", std::nullopt);
    pending.on_use(home_, "new", "Skill", "csv", std::nullopt);
    for (int i = 0; i < 64; ++i) pending.on_result(home_, "old-" + std::to_string(i), false, "ops");
    EXPECT_FALSE(fs::exists(home_.root / "skill-usage.json"));
    pending.on_use(home_, "bad", "Skill", "Pas Un Nom", std::nullopt);
    pending.on_result(home_, "bad", false, "ops");
    EXPECT_FALSE(fs::exists(home_.root / "skill-usage.json"));

    pending.on_result(home_, "new", false, "ops");
    // A second use by the same agent adds nothing to the set, so the file must not be written
    // again. The text alone can't show this, since a rewrite would leave it the same; the time
    // stamp can.
    const auto written = fs::last_write_time(home_.root / "skill-usage.json");
    const std::string first = slurp();
    pending.on_use(home_, "again", "Skill", "csv", std::nullopt);
    pending.on_result(home_, "again", false, "ops");
    EXPECT_EQ(slurp(), first);
    EXPECT_EQ(fs::last_write_time(home_.root / "skill-usage.json"), written);
    EXPECT_NE(first.find("\"csv\": [\n      \"ops\"\n    ]"), std::string::npos) << first;
}

struct SkillTeams : test_support::BareHomeFixture {
    std::string lead, member, outsider;
    void SetUp() override {
        BareHomeFixture::SetUp();
        ASSERT_TRUE(home_.ensure_layout());
        lead = store::create(home_, {"Chef", "", std::nullopt, std::nullopt})->id;
        member = store::create(home_, {"Membre", "", std::nullopt, std::nullopt})->id;
        outsider = store::create(home_, {"Dehors", "", std::nullopt, std::nullopt})->id;
        auto linked = store::update(home_, member, [&](store::AgentConfig& c) -> std::expected<void, std::string> {
            c.team = lead;
            return {};
        });
        ASSERT_TRUE(linked);
        // Starts tracking before the tests create a skill; one created earlier than this can't be
        // shown to be the team's alone.
        ASSERT_TRUE(skill_usage::tracked_since(home_));
    }
    // The default time is taken anew at each call and lies one second ahead, so the creation falls
    // after the start of tracking even within the same millisecond.
    void create(std::string_view name, std::optional<std::string> author, std::int64_t at = home::now_ms() + 1000) {
        auto text = "---\nname: " + std::string(name) + "\ndescription: d\n---\n";
        ASSERT_TRUE(skills::apply(
            home_, name, skills::WriteOp::full(text), author,
            [](std::string_view, std::string_view) -> std::expected<void, common::Error> { return {}; }, at));
    }
    // An empty string means that the skill is the team's alone.
    std::string why(std::string_view skill) {
        auto r = skill_usage::team_only(home_, skill, lead, tasks::skill_reader(home_));
        return r ? "" : r.error().text;
    }
};

TEST_F(SkillTeams, ASkillIsTheTeamsOnlyWhenCreatedAndUsedInsideIt) {
    create("pdf", lead);
    auto only = skill_usage::team_only(home_, "pdf", lead, tasks::skill_reader(home_));
    ASSERT_TRUE(only) << only.error();
    // No use has been noted yet; the lead is listed as the author.
    EXPECT_EQ(*only, (std::set<std::string>{lead}));
    skill_usage::note(home_, "pdf", member);
    EXPECT_EQ(*skill_usage::team_only(home_, "pdf", lead, tasks::skill_reader(home_)), (std::set<std::string>{lead, member}));
    skill_usage::note(home_, "pdf", outsider);
    EXPECT_EQ(why("pdf"), "utilisé hors de l'équipe (« " + outsider + " »)");

    create("csv", std::nullopt);
    EXPECT_EQ(why("csv"), "créé hors de l'équipe (auteur « app »)");
    // Time 1 is long before tracking started, so earlier uses may have gone unrecorded; having the
    // lead as author isn't enough.
    create("old", lead, 1);
    EXPECT_EQ(why("old"), "créé avant le suivi des usages");
    EXPECT_EQ(why("none"), "aucune création connue");
    // The lead's gate tells a skill reaching outside the team by its kind alone.
    auto kind = [&](std::string_view skill) {
        return skill_usage::team_only(home_, skill, lead, tasks::skill_reader(home_)).error().kind;
    };
    EXPECT_EQ(kind("pdf"), common::ErrorKind::forbidden);
    EXPECT_EQ(kind("csv"), common::ErrorKind::forbidden);
    EXPECT_EQ(kind("old"), common::ErrorKind::conflict);
    EXPECT_EQ(kind("none"), common::ErrorKind::not_found);
    // pdf still has an outside user here, yet the damaged history is what gets reported, so it
    // takes precedence over the usage.
    std::ofstream(home_.root / "skills/.history/pdf/7.json") << "{";
    EXPECT_TRUE(why("pdf").starts_with("historique illisible : historique de pdf : entrée 7.json illisible")) << why("pdf");
}

// An agent that never called a skill but whose scheduled task names it is one of its users.
TEST_F(SkillTeams, AnOutsideAgentsTaskNamingTheSkillKeepsItFromBeingTheTeams) {
    create("pdf", lead);
    ASSERT_TRUE(skill_usage::team_only(home_, "pdf", lead, tasks::skill_reader(home_)));
    tasks::NewTask daily{"Relevé", "Fais le relevé", {cadence::DailyAt{8, 0}}, std::nullopt, "pdf"};
    auto task = tasks::create_with(home_, outsider, daily, "app", home::now_ms(), clock::Local{}, false);
    ASSERT_TRUE(task) << task.error();
    // The outsider has made no call and is found through its task alone, which is why a reader of
    // task lists is passed in.
    EXPECT_EQ(skill_usage::users(home_, "pdf", tasks::skill_reader(home_)), (std::set<std::string>{lead, outsider}));
    EXPECT_EQ(why("pdf"), "utilisé hors de l'équipe (« " + outsider + " »)");

    // A task list that cannot be read leaves the users unknown, which is never team-only.
    std::ofstream(tasks::path(home_, outsider)) << "{";
    // An empty optional, not an empty set: an empty set would make the skill look unused.
    EXPECT_EQ(skill_usage::users(home_, "pdf", tasks::skill_reader(home_)), std::nullopt);
    EXPECT_EQ(why("pdf"), "usage inconnu");
}

} // namespace
