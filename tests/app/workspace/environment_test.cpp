// The environment check against stand-in programs: PATH, the login shell and the fixed places.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "workspace/environment.hpp"

namespace {

namespace fs = std::filesystem;
namespace env = app::workspace::environment;
using namespace std::chrono_literals;

class EnvironmentTest : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        for (const char* name : {"PATH", "SHELL"})
            if (const char* v = std::getenv(name)) saved_[name] = v;
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        ::setenv("PATH", bin_.c_str(), 1);
        // A login shell that greets before it answers: its answer is no path.
        script(bin_ / "login-shell", "echo 'Welcome back'; echo /bin/sh");
        ::setenv("SHELL", (bin_ / "login-shell").c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"PATH", "SHELL"}) {
            if (saved_.contains(name)) ::setenv(name, saved_[name].c_str(), 1);
            else ::unsetenv(name);
        }
        HomeTest::TearDown();
    }
    void script(const fs::path& p, std::string_view body) {
        fs::create_directories(p.parent_path());
        spit(p, "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(p.c_str(), 0755);
    }
    env::Options options() {
        env::Options o;
        o.limit = 300ms;
        o.node_fixed.clear();
        o.git_fixed.clear();
        return o;
    }
    fs::path bin_;
    std::map<std::string, std::string> saved_;
};

TEST_F(EnvironmentTest, NodeUnderNvmAndTheCredentialsFileAreFound) {
    script(dir_ / ".nvm/versions/node/v20/bin/node", "echo v20.11.1");
    script(bin_ / "claude", "echo '2.1.328 (Claude Code)'; exit 3");
    script(bin_ / "security", "exit 0");  // the item exists but its password is empty
    fs::create_directories(dir_ / ".claude");
    spit(dir_ / ".claude/.credentials.json", "{}");
    EXPECT_EQ(env::check(options()).dump(),
              R"x({"claude_cli":true,"claude_version":"2.1.328 (Claude Code)","claude_authed":true,)x"
              R"("node":true,"node_version":"v20.11.1","git":false})");
}

TEST_F(EnvironmentTest, AHungProgramCountsAsAbsentWithinItsLimit) {
    script(bin_ / "claude", "echo 2.1.328; /bin/sleep 30");
    script(bin_ / "security", "echo secret; /bin/sleep 30");
    script(bin_ / "git", "exit 0");
    const auto start = std::chrono::steady_clock::now();
    const auto out = env::check(options());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(out["claude_cli"], true);
    EXPECT_EQ(out["claude_version"], nullptr);
    EXPECT_EQ(out["claude_authed"], false);
    EXPECT_EQ(out["git"], true);
}

TEST_F(EnvironmentTest, TheLoginShellIsAskedWhenPathHasNothing) {
    script(dir_ / "elsewhere/node", "echo v22");
    script(bin_ / "login-shell", "[ \"$1\" = -ilc ] && [ \"$2\" = 'command -v node 2>/dev/null' ] && echo " +
                                     (dir_ / "elsewhere/node").native());
    EXPECT_EQ(env::find_bin("node", {}, 300ms), dir_ / "elsewhere/node");
    ::setenv("SHELL", (bin_ / "missing-shell").c_str(), 1);
    EXPECT_EQ(env::find_bin("node", {dir_ / "nope", dir_ / "elsewhere/node"}, 300ms), dir_ / "elsewhere/node");
    EXPECT_EQ(env::find_bin("node", {}, 300ms), std::nullopt);
}

// New chat names the claude a chat runs and the login it would use, as the pinned CLI itself tells.
TEST_F(EnvironmentTest, TheLoginIsTheOneThePinnedClaudeReports) {
    ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN)) << "the pinned Claude Code CLI (make deps)";
    const auto o = options();
    if (!fs::exists("/usr/local/bin/claude") && !fs::exists("/usr/bin/claude")) {
        EXPECT_EQ(env::claude_login(o).dump(), R"({"claude":null,"logged_in":false,"auth_method":null,"detail":null})");
    }
    // PATH holds only the test's folder: the pinned CLI runs under the node found beside it.
    ::setenv("PATH", (bin_.native() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("KESTRUNE_CLAUDE_BIN", CLAUDE_CLI_BIN, 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ::unsetenv("ANTHROPIC_API_KEY");
    EXPECT_EQ(env::claude_login(o).dump(),
              R"({"claude":")" + std::string(CLAUDE_CLI_BIN) + R"(","logged_in":false,"auth_method":"none","detail":null})");
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-test-factice", 1);
    EXPECT_EQ(env::claude_login(o).dump(),
              R"({"claude":")" + std::string(CLAUDE_CLI_BIN) + R"(","logged_in":true,"auth_method":"api_key","detail":"ANTHROPIC_API_KEY"})");
    for (const char* name : {"ANTHROPIC_API_KEY", "KESTRUNE_CLAUDE_BIN", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"}) ::unsetenv(name);
}

} // namespace
