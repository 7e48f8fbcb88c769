/*
 * Checks how skills are found, named, switched on and off, read, deleted and installed across the
 * global, project and plugin folders. The tests lay out real SKILL.md files under a home folder
 * and call the skills functions on their paths, then compare both the result and what is left on
 * disk. Refusals matter as much as successes here: after a refused call the files must be
 * unchanged, as these functions rewrite and remove folders. The header tests work on plain strings
 * and need no home folder.
 */
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "automation/skills.hpp"

namespace skills_t {

namespace fs = std::filesystem;
namespace skills = app::automation::skills;
using test_support::slurp;
using test_support::spit;

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    spit(p, text);
}

// Sets the access and modification times in seconds. An ASSERT in a helper ends just the helper,
// so after a failure here the calling test carries on.
void set_mtime(const fs::path& p, std::time_t t) {
    const utimbuf times{t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class Skills : public app_test::HomeTest {
protected:
    fs::path global() const { return dir_ / ".claude/skills"; }
    fs::path plugins() const { return dir_ / ".claude/plugins"; }
    fs::path project() const { return dir_ / "proj"; }
    // Lists through to_json, so the comparisons cover the field names and order that callers
    // receive as well as the search.
    nlohmann::ordered_json listed(std::optional<std::string> project = std::nullopt) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& s : skills::list_skills(project)) out.push_back(skills::to_json(s));
        return out;
    }
};

