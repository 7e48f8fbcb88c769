// The Mac bridge backend against a scripted stand-in of the bridge on loopback.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/macbridge.hpp"
#include "common/process.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

namespace {

using namespace dudove::browser;
using macbridge::Order;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string UNREACHABLE =
    "pont du navigateur injoignable sur ce Mac (Kestrune ouvert ? extension Chrome active ?)";
const std::string UNKNOWN_TAB = "onglet inconnu";
const std::string LEFT_SITES = "la page a quitté les sites autorisés — onglet remis à zéro";

// The stand-in bridge, started on a free port for one test and stopped at its end.
class Bridge {
public:
    explicit Bridge(const fs::path& dir, const json& script, std::optional<fs::path> token_file = {})
        : dir_(dir) {
        test_support::spit(dir_ / "script.json", script.dump());
        common::process::Spec cmd;
        cmd.program = "/usr/bin/python3";
        cmd.args = {FAKE_BRIDGE_PY, (dir_ / "script.json").string(), (dir_ / "port").string(),
                    (dir_ / "log.jsonl").string()};
        if (token_file) cmd.args.push_back(token_file->string());
        cmd.env["HOME"] = dir_.string();
        auto child = common::process::spawn(cmd);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(*child);
        if (!test_support::eventually([&] { return fs::exists(dir_ / "port"); }))
            throw std::runtime_error("bridge stand-in did not start");
        port_ = test_support::slurp(dir_ / "port");
    }
    ~Bridge() {
        child_.kill(SIGTERM);
        child_.wait();
    }
    std::string url() const { return "ws://127.0.0.1:" + port_ + "/?role=agent"; }

