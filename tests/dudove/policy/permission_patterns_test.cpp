#include "policy/patterns.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pm = dudove::permissions;
namespace fs = std::filesystem;

namespace {

struct GlobCase {
    std::string pattern, text;
    bool match;
};

TEST(PermissionPatterns, Glob) {
    const GlobCase cases[] = {
        {"", "", true},          {"", "a", false},         {"*", "", true},
        {"*", "any/thing", true}, {"a*a", "a", false},      {"a*b*a", "aba", true},
        {"git push*", "git push --force", true}, {"git push*", "git pull", false},
        {"a?[{", "a?[{", true},  {"a?", "ab", false},       {"*.rs", "src/x.rs", true},
    };
    for (const auto& c : cases) EXPECT_EQ(pm::glob(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

struct MatchCase {
    std::vector<std::string> patterns;
    std::string tool;
    std::vector<std::string> candidates;
    bool plain, match;
};

TEST(PermissionPatterns, AnyMatch) {
    const MatchCase cases[] = {
        {{}, "Bash", {"x"}, false, false},
        {{"Bash(*)"}, "Bash", {}, false, false},
        {{"mcp__*send*"}, "mcp__kestrune-agent__team_send", {""}, true, true},
        {{"Bash(git push"}, "Bash", {"git push"}, false, false}, // tool-only, "(" included
        {{"Bash(git push*)"}, "Bash", {"GIT push origin"}, false, true},
        {{"Bash(git push*)"}, "Bash", {"GIT push origin"}, true, false},
        {{"Bash(git push*)"}, "Bash", {"/usr/bin/git push"}, false, true},
        {{"Bash(git push*)"}, "Bash", {"/usr/bin/git push"}, true, false},
        {{"Bash(/usr/bin/rm -rf *)"}, "Bash", {"rm -rf x"}, false, true},
        {{"Bash(rm *)"}, "Bash", {"r''m -rf x"}, false, true},
        {{"Bash(rm *)"}, "Bash", {"$'\\x72m' -rf x"}, false, true},
        {{"Bash(rm *)"}, "Monitor", {"rm -rf x"}, false, false},
        {{"WebSearch(*)"}, "WebSearch", {""}, false, true},
        {{"Write(/etc/*)"}, "Write", {"/etc/passwd"}, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pm::any_match(c.patterns, c.tool, c.candidates, c.plain), c.match)
            << (c.patterns.empty() ? "" : c.patterns[0]) << " / " << (c.candidates.empty() ? "" : c.candidates[0]);
    }
}

TEST(PermissionPatterns, ProgramForms) {
    EXPECT_EQ(pm::program_name("\\rm"), "rm");
    EXPECT_EQ(pm::program_name("'/usr/bin/GIT'"), "git");
    EXPECT_EQ(pm::program_name("./Tool"), "tool");
    EXPECT_EQ(pm::program_name("r\"\"m"), "rm");
    EXPECT_EQ(pm::fold_program("/usr/bin/Git push"), "git push");
    EXPECT_EQ(pm::fold_program("/usr/bin/rm* -rf"), "rm* -rf");
    EXPECT_EQ(pm::lower_first_word("  GIT Push"), "git Push");
    EXPECT_EQ(pm::lower_first_word("ÉCHO X"), "écho X");
}

TEST(PermissionPatterns, NormalizeTokens) {
    std::vector<std::string> t{"\\Git", "-C", "repo", "push"};
    pm::Normalized n = pm::normalize_tokens(t);
    EXPECT_EQ(n.program, "git");
    EXPECT_EQ(n.folded, "git -C repo push");
    EXPECT_EQ(n.raw, "\\Git -C repo push");
    EXPECT_EQ(n.git, "git push");
    EXPECT_EQ(n.sensitive_forms(), (std::vector<std::string>{"git -C repo push", "git push", "\\Git -C repo push"}));
    EXPECT_TRUE(pm::is_git_push(n));

    std::vector<std::string> plain{"git", "push"};
    EXPECT_FALSE(pm::normalize_tokens(plain).git);
    pm::Normalized empty = pm::normalize_tokens({});
    EXPECT_EQ(empty.folded, "");
    EXPECT_EQ(empty.sensitive_forms(), std::vector<std::string>{""});

    std::vector<std::string> config_env{"git", "--config-env", "a=B", "push"};
    EXPECT_TRUE(pm::is_git_push(pm::normalize_tokens(config_env)));
    std::vector<std::string> pull{"git", "pushy"};
    EXPECT_TRUE(pm::is_git_push(pm::normalize_tokens(pull))); // a prefix test, as rules are
}

TEST(PermissionPatterns, StripGitGlobals) {
    std::vector<std::string> a{"-c", "a=b", "--no-pager", "push", "-f"};
    auto rest = pm::strip_git_globals(a);
    EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.end()), (std::vector<std::string>{"push", "-f"}));
    std::vector<std::string> b{"--exec-path"};
    EXPECT_TRUE(pm::strip_git_globals(b).empty());
    std::vector<std::string> c{"--git-dir=x", "-C", "d", "--unknown", "push"};
    EXPECT_EQ(pm::strip_git_globals(c).front(), "--unknown");
}

TEST(PermissionPatterns, CommandLineAliases) {
    using V = std::vector<std::string>;
    auto alias = pm::command_line_alias(V{"-c", "alias.p=push  -f", "--no-pager", "P", "origin"});
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->words, (V{"push", "-f"}));
    EXPECT_FALSE(alias->unreadable);
    EXPECT_TRUE(pm::command_line_alias(V{"-c", "alias.p=!sh -c x", "p"})->unreadable);
    EXPECT_TRUE(pm::command_line_alias(V{"-c", "alias.p", "p"})->unreadable);
    EXPECT_EQ(pm::command_line_alias(V{"-c", "alias.p=!x", "-c", "alias.p=log", "p"})->words, V{"log"});
    EXPECT_TRUE(pm::command_line_alias(V{"--config-env=alias.p=X", "p"})->unreadable);
    EXPECT_TRUE(pm::command_line_alias(V{"--config-env", "alias.p=X", "p"})->unreadable);
    EXPECT_FALSE(pm::command_line_alias(V{"-c", "alias.q=push", "p"}));
    EXPECT_FALSE(pm::command_line_alias(V{"p", "-c", "alias.p=push"}));
    EXPECT_EQ(pm::alias_expanded(V{"git", "-c", "alias.p=push -f", "p", "x"}),
              (V{"git", "-c", "alias.p=push -f", "push", "-f", "x"}));
    EXPECT_FALSE(pm::alias_expanded(V{"git", "-c", "alias.p=!sh", "p"}));
}

TEST(PermissionPatterns, MainBranch) {
    EXPECT_TRUE(pm::main_branch("refs/heads/Main"));
    EXPECT_TRUE(pm::main_branch("MASTER"));
    EXPECT_TRUE(pm::main_branch("production"));
    EXPECT_FALSE(pm::main_branch("prod"));
    EXPECT_FALSE(pm::main_branch("refs/heads/"));
}

class WorkspaceBranch : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("kestrune-branch-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    void head(const std::string& content) {
        fs::create_directories(dir / ".git");
        std::ofstream(dir / ".git" / "HEAD") << content;
    }
};

TEST_F(WorkspaceBranch, ReadsTheCheckedOutBranch) {
    EXPECT_FALSE(pm::workspace_branch(dir));
    head("ref: refs/heads/feature/x\n");
    EXPECT_EQ(pm::workspace_branch(dir), "feature/x");
    head("0123456789abcdef0123456789abcdef01234567\n");
    EXPECT_FALSE(pm::workspace_branch(dir));
    head("ref: refs/heads/main" + std::string(600, ' '));
    EXPECT_FALSE(pm::workspace_branch(dir));
}

TEST_F(WorkspaceBranch, GitFileOrLinkedHeadGivesNone) {
    std::ofstream(dir / ".git") << "gitdir: /elsewhere\n";
    EXPECT_FALSE(pm::workspace_branch(dir));
    fs::remove(dir / ".git");
    fs::create_directories(dir / ".git");
    std::ofstream(dir / "real") << "ref: refs/heads/main\n";
    fs::create_symlink(dir / "real", dir / ".git" / "HEAD");
    EXPECT_FALSE(pm::workspace_branch(dir));
}

} // namespace
