#include "skill_usage.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace dudove;

struct SkillUsage : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/skill-usage-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home.root = tmpl;
    }
    void TearDown() override { fs::remove_all(home.root); }
    std::string slurp() {
        std::ifstream in(home.root / "skill-usage.json", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    home::Home home;
};

TEST_F(SkillUsage, TrackingStartsOnceAndIsKept) {
    auto before = home::now_ms();
    auto first = skill_usage::tracked_since(home);
    ASSERT_TRUE(first) << first.error();
    EXPECT_GE(*first, before);
    EXPECT_EQ(slurp(), "{\n  \"tracked_since\": " + std::to_string(*first) + ",\n  \"skills\": {}\n}");
    EXPECT_EQ(skill_usage::tracked_since(home), first);
}

TEST_F(SkillUsage, StateRoundTripsSortedAndUnreadableFilesAreReported) {
    skill_usage::State state{42, {{"pdf", {"b", "a"}}, {"csv", {"z"}}}};
    ASSERT_TRUE(skill_usage::save(home, state));
    EXPECT_EQ(slurp(), "{\n  \"tracked_since\": 42,\n  \"skills\": {\n    \"csv\": [\n      \"z\"\n    ],\n"
                       "    \"pdf\": [\n      \"a\",\n      \"b\"\n    ]\n  }\n}");
    auto loaded = skill_usage::load(home);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, state);

    for (const char* bad : {"{", R"({"skills":{}})", R"({"tracked_since":1.5})", R"({"tracked_since":1,"skills":{"a":"b"}})"}) {
        std::ofstream(home.root / "skill-usage.json") << bad;
        auto r = skill_usage::tracked_since(home);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("skill-usage.json corrompu : ")) << r.error();
        EXPECT_EQ(slurp(), bad);
    }
}

} // namespace
