// A chat's Bash command judged by what it reaches: the paths it spells as the kernel takes them,
// the trees its recursive readers walk, and whether it only reads.
#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "base/project_trust.hpp"
#include "chat/command_reach.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = app::command_reach;
namespace pt = app::project_trust;

// A project whose .venv leads into a folder beside it, as a virtual environment of a shared
// interpreter does.
class CommandReach : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(dir_ / "outside" / "venv");
        spit(dir_ / "outside" / "secret", "KEY=1\n");
        spit(dir_ / "outside" / "venv" / "pyvenv.cfg", "home = /usr\n");
        spit(dir_ / ".bash_history", "ls\n");
        repo_ = dir_ / "repo";
        fs::create_directories(repo_ / "src");
        spit(repo_ / "README.md", "TODO\n");
        spit(repo_ / "src" / "a.py", "# TODO\n");
        fs::create_directory_symlink(dir_ / "outside" / "venv", repo_ / ".venv");
        repo_ = fs::canonical(repo_);
        links_ = pt::links_out_found(repo_, std::chrono::seconds(30));
        ASSERT_TRUE(links_ && links_->links.size() == 1);
    }
    cr::Verdict judge(std::string_view command) const { return cr::judge(command, repo_, fs::canonical(dir_), links_); }

    fs::path repo_;
    std::optional<pt::LinksOut> links_;
};

TEST_F(CommandReach, OrdinaryCommandsStayHomeWhileAPathOrALinkOutIsNamed) {
    struct Case {
        std::string command;
        std::string reach; // a piece of the reason, empty for none
        bool plain;
    };
    const std::vector<Case> cases{
        {"ls", "", true},
        {"ls -la", "", true},
        {"cat README.md", "", true},
        {"git status", "", true},
        {"python3 -V", "", true},
        {"grep -rn TODO src", "", true},
        {"head -n 3 README.md | wc -l", "", true},
        {"find src -name '*.py'", "", true},
        {"echo $PATH", "", true},
        {"ls \"$PWD\" 2>/dev/null", "", true},
        {"cd src && cat ../README.md", "", true},
        {"cat /usr/include/stdio.h", "", true},
        {"rm -rf src", "", false},
        {"npm test", "", false},
        {"cat README.md > notes.txt", "", false},
        {"sudo cat README.md", "", false},
        {"git branch gone", "", false},
        {"cat .venv/../../outside/secret", (dir_ / "outside" / "secret").native(), true},
        {"cat .venv/pyvenv.cfg", "through the link " + (repo_ / ".venv").native(), true},
        {"grep -R KEY .", "where the link " + (repo_ / ".venv").native() + " leads to", true},
        {"grep -rn TODO .", ".venv", true},
        {"ls .v*", "may name " + (repo_ / ".venv").native(), true},
        {"cat ~/.bash_history", (dir_ / ".bash_history").native(), true},
        {"cat $HOME/.bash_history", (dir_ / ".bash_history").native(), true},
        {"cat ../outside/secret", "outside this chat's folder", true},
        {"cd /tmp && ls", "/tmp", true},
        {"cat /proc/self/environ", "a process's own files", true},
        {"cat $F", "known only when the command runs", true},
        {"echo $F; cat $F", "known only when the command runs", true},
        {"cd $D && ls", "moves to a folder known only when it runs", true},
    };
    for (const auto& c : cases) {
        const auto v = judge(c.command);
        if (c.reach.empty()) EXPECT_FALSE(v.reach) << c.command << ": " << v.reach.value_or("");
        else EXPECT_NE(v.reach.value_or("").find(c.reach), std::string::npos) << c.command << ": " << v.reach.value_or("none");
        EXPECT_EQ(!v.not_plain, c.plain) << c.command << ": " << v.not_plain.value_or("");
    }
}

// Until the folder's walk has ended, a recursive reader may read through a link not seen yet.
TEST_F(CommandReach, ARecursiveReaderAsksWhileTheLinksAreStillLookedFor) {
    EXPECT_NE(cr::judge("grep -rn TODO src", repo_, std::nullopt, std::nullopt).reach.value_or("").find("still being looked for"),
              std::string::npos);
    EXPECT_FALSE(cr::judge("cat README.md", repo_, std::nullopt, std::nullopt).reach);
}

} // namespace