    std::vector<json> events(std::string_view kind) const {
        std::vector<json> out;
        std::istringstream in(test_support::slurp(dir_ / "log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            auto e = json::parse(line);
            if (e["event"] == kind) out.push_back(e);
        }
        return out;
    }
    // The commands received other than the link checks.
    std::vector<json> orders() const {
        std::vector<json> out;
        for (auto& e : events("command"))
            if (e["command"]["action"] != "status") out.push_back(e);
        return out;
    }

private:
    fs::path dir_;
    std::string port_;
    common::process::Child child_;
};

class MacBridgeTest : public ::testing::Test {
protected:
    test_support::TempDir home;
    macbridge::Limits quick{std::chrono::milliseconds(2'000), std::chrono::milliseconds(5'000)};
};

TEST(MacBridgeAddress, OnlyWsWithAPortOnLoopback) {
    EXPECT_EQ(macbridge::loopback_addr("ws://localhost:8137/?role=agent"), (macbridge::BridgeAddr{"127.0.0.1", 8137}));
    EXPECT_EQ(macbridge::loopback_addr("ws://127.0.0.2:9/"), (macbridge::BridgeAddr{"127.0.0.2", 9}));
    EXPECT_EQ(macbridge::loopback_addr("ws://[::1]:8137/"), (macbridge::BridgeAddr{"::1", 8137}));
    for (const char* refused : {"ws://127.0.0.1/", "ws://127.0.0.1:80/", "wss://127.0.0.1:8137/", "ws://10.0.0.1:8137/",
                                "ws://[::2]:8137/", "http://127.0.0.1:8137/", "ws://example.com:8137/", "nope"})
        EXPECT_EQ(macbridge::loopback_addr(refused).error(),
                  "adresse du pont refusée (seulement ws:// sur la boucle locale)")
            << refused;

    auto backend = MacBridgeBackend::create("ws://10.0.0.1:8137/");
    EXPECT_EQ(backend->ready().error().text, "adresse du pont refusée (seulement ws:// sur la boucle locale)");
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text,
              "adresse du pont refusée (seulement ws:// sur la boucle locale)");
    EXPECT_EQ(backend->kind(), "mac_bridge");
}

TEST(MacBridgeErrors, CodesBecomeFrenchTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"guard_failed: could not attach", "onglet non ouvert : la garde de navigation n'a pas pu être posée (recharge "
                                           "l'extension Chrome)"},
        {"GUARD_FAILED", "le pont a refusé l'ordre"},
        {"cdp_failed:Target closed", "le pont a refusé l'ordre (cdp_failed)"},
        {"no_tab !?:x", "onglet inconnu"}, // spaces and punctuation before the colon go
        {"not_your_tab", "onglet inconnu"},
        {"timeout", "le Chrome du Mac n'a pas répondu à temps (20 s)"},
        {"text_ambiguous", "plusieurs boutons ou liens portent exactement ce texte — rien cliqué"},
        {"forbidden_session", "le pont a refusé ce démon (jeton) — redémarre Kestrune sur ce Mac"},
        {"", "le pont a refusé l'ordre"},
        {"something_else", "le pont a refusé l'ordre"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(macbridge::bridge_error(code), text) << code;
}

TEST_F(MacBridgeTest, TokenFileIdsAndOneLinkForManyCommands) {
    const fs::path run = home.path() / ".kestrune" / "run";
    const fs::path token_file = run / "browser-dudove.token";
    // The stand-in reads the token file only when a handshake comes, after the backend wrote it.
    Bridge bridge(home.path(), {{"replies", {{{"payload", {{"n", 1}}}}, {{"payload", {{"n", 2}}}}}}}, token_file);
    auto backend = MacBridgeBackend::with_token_dir(bridge.url(), run, quick);

    struct stat st{};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string token = test_support::slurp(token_file);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(fs::exists(run / "browser-dudove.token.tmp"));

    EXPECT_EQ(backend->request_e(Order::Tabs, {{"session", "dudove:alpha"}})->payload, (json{{"n", 1}}));
    EXPECT_EQ(backend->request_e(Order::Tabs, {{"session", "dudove:alpha"}})->payload, (json{{"n", 2}}));
    EXPECT_TRUE(backend->ready());
    EXPECT_EQ(backend->epoch(), 1u);

    const auto connects = bridge.events("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["token"], token);
    EXPECT_EQ(connects[0]["path"], "/?role=agent");
    const auto commands = bridge.events("command");
    ASSERT_EQ(commands.size(), 3u);
    const std::string prefix = "dudove-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(commands[0]["command"], (json{{"action", "status"}, {"id", prefix + "1"}, {"payload", json::object()},
                                            {"type", "command"}}));
    EXPECT_EQ(commands[1]["command"]["id"], prefix + "2");
    EXPECT_EQ(commands[1]["command"]["payload"], (json{{"session", "dudove:alpha"}}));
    EXPECT_EQ(commands[2]["command"]["id"], prefix + "3");

    // A daemon whose token the bridge does not hold is refused at the handshake.
    auto stranger = MacBridgeBackend::create(bridge.url(), quick);
    EXPECT_EQ(stranger->request_e(Order::Tabs, json::object()).error().text, UNREACHABLE);
    EXPECT_EQ(stranger->ready().error().text, UNREACHABLE);
    EXPECT_EQ(bridge.events("refused").size(), 1u);
}

TEST_F(MacBridgeTest, LinkCheckRefusesOldBridgesAndAMissingExtension) {
    const std::string too_old = "pont du navigateur trop ancien (protocole {} < 6) — redéploie le pont et l'extension "
                                "du navigateur sur ce Mac";
    const std::string no_extension = "extension Chrome non reliée au pont — ouvre Chrome sur ce Mac";
    const std::pair<json, std::string> cases[] = {
        {{{"protocol", 5}, {"connected", true}}, fmt::format(fmt::runtime(too_old), 5)},
        {{{"protocol", "7"}, {"connected", true}}, fmt::format(fmt::runtime(too_old), 0)},
        {{{"protocol", 6.0}, {"connected", true}}, fmt::format(fmt::runtime(too_old), 0)},
        {{{"connected", true}}, fmt::format(fmt::runtime(too_old), 0)},
        {{{"protocol", 6}, {"connected", 1}}, no_extension},
        {{{"protocol", 6}}, no_extension},
    };
    json statuses = json::array();
    for (const auto& [status, text] : cases) statuses.push_back(status);
    statuses.push_back({{"protocol", 7}, {"connected", true}});
    Bridge bridge(home.path(), {{"status", statuses}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, text) << status.dump();
        EXPECT_EQ(backend->ready().error().text, text);
    }
    EXPECT_TRUE(backend->request_e(Order::Tabs, json::object()));
    EXPECT_TRUE(backend->ready());
    EXPECT_EQ(backend->epoch(), 1u);
    EXPECT_EQ(bridge.events("connect").size(), std::size(cases) + 1);
}

