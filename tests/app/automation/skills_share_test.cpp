/*
 * Checks the pass that mirrors enabled skills as symlinks in .agents/skills and records the link
 * names it manages in a manifest there. The tests set up skill folders, run the pass, disturb the
 * shared folder by hand and run it again, comparing the report, the links and the manifest.
 * Ownership follows from the manifest: a listed name may be relinked or removed, while an entry
 * that is not listed belongs to the user.
 */
#include <utime.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "automation/skills.hpp"
#include "automation/skills_share.hpp"

namespace skills_share_t {

namespace fs = std::filesystem;
namespace share = app::automation::skills_share;
using test_support::slurp;
using test_support::spit;

class SkillsShare : public app_test::HomeTest {
protected:
    void skill(const fs::path& folder, std::string_view header = "name: s") {
        fs::create_directories(folder);
        spit(folder / "SKILL.md", "---\n" + std::string(header) + "\n---\n");
    }
    fs::path global(std::string_view name) const { return dir_ / ".claude/skills" / name; }
    fs::path shared() const { return dir_ / ".agents/skills"; }
    std::string manifest() const { return slurp(shared() / share::MANIFEST); }
    // Runs one pass that should succeed. EXPECT does not end the test, so a failure returns an
    // empty report rather than reading a value that is not there.
    share::ShareReport pass() {
        auto r = share::share(dir_);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : share::ShareReport{};
    }
};

TEST_F(SkillsShare, LinksEachEnabledSkillOnceAndRemovesOnlyItsOwnLinks) {
    skill(global("a"));
    skill(global("b"));
    skill(global("my skill"));
    skill(dir_ / ".claude/plugins/cache/tool/1.0.0/skills/x", "name: x");
    skill(dir_ / ".claude/plugins/cache/tool/1.1.0/skills/x", "name: x");
    // Dates version 1.0.0 well before the file just written for 1.1.0. The two versions of x then
    // count as one skill, linked to the newer folder, which gives four links: a, b, my-skill and
    // tool__x.
    const utimbuf old{1'700'000'000, 1'700'000'000};
    ASSERT_EQ(::utime((dir_ / ".claude/plugins/cache/tool/1.0.0/skills/x/SKILL.md").c_str(), &old), 0);
    auto first = pass();
    EXPECT_EQ(first.linked, 4u);
    EXPECT_EQ(fs::read_symlink(shared() / "tool__x"), dir_ / ".claude/plugins/cache/tool/1.1.0/skills/x");
    EXPECT_EQ(fs::read_symlink(shared() / "my-skill"), global("my skill"));
    EXPECT_EQ(manifest(), "[\n  \"a\",\n  \"b\",\n  \"my-skill\",\n  \"tool__x\"\n]");
    auto second = pass();
    EXPECT_EQ(second.linked, 0u);
    EXPECT_EQ(second.kept, 4u);

    // A disabled skill loses its link at the next pass.
    ASSERT_TRUE(app::automation::skills::set_skill_enabled((global("a") / "SKILL.md").native(), false));
    fs::remove(shared() / "b");
    fs::create_directory_symlink(dir_, shared() / "b"); // pointed elsewhere by the user
    auto third = pass();
    EXPECT_EQ(third.removed, 1u);
    EXPECT_EQ(third.linked, 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared() / "a")));
    // The name b is in the manifest, so the changed link is taken back and counted as linked, not
    // as foreign.
    EXPECT_EQ(fs::read_symlink(shared() / "b"), global("b"));
    EXPECT_EQ(manifest(), "[\n  \"b\",\n  \"my-skill\",\n  \"tool__x\"\n]");
}

TEST_F(SkillsShare, AnEntryTheAppDidNotMakeIsLeftAloneAndReportedForeign) {
    skill(global("a"));
    skill(global("b"));
    // A real folder already holds the name a, and no manifest lists it.
    fs::create_directories(shared() / "a");
    spit(shared() / "a/mine", "user's");
    auto r = pass();
    EXPECT_EQ(r.foreign, std::vector<std::string>{"a"});
    EXPECT_EQ(slurp(shared() / "a/mine"), "user's");
    // The foreign name stays out of the manifest; listing it would let a later pass treat the
    // user's folder as its own.
    EXPECT_EQ(manifest(), "[\n  \"b\"\n]");
    // A manifest that is not a list of names: every entry is the user's.
    spit(shared() / share::MANIFEST, "{\"b\":1}");
    auto after = pass();
    EXPECT_EQ(after.foreign, (std::vector<std::string>{"a", "b"}));
    // The link made by the first pass still stands, but nothing proves its origin any more, so it
    // is reported and left alone.
    EXPECT_EQ(fs::read_symlink(shared() / "b"), global("b"));
    EXPECT_EQ(manifest(), "[]");
}

TEST_F(SkillsShare, AManagedNameHeldByARealFolderEndsThePassAndKeepsTheManifest) {
    skill(global("a"));
    pass();
    fs::remove(shared() / "a");
    // The manifest still lists a, but a folder with content now stands there. The pass fails
    // instead of deleting it.
    fs::create_directories(shared() / "a/inside");
    auto r = share::share(dir_);
    EXPECT_FALSE(r);
    EXPECT_TRUE(fs::exists(shared() / "a/inside"));
    EXPECT_EQ(manifest(), "[\n  \"a\"\n]");
}

TEST(SkillsShareNames, LinkNames) {
    // A character outside the permitted set becomes one dash, counted by character and not by
    // byte: the slash and the é give two dashes, not three.
    EXPECT_EQ(share::link_name("my skill/été:x"), "my-skill--t--x");
    EXPECT_EQ(share::link_name("tool__a.b-c"), "tool__a.b-c");
    // These would name the shared folder's parent, the folder itself, or nothing.
    EXPECT_EQ(share::link_name(".."), std::nullopt);
    EXPECT_EQ(share::link_name("."), std::nullopt);
    EXPECT_EQ(share::link_name(""), std::nullopt);
}

} // namespace skills_share_t
