#include "base/claude_md.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::claude_md;

class ClaudeMd : public app_test::HomeTest {
protected:
    static std::string block(std::string_view begin, std::string_view body, std::string_view end) {
        return std::string(begin) + "\n" + std::string(body) + std::string(end) + "\n";
    }
    static struct timespec mtime(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mtim;
    }
};

// The texts are frozen: a change to one is a change the golden file must show too.
TEST_F(ClaudeMd, TheTextsAreTheGoldenOnes) {
    EXPECT_EQ(BRIEF, slurp(fs::path(APP_GOLDEN_DIR) / "brief.md"));
    EXPECT_EQ(DASHBOARD, slurp(fs::path(APP_GOLDEN_DIR) / "dashboard.md"));
    EXPECT_EQ(SKILL, slurp(fs::path(APP_GOLDEN_DIR) / "skill.md"));
    EXPECT_EQ(BRIEF.size(), 1834u);
    EXPECT_EQ(std::count(BRIEF.begin(), BRIEF.end(), '\n'), 32);
    EXPECT_TRUE(SKILL.starts_with("---\nname: kestrune-agent\n"));
    EXPECT_NE(SKILL.find("\nmanaged-by: kestrune-agent\n---\n"), std::string_view::npos);
    EXPECT_TRUE(DASHBOARD.starts_with("## Kestrune Dashboard\n\n"));
    EXPECT_NE(DASHBOARD.find("\n### Notifications\n"), std::string_view::npos);
}

TEST_F(ClaudeMd, TheBlockGoesAfterTheUsersTextAndReplacesOnlyItself) {
    const std::string b = block("<B>", "body\n", "<E>");
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases{
        {"empty file", "", "\n\n" + b},
        {"one line without end", "mine", "mine\n\n" + b},
        {"one line", "mine\n", "mine\n\n" + b},
        {"up to date", "x\n\n" + b, std::nullopt},
        {"old body", "before\n<B>\nold\n<E>\nafter\n", "before\n" + b.substr(0, b.size() - 1) + "\nafter\n"},
        {"lone begin", "<B> stray\n", "<B> stray\n\n" + b},
    };
    for (const auto& c : cases) {
        bool corrupted = true;
        EXPECT_EQ(upserted(c.text, "<B>", "<E>", "body\n", corrupted), c.want) << c.what;
        EXPECT_FALSE(corrupted) << c.what;
    }
    bool corrupted = false;
    EXPECT_EQ(upserted("<E>\n<B>\n", "<B>", "<E>", "body\n", corrupted), std::nullopt);
    EXPECT_TRUE(corrupted);
}

TEST_F(ClaudeMd, TheGlobalBriefIsWrittenOnce) {
    ASSERT_EQ(ensure_global_brief().value(), true);
    const fs::path file = dir_ / ".claude" / "CLAUDE.md";
    EXPECT_EQ(fs::file_size(file), 1904u);
    EXPECT_EQ(slurp(file), block(BRIEF_BEGIN, BRIEF, BRIEF_END));
    const auto before = mtime(file);
    EXPECT_EQ(ensure_global_brief().value(), false);
    const auto after = mtime(file);
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
}

TEST_F(ClaudeMd, AProjectKeepsItsOwnTextAndAnUnreadableFileIsLeftAlone) {
    fs::create_directories(dir_ / "p");
    spit(dir_ / "p" / "CLAUDE.md", "# Mine");
    ASSERT_EQ(inject_into_project(dir_ / "p").value(), true);
    EXPECT_EQ(slurp(dir_ / "p" / "CLAUDE.md"), "# Mine\n\n" + block(DASHBOARD_BEGIN, DASHBOARD, DASHBOARD_END));
    EXPECT_EQ(inject_into_project(dir_ / "p").value(), false);
    spit(dir_ / "p" / "CLAUDE.md", "\xff\xfe");
    EXPECT_FALSE(inject_into_project(dir_ / "p"));
    EXPECT_EQ(slurp(dir_ / "p" / "CLAUDE.md"), "\xff\xfe");
    EXPECT_FALSE(inject_into_project(dir_ / "gone"));
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(ClaudeMd, TheSkillIsOursOnlyWithItsMark) {
    const fs::path file = dir_ / ".claude" / "skills" / "kestrune-agent" / "SKILL.md";
    ASSERT_EQ(ensure_global_skill().value(), true);
    EXPECT_EQ(slurp(file), SKILL);
    EXPECT_EQ(ensure_global_skill().value(), false);
    spit(file, "---\nmanaged-by: kestrune-agent\n---\nold\n");
    EXPECT_EQ(ensure_global_skill().value(), true);
    EXPECT_EQ(slurp(file), SKILL);
    spit(file, "my own skill\n");
    EXPECT_EQ(ensure_global_skill().value(), false);
    EXPECT_EQ(slurp(file), "my own skill\n");
    spit(file, "\xff managed-by: kestrune-agent");
    EXPECT_EQ(ensure_global_skill().value(), true);
}

// A CLAUDE.md someone made a link or a special file: nothing is read through it, nothing is copied
// into the tree, and neither the app's start nor an added project hangs or aborts on it.
TEST_F(ClaudeMd, ALinkOrASpecialFileIsSkippedAndLeftAsItIs) {
    const fs::path secret = dir_ / "id_ed25519";
    spit(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    ::chmod(secret.c_str(), 0600);
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases{
        {"link to a secret", [&](const fs::path& f) { fs::create_symlink(secret, f); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"link to a FIFO", [&](const fs::path& f) { fs::create_symlink(fifo, f); }},
        {"a FIFO itself", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        const fs::path project = dir_ / "p" / c.what;
        fs::create_directories(project);
        const fs::path file = project / "CLAUDE.md";
        c.make(file);
        auto injected = inject_into_project(project);
        ASSERT_FALSE(injected) << c.what;
        EXPECT_NE(injected.error().text.find("CLAUDE.md skipped"), std::string::npos) << c.what << ": " << injected.error().text;
        EXPECT_EQ(fs::symlink_status(file).type(), c.what == std::string_view("a FIFO itself") ? fs::file_type::fifo : fs::file_type::symlink)
            << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1) << c.what;
    }
    EXPECT_EQ(slurp(secret), "-----BEGIN OPENSSH PRIVATE KEY-----\n");

    // The home folder's files are held to the same rule.
    fs::create_directories(dir_ / ".claude" / "skills" / "kestrune-agent");
    fs::create_symlink(secret, dir_ / ".claude" / "CLAUDE.md");
    fs::create_symlink("/dev/zero", dir_ / ".claude" / "skills" / "kestrune-agent" / "SKILL.md");
    EXPECT_FALSE(ensure_global_brief());
    EXPECT_FALSE(ensure_global_skill());
    EXPECT_TRUE(fs::is_symlink(dir_ / ".claude" / "CLAUDE.md"));
    EXPECT_TRUE(fs::is_symlink(dir_ / ".claude" / "skills" / "kestrune-agent" / "SKILL.md"));
    EXPECT_EQ(slurp(secret), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
}

} // namespace