TEST_F(MacBridgeTest, OtherMessagesAreSkippedWithinOneDeadline) {
    const json before = json::array({
        {{"type", "event"}, {"payload", {{"tabId", "chrome:1"}}}},
        {{"id", "dudove-0-0"}, {"type", "result"}, {"payload", {{"wrong", true}}}},
        {{"raw", "not json"}},
        {{"bytes", "binary"}},
    });
    Bridge bridge(home.path(), {{"replies", {{{"before", before}, {"payload", {{"right", true}}}}}}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    auto reply = backend->request_e(Order::Tabs, json::object());
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->payload, (json{{"right", true}}));
    EXPECT_EQ(reply->epoch, 1u);
}

TEST_F(MacBridgeTest, RefusalsKeepTheLink) {
    Bridge bridge(home.path(), {{"replies",
                                 {
                                     {{"type", "error"}, {"payload", {{"message", "guard_failed: detail"}}}},
                                     {{"payload", {{"error", "not_found:#x"}}}},
                                     {{"payload", {{"ok", false}}}},
                                     {{"type", "other"}},
                                     {{"payload", {{"ok", true}}}},
                                 }}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text,
              "onglet non ouvert : la garde de navigation n'a pas pu être posée (recharge l'extension Chrome)");
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, "élément introuvable");
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, "le pont a refusé l'ordre");
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, "réponse du pont illisible");
    EXPECT_TRUE(backend->request_e(Order::Tabs, json::object()));
    EXPECT_EQ(bridge.events("connect").size(), 1u);
    EXPECT_EQ(backend->epoch(), 1u);
}

TEST_F(MacBridgeTest, ASendFailureOnAKeptLinkIsResentOnceOverANewLink) {
    Bridge bridge(home.path(), {{"replies", {{{"payload", {{"n", 1}}}, {"abort_after", true}}, {{"payload", {{"n", 2}}}}}}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    ASSERT_TRUE(backend->request_e(Order::Tabs, json::object()));
    ASSERT_TRUE(test_support::eventually([&] { return bridge.events("aborted").size() == 1; }));
    // The reset reaches the daemon's socket on loopback at once; a moment more for the kernel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto reply = backend->request_e(Order::CloseTab, json::object());
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->payload, (json{{"n", 2}}));
    EXPECT_EQ(reply->epoch, 2u);
    EXPECT_EQ(bridge.events("connect").size(), 2u);
    const auto orders = bridge.orders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[1]["index"], 1);
    EXPECT_EQ(orders[1]["command"]["action"], "close_tab");
}

