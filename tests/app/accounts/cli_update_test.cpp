// The CLI update checks: version precedence, the install method, and whole checks of a fake npm
// install of `claude` against a loopback registry, with the program's own "update" run for real.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "accounts/cli_update.hpp"
#include "common/process.hpp"
#include "recording_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace cu = app::cli_update;
using Json = nlohmann::json;
using test_support::RecordingServer;
using test_support::slurp;
using test_support::spit;

TEST(CliVersions, CompareBySemverPrecedence) {
    const char* ascending[] = {"0.5.0-alpha", "0.5.0-alpha.1", "0.5.0-alpha.beta", "0.5.0-beta", "0.5.0-beta.2", "0.5.0-beta.11",
                               "0.5.0-rc.1",  "0.5.0",         "1.4",              "v2.1.3 (Claude Code)", "2.1.4", "2.2.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = cu::parse_version(ascending[i]), b = cu::parse_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    auto beta = cu::parse_version("0.5.0-beta.2+abc");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->pre, "beta.2");
    EXPECT_EQ(*cu::parse_version("1.0.0+build"), *cu::parse_version("1.0.0"));
    EXPECT_EQ(cu::parse_version("1.4")->patch, 0u);
    EXPECT_FALSE(cu::parse_version("+1.2.3")); // all of it is build metadata
    for (const char* bad : {"", "  ", "1.x", "1.2-", "v", "-1.2.3", "99999999999999999999.0.0"}) EXPECT_FALSE(cu::parse_version(bad)) << bad;
}

TEST(CliVersions, TheVersionOfAVersionLineIsItsFirstWordThatReadsAsOne) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"codex-cli 0.50.0\n", "0.50.0"}, {"2.1.3 (Claude Code)", "2.1.3"}, {"grok v1.2.0", "v1.2.0"},
        {"  tool\tversion 3\n", "3"},     {"no version here", "no"},          {" \n ", std::nullopt}, {"", std::nullopt}};
    for (const auto& [out, want] : cases) EXPECT_EQ(cu::version_word(out), want) << out;
}

TEST(CliVersions, TheInstallMethodComesFromTheResolvedPath) {
    EXPECT_EQ(cu::install_method("/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"), cu::InstallMethod::npm);
    EXPECT_EQ(cu::install_method("/opt/homebrew/Cellar/codex/0.5.0/bin/codex"), cu::InstallMethod::homebrew);
    EXPECT_EQ(cu::install_method("/home/u/.local/share/claude/versions/2.1.3"), cu::InstallMethod::native);
    EXPECT_EQ(cu::install_method("/home/u/.grok/bin/grok"), cu::InstallMethod::native);
    EXPECT_EQ(cu::install_method("/usr/bin/claude"), cu::InstallMethod::unknown);
}

class NotBusy final : public cu::SessionRegistry {
public:
    bool is_busy(cu::Engine) override { return busy; }
    bool busy = false;
};

class CliCheck : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // npm's global layout: bin/claude → ../lib/node_modules/@anthropic-ai/claude-code/cli.js
        package_ = dir_ / "npm" / "lib" / "node_modules" / "@anthropic-ai" / "claude-code";
        fs::create_directories(package_);
        fs::create_directories(dir_ / "npm" / "bin");
        version("2.1.3");
        spit(package_ / "cli.js", "#!/bin/sh\necho \"$*\" >> " + (dir_ / "calls").native() +
                                      "\ncase \"$1\" in\n"
                                      "  update) [ -f " + (dir_ / "fail").native() + " ] && exit 3\n"
                                      "          printf '{\"name\":\"@anthropic-ai/claude-code\",\"version\":\"%s\"}' \"$(cat " +
                                      (dir_ / "next").native() + ")\" > " + (package_ / "package.json").native() + " ;;\n"
                                      "  --version) echo \"0.0.1 (Claude Code)\" ;;\n"
                                      "esac\n");
        fs::permissions(package_ / "cli.js", fs::perms::owner_all);
        fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", dir_ / "npm" / "bin" / "claude");
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", ((dir_ / "npm" / "bin").native() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        HomeTest::TearDown();
    }
    void version(const std::string& v) {
        spit(package_ / "package.json", R"({"name":"@anthropic-ai/claude-code","version":")" + v + R"(","bin":{"claude":"cli.js"}})");
    }
    cu::Context context(const RecordingServer& registry) {
        cu::Context ctx{.shell = &shell_, .state = &state_};
        ctx.settings.npm_registry = registry.base();
        return ctx;
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        std::lock_guard lock(shell_.mu);
        for (const auto& e : shell_.emitted)
            if (e.event == "cli-update") out.push_back(e.payload);
        return out;
    }
    fs::path package_;
    std::string saved_path_;
    app_test::FakeShell shell_;
    cu::CliUpdateState state_;
    NotBusy sessions_;
    cu::RealCommandRunner runner_;
};

