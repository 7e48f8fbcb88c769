#include "service/launchd.hpp"
#include "service/subcommand.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "store_fixture.hpp"

namespace dudove::service {
namespace {

struct FakeLaunchctl final : Launchctl {
    std::vector<std::vector<std::string>> calls;
    std::expected<int, common::Error> bootout = 0, bootstrap = 0;
    std::expected<int, common::Error> run(const std::vector<std::string>& args) override {
        calls.push_back(args);
        return args.at(0) == "bootstrap" ? bootstrap : bootout;
    }
};

using test_support::slurp;

class LaunchdTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (HasFatalFailure()) return;
        for (const char* name : {"HOME", "PATH"})
            if (const char* v = std::getenv(name)) saved_[name] = v;
        user_home_ = dir_ / "user";
        fs::create_directories(user_home_);
        ::setenv("HOME", user_home_.c_str(), 1);
        home_.root = dir_ / "agents-home";
        fs::create_directories(home_.trash_dir());
        plist_ = user_home_ / "Library/LaunchAgents/com.kestrune.dudove.plist";
        domain_ = fmt::format("gui/{}", ::getuid());
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        TempDirFixture::TearDown();
    }

    std::map<std::string, std::string> saved_;
    fs::path user_home_, plist_;
    home::Home home_;
    std::string domain_;
    FakeLaunchctl launchctl_;
    common::ManualClock clock_{1'750'000'000'456};
};

TEST(LaunchdPlist, ByteForByte) {
    const home::Home home{.root = "/Users/ana/.kestrune-agents"};
    EXPECT_EQ(launchd_plist_for("/Applications/Kestrune.app/Contents/MacOS/kestrune-dudove", home, "/Users/ana"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key><string>com.kestrune.dudove</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/Applications/Kestrune.app/Contents/MacOS/kestrune-dudove</string>\n"
              "    <string>serve</string>\n"
              "  </array>\n"
              "  <key>EnvironmentVariables</key>\n"
              "  <dict>\n"
              "    <key>KESTRUNE_AGENTS_HOME</key><string>/Users/ana/.kestrune-agents</string>\n"
              "    <key>PATH</key><string>/Users/ana/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin</string>\n"
              "  </dict>\n"
              "  <key>RunAtLoad</key><true/>\n"
              "  <key>KeepAlive</key><true/>\n"
              "  <key>StandardOutPath</key><string>/Users/ana/.kestrune-agents/logs/dudove.stdout.log</string>\n"
              "  <key>StandardErrorPath</key><string>/Users/ana/.kestrune-agents/logs/dudove.stderr.log</string>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(LaunchdPlist, OutsideValuesAreEscaped) {
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f é)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f é");
    const home::Home home{.root = "/Users/A&B/<h>"};
    const std::string text = launchd_plist_for("/opt/it's \"x\"", home, "/Users/A&B");
    EXPECT_NE(text.find("    <string>/opt/it&apos;s &quot;x&quot;</string>\n"), std::string::npos);
    EXPECT_NE(text.find("<key>KESTRUNE_AGENTS_HOME</key><string>/Users/A&amp;B/&lt;h&gt;</string>\n"), std::string::npos);
    EXPECT_NE(text.find("<key>PATH</key><string>/Users/A&amp;B/.local/bin:"), std::string::npos);
    EXPECT_NE(text.find("<string>/Users/A&amp;B/&lt;h&gt;/logs/dudove.stderr.log</string>"), std::string::npos);
}

TEST_F(LaunchdTest, PlistPathFollowsTheUserHome) {
    EXPECT_EQ(plist_path().value(), plist_);
}

TEST_F(LaunchdTest, WritePlistCreatesFoldersAndReplaces) {
    ASSERT_TRUE(write_plist(plist_, "one"));
    ASSERT_TRUE(write_plist(plist_, "two"));
    EXPECT_EQ(slurp(plist_), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(plist_.parent_path()), fs::directory_iterator()), 1);

    std::ofstream(dir_ / "file") << "x";
    EXPECT_EQ(write_plist(dir_ / "file/sub/p.plist", "x").error().text,
              fmt::format("create \"{}\": Not a directory", (dir_ / "file/sub").string()));
}

TEST_F(LaunchdTest, InstallWritesLoadsAndReports) {
    const fs::path exe = "/opt/kestrune/kestrune-dudove";
    const auto out = install_launchd(exe, home_, launchctl_);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "service installé : " + plist_.string());
    EXPECT_EQ(slurp(plist_), launchd_plist_for(exe, home_, user_home_));
    const std::vector<std::vector<std::string>> want = {{"bootout", domain_, plist_.string()},
                                                        {"bootstrap", domain_, plist_.string()}};
    EXPECT_EQ(launchctl_.calls, want);
}

TEST_F(LaunchdTest, InstallIgnoresBootoutButNotBootstrap) {
    launchctl_.bootout = std::unexpected(common::Error::io("No such file or directory"));
    launchctl_.bootstrap = 5;
    EXPECT_EQ(install_launchd("/opt/x", home_, launchctl_).error().text,
              "launchctl bootstrap a échoué (exit status: 5); plist écrit : " + plist_.string());
    EXPECT_TRUE(fs::exists(plist_));

    launchctl_.bootstrap = std::unexpected(common::Error::io("No such file or directory"));
    EXPECT_EQ(install_launchd("/opt/x", home_, launchctl_).error().text,
              "launchctl introuvable ou inutilisable: No such file or directory");
}