TEST_F(MacBridgeTest, AReadTimeOutIsNotResent) {
    Bridge bridge(home.path(), {{"replies", {{{"silent", true}}, {{"payload", {{"n", 2}}}}}}});
    auto backend = MacBridgeBackend::create(bridge.url(), {std::chrono::milliseconds(2'000), std::chrono::milliseconds(300)});
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, "pont : lecture impossible (délai dépassé)");
    EXPECT_EQ(bridge.orders().size(), 1u);
    EXPECT_TRUE(backend->ready()); // the link was made: a lost link is no reason to be unready

    auto next = backend->request_e(Order::Tabs, json::object());
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(bridge.events("connect").size(), 2u);
    EXPECT_EQ(backend->epoch(), 2u);
}

TEST_F(MacBridgeTest, ACloseFrameIsALostLink) {
    Bridge bridge(home.path(), {{"replies", {{{"close", true}}, {{"payload", {{"n", 2}}}}}}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, "pont : connexion fermée");
    EXPECT_TRUE(backend->request_e(Order::Tabs, json::object()));
    EXPECT_EQ(bridge.events("connect").size(), 2u);
}

TEST_F(MacBridgeTest, NobodyListening) {
    auto backend = MacBridgeBackend::create("ws://127.0.0.1:1/?role=agent", quick);
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, UNREACHABLE);
    EXPECT_EQ(backend->ready().error().text, UNREACHABLE);
}

TEST_F(MacBridgeTest, TabKeysOfTheWrongShapeOrNotTheAgentsSendNothing) {
    Bridge bridge(home.path(), json::object());
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    backend->set_agent_sites("alpha", {"example.com"}, {});
    for (const char* key : {"chrome:1234567890123", "chrome:", "chrome:12a", "chrome:42", "tab:42"}) {
        EXPECT_EQ(backend->read("alpha", key).error().text, UNKNOWN_TAB) << key;
        EXPECT_EQ(backend->act("alpha", key, action::Key{"Enter"}).error().text, UNKNOWN_TAB) << key;
        EXPECT_EQ(backend->close("alpha", key).error().text, UNKNOWN_TAB) << key;
        EXPECT_EQ(backend->current_url("alpha", key).error().text, UNKNOWN_TAB) << key;
    }
    EXPECT_EQ(backend->tabs("alpha")->size(), 0u);
    EXPECT_TRUE(bridge.events("connect").empty());
}

// Replies of the stand-in for the operations' commands.
json result(json payload) { return {{"payload", std::move(payload)}}; }
json tab(const std::string& key, const std::string& url, json window = 1, const std::string& owner = "dudove:alpha") {
    return {{"tabId", key}, {"openedBy", owner}, {"windowId", window}, {"url", url}, {"title", "Titre"}};
}
json listing(std::vector<json> tabs) { return result({{"tabs", tabs}}); }
json opened(const std::string& key, const std::string& url) {
    return result({{"tabId", key}, {"url", url}, {"loading", true}});
}
std::vector<std::string> actions(const Bridge& bridge) {
    std::vector<std::string> out;
    for (const auto& o : bridge.orders()) out.push_back(o["command"]["action"]);
    return out;
}

TEST_F(MacBridgeTest, OpenReadAndActUnderTheGuard) {
    const std::string page = "https://www.example.com/a";
    Bridge bridge(home.path(), {{"replies",
                                 {
                                     opened("chrome:42", page + "?q=1"),
                                     listing({tab("chrome:42", page)}),                    // read: address
                                     result({{"url", page + "?x"}, {"title", std::string(400, 't')},
                                             {"text", std::string(30'000, 'a')}}),        // read_page
                                     listing({tab("chrome:42", page)}),                    // act: address
                                     result({}),                                           // nav_guard
                                     result({{"popups_closed", 0}}),                       // key
                                     listing({tab("chrome:42", page)}),                    // after the key
                                     listing({tab("chrome:42", page)}),                    // scroll: address
                                     result({{"popups_closed", 2}}),                       // scroll
                                     listing({tab("chrome:42", page)}),                    // after it
                                 }}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    EXPECT_EQ(backend->open("alpha", page).error().text,
              "site non autorisé pour toi — demande-le avec browser_request_site"); // no sites yet
    backend->set_agent_sites("alpha", {"example.com"}, {});

    auto opened_tab = backend->open("alpha", "https://WWW.example.com/a?q=1#top");
    ASSERT_TRUE(opened_tab) << opened_tab.error().text;
    EXPECT_EQ(*opened_tab, (TabInfo{"chrome:42", page, "", true}));
    EXPECT_EQ(bridge.orders()[0]["command"]["payload"],
              (json{{"engine", "chrome"}, {"url", page + "?q=1#top"}, {"session", "dudove:alpha"},
                    {"guard_sites", {"example.com"}}}));
    EXPECT_TRUE(backend->owns("alpha", "chrome:42"));
    EXPECT_FALSE(backend->owns("beta", "chrome:42"));

    auto read = backend->read("alpha", "chrome:42");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->url, page);
    EXPECT_EQ(read->title, std::string(300, 't'));
    EXPECT_EQ(read->text, std::string(20'000, 'a'));

    // A new site list: the next guarded operation installs it once, the one after sends none.
    backend->set_agent_sites("alpha", {"other.org", "example.com", "other.org"}, {});
    EXPECT_TRUE(backend->act("alpha", "chrome:42", action::Key{"Enter"}));
    EXPECT_EQ(backend->act("alpha", "chrome:42", action::Scroll{"down"}).error().text,
              "action faite, mais la page a ouvert une nouvelle fenêtre : elle a été fermée — utilise browser_open pour "
              "ouvrir cette adresse");

    EXPECT_EQ(actions(bridge), (std::vector<std::string>{"open", "tabs", "read_page", "tabs", "nav_guard", "key", "tabs",
                                                         "tabs", "scroll", "tabs"}));
    const auto orders = bridge.orders();
    EXPECT_EQ(orders[4]["command"]["payload"],
              (json{{"tabId", "chrome:42"}, {"sites", {"example.com", "other.org"}}, {"session", "dudove:alpha"}}));
    EXPECT_EQ(orders[5]["command"]["payload"], (json{{"tabId", "chrome:42"}, {"key", "Enter"}, {"session", "dudove:alpha"}}));
    EXPECT_EQ(orders[8]["command"]["payload"],
              (json{{"tabId", "chrome:42"}, {"direction", "down"}, {"amount", 3}, {"session", "dudove:alpha"}}));
}

TEST_F(MacBridgeTest, APageOffTheSitesIsResetAndAClosedTabForgotten) {
    Bridge bridge(home.path(), {{"replies",
                                 {
                                     opened("chrome:1", "https://example.com/"),
                                     opened("chrome:2", "about:blank"),
                                     listing({tab("chrome:1", "https://evil.example.net/x")}), // read: off the sites
                                     result({}),                                                // navigate
                                     listing({tab("chrome:1", "about:blank")}),                 // still blank
                                     result({}),                                                // navigate
                                     listing({tab("chrome:1", "about:blank"), tab("chrome:9", "https://example.com/")}),
                                     listing({tab("chrome:1", "https://example.com/", nullptr)}), // no window
                                 }}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    backend->set_agent_sites("alpha", {"example.com"}, {});
    ASSERT_TRUE(backend->open("alpha", "https://example.com/"));
    ASSERT_TRUE(backend->open("alpha", "https://example.com/")); // about:blank is allowed on opening

    EXPECT_EQ(backend->read("alpha", "chrome:1").error().text, LEFT_SITES);
    EXPECT_EQ(backend->screenshot("alpha", "chrome:1").error().text, LEFT_SITES);
    const auto orders = bridge.orders();
    ASSERT_EQ(orders.size(), 6u);
    EXPECT_EQ(orders[3]["command"]["payload"],
              (json{{"tabId", "chrome:1"}, {"url", "about:blank"}, {"session", "dudove:alpha"}}));

    // The listing hides what lies off the sites, and forgets the tab the owner closed.
    auto listed = backend->tabs("alpha");
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(*listed, (std::vector<TabInfo>{{"chrome:1", "about:blank", "", false}}));
    EXPECT_FALSE(backend->owns("alpha", "chrome:2"));
    EXPECT_EQ(backend->read("alpha", "chrome:2").error().text, UNKNOWN_TAB);
    EXPECT_EQ(bridge.orders().size(), 7u); // nothing sent for the forgotten tab

    EXPECT_EQ(backend->current_url("alpha", "chrome:1").error().text,
              "cet onglet n'est plus sur une page web lisible — ferme-le (browser_close_tab)");
    EXPECT_TRUE(backend->owns("alpha", "chrome:1"));
}

TEST_F(MacBridgeTest, ScreenshotsAreCheckedAndDecoded) {
    const std::string page = "https://example.com/";
    Bridge bridge(home.path(), {{"replies",
                                 {
                                     opened("chrome:5", page),
                                     listing({tab("chrome:5", page)}),
                                     result({}), // nav_guard: opened before the sites were given
                                     result({{"url", page}, {"base64", "iVBORw=="}}),
                                     listing({tab("chrome:5", page)}),
                                     result({{"url", page}, {"base64", "/9j/"}}),
                                     listing({tab("chrome:5", page)}),
                                     result({{"url", page}, {"base64", ""}}),
                                     listing({tab("chrome:5", page)}),
                                     result({{"url", page}, {"base64", "not base64!"}}),
                                     listing({tab("chrome:5", page)}),
                                     result({{"url", "https://elsewhere.org/"}, {"base64", "iVBORw=="}}),
                                     listing({tab("chrome:5", "https://elsewhere.org/")}), // the reset that follows
                                     result({}),
                                 }}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    backend->set_agent_sites("alpha", {"example.com"}, {});
    ASSERT_TRUE(backend->open("alpha", page));
    backend->set_agent_sites("alpha", {"example.com", "example.org"}, {});

    EXPECT_EQ(backend->screenshot_jpeg("alpha", "chrome:5", 0), std::string("\x89PNG", 4));
    EXPECT_EQ(backend->screenshot_jpeg("alpha", "chrome:5", 255), std::string("\xff\xd8\xff", 3));
    EXPECT_EQ(backend->screenshot("alpha", "chrome:5").error().text, "capture vide");
    EXPECT_EQ(backend->screenshot("alpha", "chrome:5").error().text, "capture illisible");
    EXPECT_EQ(backend->approval_shot("alpha", "chrome:5", target::Point{1, 1}).error().text, LEFT_SITES);

    const auto orders = bridge.orders();
    ASSERT_EQ(orders.size(), 14u);
    EXPECT_EQ(orders[3]["command"]["payload"]["quality"], 1);
    EXPECT_EQ(orders[3]["command"]["payload"]["format"], "jpeg");
    EXPECT_EQ(orders[5]["command"]["payload"]["quality"], 100);
    EXPECT_FALSE(orders[7]["command"]["payload"].contains("format"));
    EXPECT_EQ(orders[13]["command"]["action"], "navigate");
}

TEST_F(MacBridgeTest, TenTabsAtMostAndACutForgetsThemAll) {
    json replies = json::array();
    for (int i = 1; i <= 10; ++i) replies.push_back(opened("chrome:" + std::to_string(i), "https://example.com/"));
    replies.push_back(listing({tab("chrome:3", "https://example.com/")})); // close: address
    replies.push_back(result({}));                                         // close_tab
    replies.push_back(opened("chrome:11", "https://example.com/"));
    Bridge bridge(home.path(), {{"replies", replies}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    backend->set_agent_sites("alpha", {"example.com"}, {});
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(backend->open("alpha", "https://example.com/"));
    EXPECT_EQ(backend->open("alpha", "https://example.com/").error().text,
              "trop d'onglets ouverts — ferme-en un (browser_close_tab)");
    EXPECT_EQ(bridge.orders().size(), 10u);
    EXPECT_TRUE(backend->close("alpha", "chrome:3"));
    EXPECT_FALSE(backend->owns("alpha", "chrome:3"));
    EXPECT_TRUE(backend->open("alpha", "https://example.com/"));

    EXPECT_TRUE(backend->reset_all());
    EXPECT_EQ(backend->read("alpha", "chrome:11").error().text, UNKNOWN_TAB);
    EXPECT_EQ(backend->tabs("alpha")->size(), 0u);
    EXPECT_EQ(backend->open("alpha", "https://example.com/").error().text,
              "site non autorisé pour toi — demande-le avec browser_request_site");
    EXPECT_EQ(bridge.orders().size(), 13u);
}

TEST_F(MacBridgeTest, ANewLinkForgetsTheTabsOfTheOldOne) {
    Bridge bridge(home.path(), {{"replies", {opened("chrome:7", "https://example.com/"), {{"close", true}}}}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    backend->set_agent_sites("alpha", {"example.com"}, {});
    ASSERT_TRUE(backend->open("alpha", "https://example.com/"));
    EXPECT_EQ(backend->request_e(Order::Tabs, json::object()).error().text, "pont : connexion fermée");
    EXPECT_TRUE(backend->request_e(Order::Tabs, json::object())); // a new link
    EXPECT_EQ(backend->epoch(), 2u);
    EXPECT_FALSE(backend->owns("alpha", "chrome:7"));
    EXPECT_EQ(backend->read("alpha", "chrome:7").error().text, UNKNOWN_TAB);
}

TEST(MacBridgeChecks, RefusedBeforeAnythingIsSent) {
    // No bridge at all: a check that sent something would fail with another text.
    auto backend = MacBridgeBackend::create("ws://127.0.0.1:1/?role=agent");
    const std::string tab = "chrome:1";
    const std::pair<Action, std::string> cases[] = {
        {action::Click{1, 2}, "sur le Mac, utilise browser_click_text (texte exact du bouton) : le clic par coordonnées "
                              "y est refusé, le propriétaire ne verrait pas ce qui est visé"},
        {action::Fill{std::string(501, 's'), "x"}, "texte ou sélecteur trop long"},
        {action::Fill{"#a", std::string(10'001, 'x')}, "texte ou sélecteur trop long"},
        {action::Type{std::string(10'001, 'x')}, "texte trop long"},
        {action::Key{""}, "touche invalide"},
        {action::Key{std::string(41, 'k')}, "touche invalide"},
        {action::Scroll{"Up"}, "direction inconnue (up, down, left, right)"},
        {action::Upload{target::Selector{"input"}, {"/tmp/x"}},
         "browser_upload n'est pas encore disponible sur le Chrome du Mac — seulement sur le navigateur du serveur "
         "(VPS)"},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(backend->act("alpha", tab, action).error().text, text);
    // Within the limits, the checks pass and the tab check answers.
    EXPECT_EQ(backend->act("alpha", tab, action::Type{std::string(10'000, 'x')}).error().text, UNKNOWN_TAB);
    EXPECT_EQ(backend->act("alpha", tab, action::Key{std::string(40, 'k')}).error().text, UNKNOWN_TAB);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& point : {target::Point{-1, 5}, target::Point{5, 100'001}, target::Point{nan, 1},
                              target::Point{std::numeric_limits<double>::infinity(), 1}})
        EXPECT_EQ(backend->label_info("alpha", tab, point).error().text, "coordonnées invalides");
    EXPECT_EQ(backend->label_info("alpha", tab, target::Point{0, 100'000}).error().text, UNKNOWN_TAB);
    EXPECT_EQ(backend->upload_target("alpha", tab, target::Selector{"input"}).error().text,
              "browser_upload n'est pas encore disponible sur le Chrome du Mac — seulement sur le navigateur du "
              "serveur (VPS)");
    EXPECT_FALSE(backend->labels_at_point());
    EXPECT_TRUE(backend->reads_fields());
    EXPECT_FALSE(backend->uploads_files());
    EXPECT_TRUE(backend->inject("alpha", "example.com", {}));
    backend->forget_agent("alpha");
}

TEST_F(MacBridgeTest, LabelsOfTextsAndFields) {
    const std::string page = "https://example.com/";
    Bridge bridge(home.path(), {{"replies",
                                 {
                                     opened("chrome:8", page),
                                     listing({tab("chrome:8", page)}),
                                     listing({tab("chrome:8", page)}),
                                     result({{"label", std::string(100, 'l')}, {"secret", true}, {"ok", true}}),
                                     listing({tab("chrome:8", page)}),
                                     result({{"label", 3}, {"secret", "yes"}}),
                                 }}});
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    backend->set_agent_sites("alpha", {"example.com"}, {});
    ASSERT_TRUE(backend->open("alpha", page));

    EXPECT_EQ(backend->label_at("alpha", "chrome:8", target::Text{"  Envoyer \n\t le   message  "}), "Envoyer le message");
    auto field = backend->label_info("alpha", "chrome:8", target::Selector{"#pw"});
    ASSERT_TRUE(field) << field.error().text;
    EXPECT_EQ(*field, (TargetFacts{std::string(80, 'l'), true, true, false, false, false}));
    EXPECT_EQ(backend->label_info("alpha", "chrome:8", target::Focused{}), TargetFacts{});
    const auto orders = bridge.orders();
    ASSERT_EQ(orders.size(), 6u);
    EXPECT_EQ(orders[3]["command"]["payload"], (json{{"tabId", "chrome:8"}, {"selector", "#pw"}, {"session", "dudove:alpha"}}));
    EXPECT_EQ(orders[5]["command"]["payload"]["selector"], nullptr);
}

TEST_F(MacBridgeTest, CommandsFromManyThreadsShareOneLinkOneAtATime) {
    Bridge bridge(home.path(), json::object());
    auto backend = MacBridgeBackend::create(bridge.url(), quick);
    std::atomic<int> ok{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                const std::string agent = "agent" + std::to_string(t);
                backend->set_agent_sites(agent, {"example.com"}, {});
                for (int i = 0; i < 3; ++i) {
                    if (backend->request_e(Order::Tabs, {{"session", "dudove:" + agent}})) ++ok;
                    EXPECT_EQ(backend->read(agent, "chrome:" + std::to_string(i + 1)).error().text, UNKNOWN_TAB);
                }
            });
    }
    EXPECT_EQ(ok.load(), 12);
    EXPECT_EQ(bridge.events("connect").size(), 1u);
    std::set<std::string> ids;
    for (const auto& e : bridge.events("command")) ids.insert(e["command"]["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 13u); // the link check and twelve commands, no id twice
}

} // namespace