TEST_F(Skills, TheListFindsNestedPluginAndProjectSkillsInItsOrder) {
    // Found two levels down. Just the last apostrophe of the description is an outer quote, so
    // just that one goes, and "False" in any case hides the skill from the menu.
    put(global() / "group/tool/SKILL.md", "---\nname: \"Tool\"\ndescription: does 'things'\nuser-invocable: False\n---\nbody");
    // The search stops at a folder that is itself a skill, so this inner one is not listed.
    put(global() / "group/tool/inner/SKILL.md", "---\nname: hidden inside\n---\n");
    // Folders beginning with a dot are skipped.
    put(global() / ".dot/x/SKILL.md", "---\nname: dotted\n---\n");
    // A SKILL.md lying directly in the root has no folder of its own and is not a skill.
    put(global() / "SKILL.md", "---\nname: loose\n---\n");
    // An empty name falls back to the folder name, and "yes" does not count as true, so the skill
    // stays enabled.
    put(global() / "alpha/SKILL.md", "---\nname:\ndisable-model-invocation: yes\n---\n");
    // The header is never closed, yet its fields are still read.
    put(global() / "same/SKILL.md", "---\nname: Same\ndisable-model-invocation: TRUE\n");
    // Without a header the folder name serves. The global skill of the same name is listed as
    // well: neither scope hides the other.
    put(project() / ".claude/skills/same/SKILL.md", "no header at all");
    put(plugins() / "cache/tool/1.0.0/skills/x/SKILL.md", "---\nname: x\ndescription: old\n---\n");
    put(plugins() / "cache/tool/1.1.0/skills/x/SKILL.md", "---\nname: x\ndescription: new\n---\n");
    // Two versions of one plugin skill: the file with the later modification time wins. The plugin
    // is called tool because the version folder 1.1.0 is passed over as a name.
    set_mtime(plugins() / "cache/tool/1.0.0/skills/x/SKILL.md", 1'700'000'000);
    set_mtime(plugins() / "cache/tool/1.1.0/skills/x/SKILL.md", 1'700'000'100);
    // Here the plugin name comes from package.json, without its scope: "@scope/helper" gives
    // "helper".
    put(plugins() / "m/node_modules/@scope/pkg/package.json", R"({"name":"@scope/helper"})");
    put(plugins() / "m/node_modules/@scope/pkg/skills/y/SKILL.md", "---\nname: y\n---\n");
    auto entry = [](const char* scope, const char* name, const char* desc, const fs::path& path, bool disabled, bool hidden,
                    const char* plugin) {
        return nlohmann::ordered_json{{"scope", scope}, {"name", name}, {"description", desc}, {"path", path.native()},
                                      {"disabled", disabled}, {"hidden_from_menu", hidden},
                                      {"plugin", plugin ? nlohmann::ordered_json(plugin) : nlohmann::ordered_json(nullptr)}};
    };
    // Project comes first, then global, then plugin. Within a scope the order is by name
    // regardless of case: alpha, Same, Tool. By path, group/tool would come before same.
    const nlohmann::ordered_json expected = {
        entry("project", "same", "", project() / ".claude/skills/same/SKILL.md", false, false, nullptr),
        entry("global", "alpha", "", global() / "alpha/SKILL.md", false, false, nullptr),
        entry("global", "Same", "", global() / "same/SKILL.md", true, false, nullptr),
        entry("global", "Tool", "does 'things", global() / "group/tool/SKILL.md", false, true, nullptr),
        entry("plugin", "x", "new", plugins() / "cache/tool/1.1.0/skills/x/SKILL.md", false, false, "tool"),
        entry("plugin", "y", "", plugins() / "m/node_modules/@scope/pkg/skills/y/SKILL.md", false, false, "helper"),
    };
    // Comparing text also pins the order of the keys, and a failure prints both lists whole.
    EXPECT_EQ(listed(project().native()).dump(2), expected.dump(2));
}

TEST(SkillNames, VersionsHashesAndPlaceholdersAreNotNames) {
    // Dotted numbers with an optional v, known placeholders, and hexadecimal strings of eight or
    // more characters. The next loop shows the limits: "abc1234" has seven, and "1." has no digit
    // after its dot.
    for (const char* v : {"1.0", "10.4-beta", "v2.3.1", "V1.2", "unknown", "", "temp_git_abc", "abcdef12", "DEADBEEF00"})
        EXPECT_TRUE(skills::looks_like_version(v)) << v;
    for (const char* n : {"v", "1.", "abc1234", "tool", "v.1"}) EXPECT_FALSE(skills::looks_like_version(n)) << n;
}

TEST(SkillNames, ANewSkillNameIsOneFolderNameNeverTheRootOrAHiddenOne) {
    // Outer spaces go, inner ones become dashes, and each é becomes one underscore.
    EXPECT_EQ(skills::sanitize_skill_name("  Mon skill été "), "Mon-skill-_t_");
    EXPECT_EQ(skills::sanitize_skill_name("a\tb.c"), "a-b.c");
    EXPECT_EQ(skills::sanitize_skill_name("   ").error(), common::Error::invalid("empty skill name"));
    // The name becomes a folder below the skills root, so separators, double dots and a leading
    // dot are refused. " .hidden" shows that the check runs after trimming, while the message
    // quotes the name as typed.
    for (std::string bad : {".", "..", " .hidden", "a/b", "a\\b", "a..b", "./"})
        EXPECT_EQ(skills::sanitize_skill_name(bad).error(), common::Error::invalid("skill name contains path separator: " + bad)) << bad;
}

TEST_F(Skills, SwitchingOffTwiceLeavesOneLineAndSwitchingOnPutsItBackInPlace) {
    const fs::path md = global() / "a/SKILL.md";
    // Windows line endings show what the rewrite touches: the lines up to the end of the header
    // fields come out with plain newlines, while the closing line and the body keep their bytes.
    put(md, "---\r\nname: a\r\n# note\r\n---\r\nbody\n");
    ASSERT_TRUE(skills::set_skill_enabled(md.native(), false));
    // The second call finds the key already there and replaces its line instead of adding another.
    ASSERT_TRUE(skills::set_skill_enabled(md.native(), false));
    EXPECT_EQ(slurp(md), "---\nname: a\n# note\ndisable-model-invocation: true\n---\r\nbody\n");
    ASSERT_TRUE(skills::set_skill_enabled(md.native(), true));
    // Switching on sets the value to false in the same place; it does not delete the line.
    EXPECT_EQ(slurp(md), "---\nname: a\n# note\ndisable-model-invocation: false\n---\r\nbody\n");
    EXPECT_FALSE(fs::exists(global() / "a/SKILL.md.tmp"));
}

TEST(SkillHeader, TheThreeRewritesOfTheSwitch) {
    // Text without a header gets a new one in front and is otherwise kept, leading spaces
    // included.
    EXPECT_EQ(skills::with_enabled("  plain text", false), "---\ndisable-model-invocation: true\n---\n  plain text");
    // An opening line that is never closed: the key goes directly below it, and no closing line is
    // added.
    EXPECT_EQ(skills::with_enabled("\n---\nname: open", false), "\n---\ndisable-model-invocation: true\n\nname: open");
    // The key matches whatever its case and surrounding spaces, and the opening line may carry
    // extra text, which the rewrite drops.
    EXPECT_EQ(skills::with_enabled("--- extra\n Disable-Model-Invocation : x\n---\nrest", true),
              "---\ndisable-model-invocation: false\n---\nrest");
    EXPECT_EQ(skills::with_enabled("---\n---\n", false), "---\ndisable-model-invocation: true\n---\n");
    // When a key is repeated the last one counts, and a header without a closing line is still
    // read.
    const auto h = skills::read_header("---\nname: 'n'\nname: later\ndescription: '\"d\"'\n");
    EXPECT_EQ(h.name, "later");
    EXPECT_EQ(h.description, "\"d\""); // double quotes first, then apostrophes: the inner ones stay
}

TEST_F(Skills, OnlyASkillFileBelowASkillsRootCanBeReadEditedOrDeleted) {
    put(dir_ / "SKILL.md", "home");
    put(global() / "SKILL.md", "root");
    put(global() / "a/SKILL.md", "---\nname: a\n---\n");
    put(global() / "a/skill.md", "lower");
    put(global() / "a/notes.txt", "x");
    put(plugins() / "cache/tool/1.0.0/skills/x/SKILL.md", "plugin");
    put(dir_ / "elsewhere/SKILL.md", "outside");
    fs::create_directories(global() / "b");
    // The link's own path looks like a proper global skill, but its target lies outside the skills
    // roots.
    fs::create_symlink(dir_ / "elsewhere/SKILL.md", global() / "b/SKILL.md");
    // The two paths with ".." point at existing files: the first leads to the SKILL.md in the
    // root, the second to the one in the home folder. Comparing path prefixes as text would let
    // both through.
    const std::vector<fs::path> refused = {
        dir_ / "SKILL.md", global() / "SKILL.md", global() / "a/skill.md", global() / "a/notes.txt",
        global() / "a/../SKILL.md", global() / "a/../../../SKILL.md", global() / "b/SKILL.md",
    };
    for (const auto& p : refused) {
        EXPECT_FALSE(skills::delete_skill(p.native())) << p;
        EXPECT_FALSE(skills::set_skill_enabled(p.native(), false)) << p;
        EXPECT_FALSE(skills::read_skill_file(p.native())) << p;
    }
    const fs::path plugin = plugins() / "cache/tool/1.0.0/skills/x/SKILL.md";
    // Plugin skills can be read but not changed or deleted, and the refusal tells the user where
    // to go instead.
    EXPECT_EQ(skills::delete_skill(plugin.native()).error(),
              common::Error::forbidden("refusing to delete plugin-managed skill at " + plugin.parent_path().native() + " — use the plugin manager"));
    EXPECT_FALSE(skills::set_skill_enabled(plugin.native(), false));
    EXPECT_EQ(skills::read_skill_file(plugin.native()), "plugin");
    EXPECT_EQ(skills::delete_skill((global() / "a/skill.md").native()).error(), common::Error::invalid("not a SKILL.md: " + (global() / "a/skill.md").native()));
    for (const auto& p : {dir_ / "SKILL.md", global() / "SKILL.md", plugin, dir_ / "elsewhere/SKILL.md"}) EXPECT_TRUE(fs::exists(p)) << p;
    // Switching the linked skill off would have put a header into this file.
    EXPECT_EQ(slurp(dir_ / "elsewhere/SKILL.md"), "outside");
    // Deleting takes the skill's whole folder, notes included, but leaves the skills root.
    ASSERT_TRUE(skills::delete_skill((global() / "a/SKILL.md").native()));
    EXPECT_FALSE(fs::exists(global() / "a"));
    EXPECT_TRUE(fs::exists(global()));
}

TEST_F(Skills, InstallsFromTextFileAndFolderWithinTheirScope) {
    auto text = skills::install_skill_from_text(" my skill ", "v1", "global", std::nullopt, false);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, (global() / "my-skill/SKILL.md").native());
    // An extra file beside SKILL.md shows what an overwrite from text leaves in place.
    put(global() / "my-skill/extra.txt", "kept");
    EXPECT_EQ(skills::install_skill_from_text("my skill", "v2", "global", std::nullopt, false).error(),
              common::Error::conflict("skill `my-skill` already exists at " + *text + " — pass overwrite=true to replace it"));
    ASSERT_TRUE(skills::install_skill_from_text("my skill", "v2", "global", std::nullopt, true));
    EXPECT_EQ(slurp(*text), "v2");
    EXPECT_TRUE(fs::exists(global() / "my-skill/extra.txt"));
    // Even with overwrite set, "." is refused: it would name the skills root itself.
    EXPECT_EQ(skills::install_skill_from_text(".", "x", "global", std::nullopt, true).error(), common::Error::invalid("skill name contains path separator: ."));
    // Scope names are matched exactly, so a capital letter is enough for a refusal.
    EXPECT_EQ(skills::install_skill_from_text("a", "x", "Global", std::nullopt, false).error(),
              common::Error::invalid("unknown scope: Global (expected `global` or `project`)"));
    EXPECT_EQ(skills::install_skill_from_text("a", "x", "project", std::nullopt, false).error(), common::Error::invalid("project scope requires a project_path"));

    // The extension is accepted in any case, and the file name without it becomes the skill name.
    put(dir_ / "src/Notes.MD", "notes");
    EXPECT_EQ(skills::install_skill_from_path((dir_ / "src/Notes.MD").native(), "project", project().native(), false),
              (project() / ".claude/skills/Notes/SKILL.md").native());
    put(dir_ / "src/a.txt", "x");
    put(dir_ / "src/README", "x");
    EXPECT_EQ(skills::install_skill_from_path((dir_ / "src/a.txt").native(), "global", std::nullopt, false).error(),
              common::Error::invalid("single-file install only accepts .md (got txt)"));
    EXPECT_EQ(skills::install_skill_from_path((dir_ / "src/README").native(), "global", std::nullopt, false).error(),
              common::Error::invalid("single-file install only accepts .md (got no-extension)"));

    put(dir_ / "pack/SKILL.md", "packed");
    put(dir_ / "pack/sub/file", "f");
    ASSERT_TRUE(skills::install_skill_from_path((dir_ / "pack").native(), "global", std::nullopt, false));
    // Unlike an install from text, overwriting from a folder replaces the whole folder, so a file
    // missing from the source disappears.
    put(global() / "pack/stale", "old");
    ASSERT_TRUE(skills::install_skill_from_path((dir_ / "pack").native(), "global", std::nullopt, true));
    EXPECT_EQ(slurp(global() / "pack/sub/file"), "f");
    EXPECT_FALSE(fs::exists(global() / "pack/stale"));
    // A skill installed over itself is refused, never removed.
    EXPECT_FALSE(skills::install_skill_from_path((global() / "pack").native(), "global", std::nullopt, true));
    // Source and destination are the same folder here. Clearing the destination first would have
    // destroyed the source, so the content must still read back.
    EXPECT_EQ(slurp(global() / "pack/SKILL.md"), "packed");
}

} // namespace skills_t