TEST_F(CliCheck, OnePatchBehindASelfUpdatingProgramIsUpToDate) {
    RecordingServer registry({{200, R"({"name":"@anthropic-ai/claude-code","version":"2.1.4"})"}});
    auto r = cu::check_engine(context(registry), cu::Engine::claude, sessions_, runner_, true);
    EXPECT_EQ(cu::to_json(r).dump(),
              R"({"engine":"claude","installed":true,"installedVersion":"2.1.3","latestVersion":"2.1.4","installMethod":"npm",)"
              R"("status":"up_to_date","manualCommand":null,"installHint":null,"checkedAtMs":)" + std::to_string(r.checked_at_ms) + "}");
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_EQ(registry.requests()[0].target, "/@anthropic-ai%2fclaude-code/latest");
    EXPECT_EQ(slurp(dir_ / "calls"), ""); // the version came from package.json
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(state_.snapshot().size(), 1u);
}

TEST_F(CliCheck, ADueUpdateRunsTheProgramsOwnUpdateAndSaysSo) {
    RecordingServer registry({{200, R"({"version":"2.1.5"})"}});
    spit(dir_ / "next", "2.1.5");
    auto r = cu::check_engine(context(registry), cu::Engine::claude, sessions_, runner_, true);
    EXPECT_EQ(r.status, "up_to_date");
    EXPECT_EQ(r.installed_version, "2.1.5");
    EXPECT_EQ(slurp(dir_ / "calls"), "update\n");
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"engine":"claude","from":"2.1.3","status":"launched","to":"2.1.5"})",
                                                  R"({"engine":"claude","from":"2.1.3","status":"success","to":"2.1.5"})"}));
    ASSERT_EQ(shell_.notified.size(), 1u);
    EXPECT_EQ(shell_.notified[0], "Claude Code updated|Claude Code: 2.1.3 → 2.1.5 (updated) / Claude Code : 2.1.3 → 2.1.5 (mis à jour)");

    // A failing update: the command to run by hand.
    version("2.1.3");
    spit(dir_ / "fail", "");
    r = cu::check_engine(context(registry), cu::Engine::claude, sessions_, runner_, true);
    EXPECT_EQ(r.status, "manual");
    EXPECT_EQ(r.manual_command, (dir_ / "npm" / "bin" / "claude").native() + " update");
    EXPECT_EQ(events().back(), R"({"engine":"claude","from":"2.1.3","status":"failed","to":null})");
    EXPECT_EQ(shell_.notified.back(), "Claude Code update failed|Claude Code: update from 2.1.3 failed, try manually / Claude Code : la mise à "
                                      "jour depuis 2.1.3 a échoué, essayez manuellement");
}

TEST_F(CliCheck, BusyOrNotAutomaticOrUnknownVersionsRunNothing) {
    RecordingServer registry({{200, R"({"version":"2.2.0"})"}});
    sessions_.busy = true;
    auto r = cu::check_engine(context(registry), cu::Engine::claude, sessions_, runner_, true);
    EXPECT_EQ(r.status, "manual");
    EXPECT_EQ(r.manual_command, (dir_ / "npm" / "bin" / "claude").native() + " update");
    sessions_.busy = false;
    r = cu::check_engine(context(registry), cu::Engine::claude, sessions_, runner_, false);
    EXPECT_EQ(r.status, "manual");
    EXPECT_EQ(slurp(dir_ / "calls"), "");
    // No package.json: the version from --version, its first word.
    fs::remove(package_ / "package.json");
    r = cu::check_engine(context(registry), cu::Engine::claude, sessions_, runner_, false);
    EXPECT_EQ(r.installed_version, "0.0.1");
    registry.script({{404, R"({"error":"Not found"})"}});
    version("2.1.3");
    r = cu::check_engine(context(registry), cu::Engine::claude, sessions_, runner_, true);
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(cu::to_json(r)["latestVersion"], nullptr);
    EXPECT_EQ(slurp(dir_ / "calls"), "--version\n");
}

TEST_F(CliCheck, AMissingProgramGetsItsInstallHint) {
    ::setenv("PATH", (dir_ / "nothing").c_str(), 1);
    RecordingServer registry;
    auto r = cu::check_engine(context(registry), cu::Engine::codex, sessions_, runner_, true);
    if (r.status != "not_installed") GTEST_SKIP() << "a codex is installed where the lookup searches";
    EXPECT_EQ(r.install_hint, "npm install -g @openai/codex  (ou : brew install --cask codex)");
    EXPECT_EQ(r.install_method, "unknown");
    EXPECT_TRUE(registry.requests().empty());
}

TEST_F(CliCheck, APgrepOfTheEnginesNameMakesItBusy) {
    fs::create_directories(dir_ / "p");
    fs::copy_file("/bin/sleep", dir_ / "p" / "grok");
    common::process::Spec s{.program = (dir_ / "p" / "grok").native(), .args = {"30"}};
    s.out = s.err = common::process::Stdio::Null;
    auto child = common::process::spawn(s);
    ASSERT_TRUE(child);
    bool asked = false;
    cu::RealSessionRegistry sessions([] { return false; }, [&] { asked = true; return false; });
    EXPECT_TRUE(sessions.is_busy(cu::Engine::grok));
    EXPECT_TRUE(asked);
    child->kill(SIGKILL);
    child->wait();
    cu::RealSessionRegistry chat_busy([] { return true; }, [] { return false; });
    EXPECT_TRUE(chat_busy.is_busy(cu::Engine::claude));
}

} // namespace
