// Processes of a project, stopping one, and the openers behind a recording stand-in.
#include <signal.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "workspace/processes.hpp"

namespace {

namespace proc = app::workspace::processes;
using namespace std::chrono_literals;

class Recording final : public app::desktop::Programs {
public:
    std::expected<app::desktop::Exit, std::string> run(const std::string& program, const std::vector<std::string>& args) override {
        std::vector<std::string> call{program};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(std::move(call));
        auto it = answers.find(program);
        return it == answers.end() ? status : it->second;
    }
    std::vector<std::vector<std::string>> calls;
    std::expected<app::desktop::Exit, std::string> status = app::desktop::Exit(0);
    std::map<std::string, std::expected<app::desktop::Exit, std::string>> answers; // by program
};
using Calls = std::vector<std::vector<std::string>>;
constexpr auto MAC = proc::Platform::MacOs, LINUX = proc::Platform::Linux;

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
    EXPECT_EQ(proc::kill(found[0].pid).error(), common::Error::io("kill " + std::to_string(found[0].pid) + " failed"));
}

TEST(KillProcess, RefusesGroupsInitAndTheAppItself) {
    for (long long pid : {0LL, 1LL, -1LL, -1234LL, static_cast<long long>(::getpid()), static_cast<long long>(::getpgrp())}) {
        auto refused = proc::kill(pid);
        ASSERT_FALSE(refused) << pid;
        EXPECT_EQ(refused.error(), common::Error::forbidden("kill " + std::to_string(pid) + " refused: not a process the app may stop"));
    }
}

TEST(Openers, OnlyWebAddressesReachAnOpenerOnEitherSystem) {
    for (auto platform : {MAC, LINUX}) {
        Recording r;
        for (std::string_view refused : {"mailto:a@b", "file:///etc/passwd", "javascript:alert(1)", "HTTPS://x.y", "  "}) {
            EXPECT_FALSE(proc::open_external_url(r, refused, platform)) << refused;
            EXPECT_FALSE(proc::open_chrome(r, refused, 800, 600, platform)) << refused;
        }
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(proc::open_external_url(r, "mailto:a@b", platform).error(), common::Error::invalid("refusing to open non-http(s) url: mailto:a@b"));
        EXPECT_EQ(proc::open_chrome(r, "  ", 1, 1, platform).error(), common::Error::invalid("open_chrome: url is empty"));
        EXPECT_EQ(proc::reveal_in_finder(r, " ", platform).error(), common::Error::invalid("reveal_in_finder: chemin vide"));
        EXPECT_TRUE(r.calls.empty());
    }
}

TEST(Openers, OnMacOpenGetsTheAddressTheAppWindowAndAPathThatIsNeverAnOption) {
    Recording r;
    ASSERT_TRUE(proc::open_external_url(r, "  https://example.com/a?b  ", MAC));
    ASSERT_TRUE(proc::open_chrome(r, "http://localhost:3000", 800, 600, MAC));
    ASSERT_TRUE(proc::reveal_in_finder(r, "-rf", MAC));
    EXPECT_EQ(r.calls, (Calls{{"open", "https://example.com/a?b"},
                              {"open", "-na", "Google Chrome", "--args", "--app=http://localhost:3000", "--window-size=800,600", "--new-window"},
                              {"open", "-R", "--", "-rf"}}));
    r.status = app::desktop::Exit(1);
    EXPECT_EQ(proc::open_chrome(r, "https://a", 1, 1, MAC).error(),
              common::Error::io("`open` exited with status Some(1) — is Google Chrome installed at /Applications/Google Chrome.app?"));
    r.status = app::desktop::Exit();
    EXPECT_EQ(proc::reveal_in_finder(r, "/x", MAC).error(), common::Error::io("open -R: statut None"));
    r.status = std::unexpected(std::string("No such file or directory"));
    EXPECT_EQ(proc::open_external_url(r, "https://a", MAC).error(), common::Error::io("Failed to open url: No such file or directory"));
}

TEST(Openers, OnLinuxTheDesktopsOpenerChromeAndTheFileManagerTakeOver) {
    Recording r;
    ASSERT_TRUE(proc::open_external_url(r, "  https://example.com/a?b  ", LINUX));
    ASSERT_TRUE(proc::open_chrome(r, "http://localhost:3000", 800, 600, LINUX));
    ASSERT_TRUE(proc::reveal_in_finder(r, "/tmp/a dir/x,y'z", LINUX));
    EXPECT_EQ(r.calls, (Calls{{"xdg-open", "https://example.com/a?b"},
                              {"google-chrome", "--app=http://localhost:3000", "--window-size=800,600", "--new-window"},
                              {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                               "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                               "array:string:file:///tmp/a%20dir/x%2Cy%27z", "string:"}}));
    // Without Google Chrome the default browser shows the page; without a file manager on D-Bus
    // the folder is opened.
    r.calls.clear();
    r.answers["google-chrome"] = std::unexpected(std::string("No such file or directory"));
    r.answers["dbus-send"] = app::desktop::Exit(1);
    ASSERT_TRUE(proc::open_chrome(r, "http://localhost:3000 ", 800, 600, LINUX));
    ASSERT_TRUE(proc::reveal_in_finder(r, "/tmp/a dir/x", LINUX));
    ASSERT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(r.calls[1], (std::vector<std::string>{"xdg-open", "http://localhost:3000"}));
    EXPECT_EQ(r.calls[3], (std::vector<std::string>{"xdg-open", "/tmp/a dir"}));
    r.answers["xdg-open"] = app::desktop::Exit(4);
    EXPECT_EQ(proc::open_external_url(r, "https://a", LINUX).error(), common::Error::io("`xdg-open` exited with status Some(4)"));
    EXPECT_EQ(proc::reveal_in_finder(r, "/x/y", LINUX).error(), common::Error::io("xdg-open: statut Some(4)"));
    r.answers["xdg-open"] = std::unexpected(std::string("No such file or directory"));
    EXPECT_EQ(proc::open_chrome(r, "https://a", 1, 1, LINUX).error(), common::Error::io("Failed to launch Chrome: No such file or directory"));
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
