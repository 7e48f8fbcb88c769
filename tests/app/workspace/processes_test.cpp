// Processes of a project, stopping one, and the openers behind a recording stand-in.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "workspace/processes.hpp"

namespace {

namespace proc = app::workspace::processes;
using namespace std::chrono_literals;

class Recording final : public proc::Opener {
public:
    std::expected<std::optional<int>, std::string> open(const std::vector<std::string>& args) override {
        calls.push_back(args);
        return status;
    }
    std::vector<std::vector<std::string>> calls;
    std::expected<std::optional<int>, std::string> status = std::optional<int>(0);
};

TEST(ParsePs, KeepsTheProjectsProcessesButNotTheAppsOwnSessions) {
    const std::string out = "  101 node /p/proj/server.js\r\n"
                            "  102 /bin/zsh\n"
                            "  abc /p/proj/x\n"
                            "  103 claude --session-id 1 --cwd /p/proj\n"
                            "  104 claude --resume 2 /p/proj\n"
                            "+105 vite /p/proj " + std::string(300, 'y') + "\n"
                            "  106\n"
                            "  107 /w/build/release/app/appcore call list_processes {\"projectPath\":\"/p/proj\"}\n"
                            "99999999999 /p/proj/too-big\n";
    const auto found = proc::parse_ps(out, "/p/proj");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, 101);
    EXPECT_EQ(found[0].command, "node /p/proj/server.js");
    EXPECT_EQ(found[1].pid, 105);
    EXPECT_EQ(found[1].command.size(), 200u);
}

TEST(ListProcesses, FindsARealProcessByItsCommandLineAndStopsIt) {
    const std::string marker = "/tmp/kestrune-proc-test-" + std::to_string(::getpid()) + "/srv";
    common::process::Spec invocation{.program = "bash", .args = {"-c", "exec -a " + marker + " sleep 300"}};
    auto child = common::process::spawn(invocation);
    ASSERT_TRUE(child) << child.error();
    std::vector<proc::ProcessInfo> found;
    for (int i = 0; i < 100 && found.empty(); ++i) {
        auto listed = proc::list(marker.substr(0, marker.size() - 4));
        ASSERT_TRUE(listed) << listed.error();
        found = *listed;
        if (found.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, child->pid());
    ASSERT_TRUE(proc::kill(found[0].pid));
    EXPECT_EQ(child->wait(), 128 + SIGTERM);
    EXPECT_EQ(proc::kill(found[0].pid).error(), "kill " + std::to_string(found[0].pid) + " failed");
}

TEST(KillProcess, RefusesGroupsInitAndTheAppItself) {
    for (long long pid : {0LL, 1LL, -1LL, -1234LL, static_cast<long long>(::getpid()), static_cast<long long>(::getpgrp())}) {
        auto refused = proc::kill(pid);
        ASSERT_FALSE(refused) << pid;
        EXPECT_EQ(refused.error(), "kill " + std::to_string(pid) + " refused: not a process the app may stop");
    }
}

TEST(Openers, OnlyWebAddressesReachOpenAndAPathIsNeverAnOption) {
    Recording r;
    for (std::string_view refused : {"mailto:a@b", "file:///etc/passwd", "javascript:alert(1)", "HTTPS://x.y", "  "}) {
        EXPECT_FALSE(proc::open_external_url(r, refused)) << refused;
        EXPECT_FALSE(proc::open_chrome(r, refused, 800, 600)) << refused;
    }
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(proc::open_external_url(r, "mailto:a@b").error(), "refusing to open non-http(s) url: mailto:a@b");
    EXPECT_EQ(proc::open_chrome(r, "  ", 1, 1).error(), "open_chrome: url is empty");
    ASSERT_TRUE(proc::open_external_url(r, "  https://example.com/a?b  "));
    ASSERT_TRUE(proc::open_chrome(r, "http://localhost:3000", 800, 600));
    ASSERT_TRUE(proc::reveal_in_finder(r, "-rf"));
    EXPECT_EQ(r.calls, (std::vector<std::vector<std::string>>{
                           {"https://example.com/a?b"},
                           {"-na", "Google Chrome", "--args", "--app=http://localhost:3000", "--window-size=800,600", "--new-window"},
                           {"-R", "--", "-rf"}}));
    EXPECT_EQ(proc::reveal_in_finder(r, " ").error(), "reveal_in_finder: chemin vide");
    r.status = std::optional<int>(1);
    EXPECT_EQ(proc::open_chrome(r, "https://a", 1, 1).error(),
              "`open` exited with status Some(1) — is Google Chrome installed at /Applications/Google Chrome.app?");
    r.status = std::optional<int>();
    EXPECT_EQ(proc::reveal_in_finder(r, "/x").error(), "open -R: statut None");
    EXPECT_EQ(proc::open_external_url(proc::platform_opener(), "https://a").error(), "Failed to open url: no `open` program on Linux");
}

TEST(Origin, ShowsOnlySchemeAndHost) {
    EXPECT_EQ(proc::origin_of(" https://user:pw@example.com:8443/p?q#f "), "https://example.com:8443");
    EXPECT_EQ(proc::origin_of("mailto:a@b"), "invalide");
    EXPECT_EQ(proc::origin_of("://host"), "invalide");
    EXPECT_EQ(proc::origin_of("ht tp://host"), "invalide");
    EXPECT_EQ(proc::origin_of("https://u@/x"), "invalide");
}

TEST(PidArgument, IsASigned32BitInteger) {
    EXPECT_FALSE(proc::is_i32(nlohmann::ordered_json(-1)));
    EXPECT_FALSE(proc::is_i32(nlohmann::ordered_json(2147483647)));
    EXPECT_TRUE(proc::is_i32(nlohmann::ordered_json(2147483648LL)));
    EXPECT_TRUE(proc::is_i32(nlohmann::ordered_json(1.5)));
    EXPECT_TRUE(proc::is_i32(nlohmann::ordered_json("12")));
}

} // namespace
