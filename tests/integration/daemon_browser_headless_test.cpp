// The daemon's Linux browser through its own routes: the backend it chooses for the Chromium it
// finds, and, inside the namespaces tests/dudove/browser/netns_run.sh sets up, the agent's real
// claude driving the browser tools on a real Chromium against the page server at site.test.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/tools.hpp"
#include "common/crypto.hpp"
#include "daemon_claude_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using daemon_test::DaemonClaude;
using daemon_test::ModelStep;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* CHROMIUM = "/usr/lib/chromium/chromium-headless-shell";

// The tests' wrapper: CI is root, and Chromium refuses root without --no-sandbox.
fs::path write_wrapper(const fs::path& dir) {
    const fs::path wrapper = dir / "chrome";
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << CHROMIUM << " --no-sandbox --ignore-certificate-errors \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    return wrapper;
}

// The pids of the Chromium processes whose profile lies under `home`.
std::vector<pid_t> chromiums_of(const fs::path& home) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test_support::slurp(e.path() / "cmdline");
        std::ranges::replace(cmdline, '\0', ' ');
        if (cmdline.find("chromium-headless-shell") != std::string::npos && cmdline.find(home.string()) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class DaemonBrowserChoice : public daemon_test::ServedDaemon {
protected:
    Json browser_status() {
        auto [status, body] = daemon_test::http_json(port_, token_, "GET", "/browser");
        EXPECT_EQ(status, 200) << body;
        return body;
    }
};

TEST_F(DaemonBrowserChoice, AMissingChromiumLeavesTheNullBackendAndSaysWhy) {
    env_["KESTRUNE_CHROME"] = "/nonexistent";
    serve();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(wait_log(R"(navigateur: Chromium absent bin="/nonexistent")")) << logs();
    const Json browser = browser_status();
    EXPECT_EQ(browser["backend"], "none");
    EXPECT_EQ(browser["ready"], false);
    EXPECT_EQ(browser["error"], "navigateur non installé sur ce serveur (Installer → Navigateur pour les agents)");
}

TEST_F(DaemonBrowserChoice, TheWrapperGivesTheHeadlessBackendWithNoChromiumBeforeTheFirstTab) {
    ASSERT_TRUE(fs::exists(CHROMIUM)) << CHROMIUM << " missing: run `make deps`";
    env_["KESTRUNE_CHROME"] = write_wrapper(dir_).string();
    serve();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(wait_log("navigateur: navigateur du démon choisi backend=headless")) << logs();
    EXPECT_NE(logs().find("navigateur: Chromium sans écran trouvé (lancé au premier usage)"), std::string::npos);
    const Json browser = browser_status();
    EXPECT_EQ(browser["backend"], "headless");
    EXPECT_EQ(browser["ready"], true) << browser;
    EXPECT_TRUE(browser["error"].is_null()) << browser;
    EXPECT_TRUE(chromiums_of(home_).empty());
}

// Only inside netns_run.sh's namespaces, which give site.test and other.test to the page server.
class DaemonBrowserNetns : public DaemonClaude {
protected:
    void SetUp() override {
        const char* wrapper = std::getenv("KESTRUNE_NETNS_CHROME");
        if (!wrapper) GTEST_SKIP() << "run by tests/dudove/browser/netns_run.sh inside its namespaces";
        DaemonClaude::SetUp();
        if (HasFatalFailure()) return;
        env_["KESTRUNE_CHROME"] = wrapper;
    }
    // The pending approval of alpha for `tool`, once listed.
    Json pending_for(const std::string& tool) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto [status, list] = api("GET", "/approvals");
            if (status == 200 && list.is_array())
                for (const auto& p : list)
                    if (p["agent"] == "alpha" && p["tool"] == tool) return p;
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }
    // One user turn: its tool results, in order.
    std::vector<std::string> turn(const std::string& text, std::size_t tools, const std::function<void()>& meanwhile = {}) {
        const std::size_t before = server_->conversation().size();
        say(text);
        if (meanwhile) meanwhile();
        EXPECT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha")", 120s).empty()) << logs();
        const auto requests = server_->conversation();
        std::vector<std::string> out;
        for (std::size_t i = before + 1; i < requests.size() && out.size() < tools; ++i)
            out.push_back(tool_result_of(requests[i]));
        EXPECT_EQ(out.size(), tools) << logs();
        out.resize(tools);
        return out;
    }
};

