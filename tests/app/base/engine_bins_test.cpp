// Where the codex and grok programs are found: PATH first, then the usual install folders; a codex
// inside a ChatGPT.app bundle is never taken.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/claude_bin.hpp"
#include "base/engine_bins.hpp"
#include "base/machine_codes.hpp"
#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;

class EngineBins : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        if (const char* p = std::getenv("PATH")) path_ = p;
    }
    void TearDown() override {
        ::setenv("PATH", path_.c_str(), 1);
        HomeTest::TearDown();
    }
    fs::path program(const fs::path& p) {
        fs::create_directories(p.parent_path());
        test_support::spit(p, "#!/bin/sh\n");
        return p;
    }
    // Only these folders: no `which` to run either.
    void path(const std::vector<fs::path>& dirs) {
        std::string joined;
        for (const auto& d : dirs) joined += (joined.empty() ? "" : ":") + d.native();
        ::setenv("PATH", joined.c_str(), 1);
    }
    std::string path_;
};

TEST_F(EngineBins, PathFoldersComeFirstButNeverInsideChatGpt) {
    program(dir_ / "ChatGPT.APP" / "bin" / "codex");
    const auto taken = program(dir_ / "tools" / "codex");
    fs::create_directories(dir_ / "x" / "grok"); // a folder is no program
    const auto grok = program(dir_ / "tools" / "grok");
    path({dir_ / "ChatGPT.APP" / "bin", dir_ / "x", dir_ / "tools"});
    EXPECT_EQ(app::codex_bin::resolve_opt(), taken);
    EXPECT_EQ(app::grok_bin::resolve_opt(), grok);
    EXPECT_TRUE(app::codex_bin::is_chatgpt_bundle("/Applications/chatgpt.app/Contents/codex"));
    EXPECT_FALSE(app::codex_bin::is_chatgpt_bundle("/Applications/ChatGPT/codex"));
}

TEST_F(EngineBins, TheHomeFoldersFollowAndNothingFoundIsTheMachineCode) {
    for (const char* installed : {"/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/opt/homebrew/bin/grok", "/usr/local/bin/grok"})
        if (fs::exists(installed)) GTEST_SKIP() << installed << " is installed on this machine";
    path({dir_ / "empty"});
    EXPECT_EQ(app::codex_bin::resolve().error(), app::codes::failure(common::ErrorKind::not_found, app::codes::CODEX_MISSING, "codex CLI not found"));
    EXPECT_EQ(app::grok_bin::resolve().error(), app::codes::failure(common::ErrorKind::not_found, app::codes::GROK_MISSING, "grok CLI not found"));
    const auto nvm = program(dir_ / ".nvm" / "versions" / "node" / "v22" / "bin" / "codex");
    const auto bun = program(dir_ / ".bun" / "bin" / "grok");
    EXPECT_EQ(*app::codex_bin::resolve(), nvm);
    EXPECT_EQ(*app::grok_bin::resolve(), bun);
    const auto local = program(dir_ / ".local" / "bin" / "codex");
    const auto grok_home = program(dir_ / ".grok" / "bin" / "grok");
    EXPECT_EQ(app::codex_bin::resolve_opt(), local);
    EXPECT_EQ(app::grok_bin::resolve_opt(), grok_home);
}

// The window runs the claude the daemon was given, and no other: a wrong value finds nothing rather
// than a different claude on PATH.
TEST_F(EngineBins, TheClaudeTheDaemonWasGivenIsTheOneTheWindowRuns) {
    const auto on_path = program(dir_ / "tools" / "claude");
    ::chmod(on_path.c_str(), 0755);
    const auto pinned = program(dir_ / "pinned" / "claude");
    ::chmod(pinned.c_str(), 0755);
    const auto plain = program(dir_ / "plain" / "claude"); // not executable
    path({dir_ / "tools"});
    struct Case {
        const char* what;
        std::optional<fs::path> env;
        std::optional<fs::path> want;
    };
    const std::vector<Case> cases{
        {"unset", std::nullopt, on_path},
        {"pinned", pinned, pinned},
        {"missing", dir_ / "nope", std::nullopt},
        {"a folder", dir_ / "pinned", std::nullopt},
        {"not executable", plain, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.env) ::setenv("KESTRUNE_CLAUDE_BIN", c.env->c_str(), 1);
        else ::unsetenv("KESTRUNE_CLAUDE_BIN");
        EXPECT_EQ(app::claude_bin::resolve_opt(), c.want) << c.what;
    }
    ::unsetenv("KESTRUNE_CLAUDE_BIN");
}

// An empty or relative PATH entry names whatever folder the app runs in: a repository's own
// `claude` there is never taken, nor what `which` finds through such an entry.
TEST_F(EngineBins, AClaudeNamedByARelativePathEntryIsNeverTaken) {
    ::unsetenv("KESTRUNE_CLAUDE_BIN");
    const auto real = program(dir_ / "tools" / "claude");
    ::chmod(real.c_str(), 0755);
    const fs::path repo = dir_ / "repo";
    for (const auto& own : {repo / "claude", repo / "bin" / "claude"}) ::chmod(program(own).c_str(), 0755);
    const fs::path was = fs::current_path();
    fs::current_path(repo);
    for (const std::string entries : {":", ".", "bin", "./bin"}) {
        ::setenv("PATH", (entries + ":" + (dir_ / "tools").native()).c_str(), 1);
        EXPECT_EQ(app::claude_bin::resolve_opt(), real) << entries;
    }
    fs::current_path(was);
}

} // namespace