TEST_F(LaunchdTest, UninstallMovesToTrashOnce) {
    ASSERT_TRUE(write_plist(plist_, "agent"));
    const auto first = uninstall_launchd(home_, launchctl_, clock_);
    ASSERT_TRUE(first) << first.error();
    const fs::path dest = home_.trash_dir() / "com.kestrune.dudove-1750000000456.plist";
    EXPECT_EQ(first->value_or(""), "plist déplacé : " + dest.string());
    EXPECT_EQ(slurp(dest), "agent");
    EXPECT_FALSE(fs::exists(plist_));

    launchctl_.bootout = std::unexpected(common::Error::io("launchctl missing"));
    const auto second = uninstall_launchd(home_, launchctl_, clock_);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::nullopt);
    const std::vector<std::string> bootout = {"bootout", domain_, plist_.string()};
    EXPECT_EQ(launchctl_.calls, (std::vector<std::vector<std::string>>{bootout, bootout}));
}

TEST_F(LaunchdTest, UninstallFailsOnlyOnTheMove) {
    ASSERT_TRUE(write_plist(plist_, "agent"));
    fs::remove_all(home_.trash_dir());
    EXPECT_EQ(uninstall_launchd(home_, launchctl_, clock_).error().text, "déplacement du plist: No such file or directory");
    EXPECT_TRUE(fs::exists(plist_));
}

TEST(ServiceSubcommand, EachSystemSendsTheServiceCommandsToItsOwnInstaller) {
    struct Case {
        std::optional<std::string_view> first;
        Platform platform;
        Subcommand want;
    } cases[] = {
        {"install-service", Platform::MacOs, Subcommand::LaunchdInstall},
        {"uninstall-service", Platform::MacOs, Subcommand::LaunchdUninstall},
        {"install-service", Platform::Linux, Subcommand::SystemdService},
        {"uninstall-service", Platform::Linux, Subcommand::SystemdService},
        {"serve", Platform::MacOs, Subcommand::Serve},
        {"mcp", Platform::Linux, Subcommand::Mcp},
        {"version", Platform::MacOs, Subcommand::Version},
        {"--version", Platform::Linux, Subcommand::Version},
        {"Install-service", Platform::MacOs, Subcommand::Unknown},
        {"install-service ", Platform::Linux, Subcommand::Unknown},
        {"", Platform::MacOs, Subcommand::Unknown},
        {std::nullopt, Platform::Linux, Subcommand::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subcommand(c.first, c.platform), c.want) << c.first.value_or("<none>");
}

TEST_F(LaunchdTest, MacServiceCommandsReachLaunchd) {
    const fs::path exe = "/Applications/Kestrune.app/kestrune-dudove";
    const auto installed = launchd_command(subcommand("install-service", Platform::MacOs), exe, home_, launchctl_, clock_);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->value_or(""), "service installé : " + plist_.string());
    EXPECT_EQ(slurp(plist_), launchd_plist_for(exe, home_, user_home_));

    const auto removed = launchd_command(subcommand("uninstall-service", Platform::MacOs), exe, home_, launchctl_, clock_);
    ASSERT_TRUE(removed) << removed.error();
    const fs::path dest = home_.trash_dir() / "com.kestrune.dudove-1750000000456.plist";
    EXPECT_EQ(removed->value_or(""), "plist déplacé : " + dest.string());
    EXPECT_FALSE(fs::exists(plist_));
    const std::vector<std::vector<std::string>> want = {{"bootout", domain_, plist_.string()},
                                                        {"bootstrap", domain_, plist_.string()},
                                                        {"bootout", domain_, plist_.string()}};
    EXPECT_EQ(launchctl_.calls, want);

    // Nothing left to move: nothing to print.
    EXPECT_EQ(launchd_command(Subcommand::LaunchdUninstall, exe, home_, launchctl_, clock_).value(), std::nullopt);
}

TEST_F(LaunchdTest, MacInstallWithoutItsOwnPathTouchesNothing) {
    const auto out = launchd_command(Subcommand::LaunchdInstall, std::unexpected(common::Error::io("Operation not permitted")),
                                     home_, launchctl_, clock_);
    EXPECT_EQ(out.error().text, "chemin du binaire: Operation not permitted");
    EXPECT_FALSE(fs::exists(plist_));
    EXPECT_TRUE(launchctl_.calls.empty());
}

TEST_F(LaunchdTest, RealLaunchctlReportsStatusAndMissingProgram) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "launchctl") << "#!/bin/sh\n[ \"$1\" = bootstrap ] && exit 7\nexit 0\n";
    fs::permissions(bin / "launchctl", static_cast<fs::perms>(0755));
    ::setenv("PATH", bin.c_str(), 1);
    RealLaunchctl real;
    EXPECT_EQ(real.run({"bootout", "gui/1"}), 0);
    EXPECT_EQ(real.run({"bootstrap", "gui/1"}), 7);
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_FALSE(real.run({"bootout"}).has_value());
}

} // namespace
} // namespace dudove::service