TEST_F(DaemonBrowserNetns, TheAgentBrowsesSiteTestOnARealChromium) {
    const std::string mcp = "mcp__kestrune-agent__";
    server_->add_turn({ModelStep::use(mcp + "browser_request_site", {{"site", "site.test"}, {"raison", "publier"}}),
                       ModelStep::use(mcp + "browser_open", {{"url", "https://site.test/"}}), ModelStep::say("Ouvert.")});
    serve();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(owner("PATCH", "/agents/alpha/browser", {{"enabled", true}}).first, 200);
    ASSERT_TRUE(wait_log("navigateur: navigateur du démon choisi backend=headless")) << logs();
    EXPECT_TRUE(chromiums_of(home_).empty()) << "Chromium started before the first tab";

    auto opened = turn("ouvre site.test", 2, [&] {
        const Json request = pending_for(mcp + "browser_request_site");
        ASSERT_FALSE(request.is_null()) << logs();
        ASSERT_EQ(decide(request["id"].get<std::string>(), "allow").first, 200);
    });
    EXPECT_NE(opened[0].find("site site.test : "), std::string::npos) << opened[0];
    const auto tab_at = opened[1].find("onglet : h:");
    ASSERT_NE(tab_at, std::string::npos) << opened[1] << logs();
    const std::string tab = opened[1].substr(tab_at + 9, opened[1].find('\n', tab_at) - tab_at - 9);
    // The page's image at 127.0.0.1 never leaves the browser.
    EXPECT_TRUE(wait_log("navigateur: requête vers une adresse privée bloquée")) << logs();

    // Chromium was started at niceness 10 (as root it renices some of its own threads, which the
    // service account cannot) and listens nowhere; besides its API, the daemon listens only for
    // the egress, on 127.0.0.1.
    ASSERT_FALSE(chromiums_of(home_).empty());
    EXPECT_EQ(test_support::slurp(fs::path(std::getenv("KESTRUNE_NETNS_CHROME")).parent_path() / "chrome.nice"), "10\n");
    const std::string sockets = run_output("ss -Hltnp");
    const std::string api_port = ":" + std::to_string(port_);
    std::size_t egress = 0;
    std::istringstream lines(sockets);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("chrom"), std::string::npos) << line;
        std::istringstream cols(line);
        std::string state, recv, send, local;
        cols >> state >> recv >> send >> local;
        EXPECT_TRUE(local.starts_with("127.0.0.1:") || local.starts_with("[::1]:")) << line;
        if (line.find("\"kestrune-dudove\"") == std::string::npos || local.ends_with(api_port)) continue;
        ++egress;
        EXPECT_TRUE(local.starts_with("127.0.0.1:")) << line;
    }
    EXPECT_EQ(egress, 1u) << sockets;

    // Manual mode: the committing click waits for the owner, with the page's screenshot.
    ASSERT_EQ(owner("PUT", "/agents/alpha/browser/sites/site.test/autonomy", {{"enabled", false}}).first, 200);
    server_->add_turn({ModelStep::use(mcp + "browser_read", {{"tab", tab}}),
                       ModelStep::use(mcp + "browser_click_text", {{"tab", tab}, {"text", "Publier"}}), ModelStep::say("Publié.")});
    auto manual = turn("publie", 2, [&] {
        const Json click = pending_for(mcp + "browser_click_text");
        ASSERT_FALSE(click.is_null()) << logs();
        const std::string id = click["id"];
        auto [status, shot] = api("GET", "/approvals/" + id + "/shot");
        ASSERT_EQ(status, 200) << shot;
        auto png = common::crypto::base64_decode(shot["png_b64"].get<std::string>());
        ASSERT_TRUE(png.has_value());
        EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
        ASSERT_EQ(decide(id, "allow").first, 200);
    });
    // The page's text between the two markers, each line quoted.
    const auto open = manual[0].find(dudove::browser::tools::QUOTE_OPEN);
    const auto line = manual[0].find("\n│ bonjour\n");
    const auto close = manual[0].find(dudove::browser::tools::QUOTE_CLOSE);
    EXPECT_TRUE(open != std::string::npos && line != std::string::npos && close != std::string::npos && open < line &&
                line < close)
        << manual[0];
    EXPECT_NE(manual[0].find("adresse : https://site.test/"), std::string::npos) << manual[0];
    EXPECT_NE(manual[1].find("fait — page actuelle :"), std::string::npos) << manual[1];

    // Autonomous mode: the same click goes alone and is journaled with its screenshot; the link to
    // other.test (not granted) leaves the tab on about:blank.
    ASSERT_EQ(owner("PUT", "/agents/alpha/browser/sites/site.test/autonomy", {{"enabled", true}}).first, 200);
    // The blocked navigation's reset is sent as the request is refused: the tabs are listed a moment later.
    ModelStep tabs_after_the_reset = ModelStep::use(mcp + "browser_tabs", Json::object());
    tabs_after_the_reset.delay = 300ms;
    server_->add_turn({ModelStep::use(mcp + "browser_click_text", {{"tab", tab}, {"text", "Publier"}}),
                       ModelStep::use(mcp + "browser_click_text", {{"tab", tab}, {"text", "ailleurs"}}),
                       tabs_after_the_reset, ModelStep::say("Vu.")});
    auto autonomous = turn("publie encore puis va ailleurs", 3);
    EXPECT_NE(autonomous[0].find("fait — page actuelle :"), std::string::npos) << autonomous[0];
    EXPECT_TRUE(wait_log("navigateur: navigation bloquée")) << logs();
    EXPECT_NE(autonomous[2].find("about:blank"), std::string::npos) << autonomous[1] << "\n" << autonomous[2];
    auto [status, journal] = api("GET", "/agents/alpha/browser/actions");
    ASSERT_EQ(status, 200) << journal;
    bool journaled = false;
    for (const auto& a : journal["actions"])
        if (a["tool"].get<std::string>().ends_with("click_text") && a["commit"] == true)
            journaled = journaled || a["has_shot"] == true;
    EXPECT_TRUE(journaled) << journal;

    stop_daemon();
    EXPECT_TRUE(chromiums_of(home_).empty()) << "Chromium left after SIGTERM";
}

} // namespace
