// The headless backend against the fake Chromium: the choice at start, the launch budget, tabs,
// contexts, the request filter and the operations. The fake records every command it gets.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "browser/headless.hpp"
#include "browser/sites.hpp"
#include "common/clock.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using namespace dudove::browser;
using namespace dudove::browser::headless;
using namespace std::chrono_literals;
using test_support::eventually;
namespace fs = std::filesystem;

const std::string NOT_INSTALLED = "navigateur non installé sur ce serveur (Installer → Navigateur pour les agents)";
// ready and open must both answer with this text once the budget is spent.
const std::string BUDGET =
    "navigateur arrêté trop souvent (3 redémarrages en 10 min) — vérifie l'installation ou redémarre dudove";

class HeadlessTest : public ::testing::Test {
protected:
    // The variable tells the fake where to record its commands, so it has to be set before the
    // first launch. The file does not exist until then.
    void SetUp() override {
        log_ = dir_.path() / "commands";
        ::setenv("FAKE_CHROME_LOG", log_.c_str(), 1);
    }
    // The backend goes first, while the folder that holds the log and the browser data still
    // exists; dir_ is removed only when the fixture is destroyed.
    void TearDown() override {
        backend_.reset();
        ::unsetenv("FAKE_CHROME_LOG");
        ::unsetenv("FAKE_CHROME_MODE");
    }
    // Without a launcher it takes the ordinary one, aimed at the fake binary. Building launches
    // nothing: the refused open in the tab test leaves no log file behind.
    void build(Launcher launcher = {}) {
        if (!launcher) launcher = launch_chromium(dir_.path() / "browser", FAKE_CHROMIUM_BIN);
        backend_ = HeadlessBackend::build(std::move(launcher), clock_);
    }
    std::string commands() const { return test_support::slurp(log_); }
    // Counts matches in the raw log, moving one character on after each hit. Needles are literal
    // text, so they rely on JSON keys in sorted order and on a tab character between the
    // parameters and the session.
    std::size_t sent(std::string_view needle) const {
        std::size_t n = 0;
        const std::string all = commands();
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }
    // Answers to events arrive some time after the event was sent, so this polls for up to ten
    // seconds. times is a minimum; use sent when the exact number matters.
    bool eventually_sent(std::string_view needle, std::size_t times = 1) {
        return eventually([&] { return sent(needle) >= times; }, 10s);
    }
    // Copies the shared pointer under the state mutex, so the caller can use the transport after
    // the lock is gone. A kept pointer goes on naming the old Chromium after a relaunch.
    std::shared_ptr<CdpTransport> transport() {
        std::lock_guard lock(backend_->shared()->st_mu);
        return backend_->shared()->st.transport;
    }
    // Frames the fake sends back as events, after the reply to this command.
    void emit(const Json& frames) { ASSERT_TRUE(transport()->send("Fake.emit", Json{{"frames", frames}}, std::nullopt, 5s)); }
    // Takes the full tab id, prefix included, since that is the key of the map. An id that is not
    // tracked throws.
    std::string session_of(const std::string& tab) {
        std::lock_guard lock(backend_->shared()->st_mu);
        return backend_->shared()->st.tabs.at(tab).session;
    }

    test_support::TempDir dir_;
    fs::path log_;
    common::ManualClock clock_;
    std::shared_ptr<HeadlessBackend> backend_;
};

TEST(HeadlessChoice, TheChromiumFileDecides) {
    test_support::TempDir dir;
    test_support::LogCapture logs;
    ::setenv("KESTRUNE_CHROME", "/nonexistent", 1);
    // The variable is read at each call, so one test can walk through an absent file, a folder and
    // a working link by changing the environment in between.
    auto none = daemon_backend(dir.path() / "browser");
    EXPECT_EQ(none->kind(), "none");
    EXPECT_EQ(none->ready().error().text, NOT_INSTALLED);
    EXPECT_EQ(none->open("a", "https://site.test/").error().text, NOT_INSTALLED);
    EXPECT_EQ(logs.count("navigateur: Chromium absent bin=\"/nonexistent\""), 1u);

    ::setenv("KESTRUNE_CHROME", "", 1);
    // An empty variable falls back to the built-in path and is not taken as a path itself.
    EXPECT_EQ(chrome_bin(), "/opt/kestrune/browser/current/chrome-headless-shell");
    ::setenv("KESTRUNE_CHROME", dir.path().c_str(), 1); // a folder
    EXPECT_EQ(daemon_backend(dir.path() / "browser")->kind(), "none");

    // A link to the binary is accepted, so the check looks at what the path leads to, while the
    // folder just before was refused although it exists.
    fs::create_symlink(FAKE_CHROMIUM_BIN, dir.path() / "chrome");
    ::setenv("KESTRUNE_CHROME", (dir.path() / "chrome").c_str(), 1);
    auto headless = daemon_backend(dir.path() / "browser");
    ::unsetenv("KESTRUNE_CHROME");
    EXPECT_EQ(headless->kind(), "headless");
    // Ready here means that a launch is possible, not that Chromium runs: the checks below find no
    // launch line and no browser folder.
    EXPECT_TRUE(headless->ready());
    EXPECT_EQ(logs.count("navigateur: Chromium sans écran trouvé (lancé au premier usage)"), 1u);
    EXPECT_EQ(logs.count("navigateur: Chromium lancé"), 0u); // nothing until the first tab
    EXPECT_FALSE(fs::exists(dir.path() / "browser"));
}

TEST(HeadlessChoice, TheDaemonsManagerTakesTheMachinesBackendAndCopies) {
    test_support::TempDir dir;
    test_support::LogCapture logs;
    ::setenv("KESTRUNE_CHROME", "/nonexistent", 1);
    auto none = sites::BrowserManager::for_daemon({dir.path()}, nullptr, nullptr);
    EXPECT_EQ(none->backend_name(), "none");
    // Copies are on even though no Chromium was found: they do not depend on which backend was
    // chosen here.
    EXPECT_TRUE(none->copies());
    fs::create_symlink(FAKE_CHROMIUM_BIN, dir.path() / "chrome");
    ::setenv("KESTRUNE_CHROME", (dir.path() / "chrome").c_str(), 1);
    auto headless = sites::BrowserManager::for_daemon({dir.path()}, nullptr, nullptr);
    ::unsetenv("KESTRUNE_CHROME");
    EXPECT_EQ(headless->backend_name(), "headless");
    EXPECT_EQ(logs.count("navigateur: navigateur du démon choisi backend=none"), 1u);
    EXPECT_EQ(logs.count("navigateur: navigateur du démon choisi backend=headless"), 1u);
}

// The macOS choice, driven on Linux through the same entry the daemon calls.
TEST(MacChoice, TheDaemonsManagerDrivesTheOwnersChromeThroughTheBridgeWithoutCopies) {
    test_support::TempDir dir;
    test_support::LogCapture logs;
    const char* was = std::getenv("HOME");
    // The value is copied into a string at once because setenv below may invalidate the pointer
    // that getenv returned.
    const std::string old_home = was ? was : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    // The manager's home is a subfolder, whereas the token goes under HOME itself, so the path
    // checked below cannot be reached by mistake through the manager's home.
    auto mac = sites::BrowserManager::for_daemon({dir.path() / "home"}, nullptr, nullptr, common::platform::Platform::MacOs);
    EXPECT_EQ(mac->backend_name(), "mac_bridge");
    EXPECT_FALSE(mac->copies());
    // The token is written at once, though no bridge runs.
    const fs::path token = dir.path() / ".kestrune" / "run" / "browser-dudove.token";
    ASSERT_TRUE(fs::is_regular_file(token));
    // Exactly read and write for the owner, with nothing for group or others. The mask removes
    // special bits such as setuid before the comparison.
    EXPECT_EQ(fs::status(token).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(token), 64u);
    EXPECT_EQ(logs.count("navigateur: Chrome du Mac par le pont local url=\"ws://127.0.0.1:8137/?role=agent\""), 1u);
    EXPECT_EQ(logs.count("navigateur: navigateur du démon choisi backend=mac_bridge"), 1u);
    ::unsetenv("HOME");
    // Without HOME there is nowhere to put the token, so the manager falls back to a backend of
    // kind none that carries the reason. Copies stay off all the same.
    auto homeless = sites::BrowserManager::for_daemon({dir.path() / "home"}, nullptr, nullptr, common::platform::Platform::MacOs);
    // Restored before the checks, because the ASSERT below leaves the test early and later tests
    // would then run without HOME.
    if (!old_home.empty()) ::setenv("HOME", old_home.c_str(), 1);
    EXPECT_EQ(homeless->backend_name(), "none");
    EXPECT_FALSE(homeless->copies());
    auto refused = homeless->backend()->ready();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "HOME absent : jeton du pont non écrit");
}

TEST_F(HeadlessTest, LaunchBudgetWithACutOutsideIt) {
    test_support::LogCapture logs;
    int calls = 0;
    auto real = launch_chromium(dir_.path() / "browser", FAKE_CHROMIUM_BIN);
    // The first three launches fail and the later ones start the fake. calls counts launches that
    // were really tried, so opens refused by the budget do not raise it.
    build([&]() -> Result<Launched> {
        if (++calls <= 3) return std::unexpected(backend_error("échec simulé"));
        return real();
    });
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test"}, {}));
    auto kill_chromium = [&] { transport()->shutdown(); };

    // A launch that fails still uses up budget, and open passes on the launcher's own error text.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(backend_->open("alpha", "https://site.test/").error().text, "échec simulé"); // at 0, 10, 20 s
        clock_.advance_ms(10'000);
    }
    // The fourth launch inside the window, the first plus three restarts, is the last one allowed.
    ASSERT_TRUE(backend_->open("alpha", "https://site.test/")); // at 30 s
    kill_chromium();
    clock_.advance_ms(10'000);
    EXPECT_EQ(backend_->ready().error().text, BUDGET);
    EXPECT_EQ(backend_->open("alpha", "https://site.test/").error().text, BUDGET); // the fifth, at 40 s
    // Both ready and open were refused at 40 s, but the log line is written once.
    EXPECT_EQ(logs.count("navigateur: trop de redémarrages — plus de relance launches=4"), 1u);

    clock_.advance_ms(560'000); // 600 s: the first launch is exactly 600 s old and still counts
    EXPECT_EQ(backend_->open("alpha", "https://site.test/").error().text, BUDGET);
    clock_.advance_ms(500);
    // At 600.5 s the launch made at 0 has left the window. Those at 10, 20 and 30 s remain, so
    // there is room for one more, and the window is then full again.
    ASSERT_TRUE(backend_->open("alpha", "https://site.test/"));
    EXPECT_EQ(calls, 5);

    // The window still holds four launches, at 10, 20, 30 and 600.5 s, so ready would answer with
    // the budget text if the cut had not earned a free launch.
    ASSERT_TRUE(backend_->reset_all()); // with Chromium running: the next launch is free
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test"}, {}));
    EXPECT_TRUE(backend_->ready());
    ASSERT_TRUE(backend_->open("alpha", "https://site.test/"));
    EXPECT_EQ(logs.count("navigateur: relance après une coupure (hors budget)"), 1u);
    kill_chromium();
    // The exemption covers one launch only. Chromium is lost again, and the four launches in the
    // window now refuse the next one.
    EXPECT_EQ(backend_->open("alpha", "https://site.test/").error().text, BUDGET); // counted again
}

TEST_F(HeadlessTest, OpensReadsAndClosesTabsInTheAgentsContext) {
    test_support::LogCapture logs;
    build();
    EXPECT_EQ(backend_->open("alpha", "https://site.test/").error().text,
              "site non autorisé pour toi — demande-le avec browser_request_site");
    EXPECT_FALSE(fs::exists(log_)); // refused before any launch
    // The duplicate is dropped before counting, so the log line says one site.
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test", "site.test"}, {}));
    EXPECT_EQ(logs.count("navigateur: sites de l'agent agent=\"alpha\" sites=1 orders=0"), 1u);

    // A host below an allowed site is accepted. The url handed back has lost its query, while the
    // title is the page's own, which the fake builds from the full address.
    auto tab = backend_->open("alpha", "https://www.site.test/page?secret=1");
    ASSERT_TRUE(tab) << tab.error().text;
    EXPECT_TRUE(tab->id.starts_with("h:T-"));
    EXPECT_EQ(tab->url, "https://www.site.test/page");
    EXPECT_EQ(tab->title, "Titre www.site.test/page?secret=1");
    const std::string all = commands();
    // The loop only checks that each command was sent, not when. The single order asserted is the
    // one below it: the target is released from its debugger pause before it navigates.
    for (std::string_view step : {"Target.setAutoAttach", "Target.setDiscoverTargets", "Target.createBrowserContext",
                                  "Browser.setDownloadBehavior {\"behavior\":\"deny\"", "Target.createTarget",
                                  "Fetch.enable {\"handleAuthRequests\":true", "Page.enable", "Emulation.setDeviceMetricsOverride",
                                  "Runtime.runIfWaitingForDebugger", "Page.navigate"}) {
        auto at = all.find(step);
        EXPECT_NE(at, std::string::npos) << step;
    }
    EXPECT_LT(all.find("Runtime.runIfWaitingForDebugger"), all.find("Page.navigate"));

    auto read = backend_->read("alpha", tab->id);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->text, "│ bonjour");
    EXPECT_EQ(read->url, "https://www.site.test/page");
    auto png = backend_->screenshot("alpha", tab->id);
    ASSERT_TRUE(png);
    // The fake's picture is just the eight-byte PNG signature. Comparing raw bytes shows that the
    // base64 of the protocol has been decoded on the way.
    EXPECT_EQ(*png, std::string("\x89PNG\r\n\x1a\n", 8));
    // Quality is clamped, not refused: 0 is sent as 1 and 255 as 100.
    ASSERT_TRUE(backend_->screenshot_jpeg("alpha", tab->id, 0));
    ASSERT_TRUE(backend_->screenshot_jpeg("alpha", tab->id, 255));
    EXPECT_EQ(sent("Page.captureScreenshot {\"format\":\"jpeg\",\"quality\":1}"), 1u);
    EXPECT_EQ(sent("Page.captureScreenshot {\"format\":\"jpeg\",\"quality\":100}"), 1u);
    EXPECT_EQ(*backend_->current_url("alpha", tab->id), "https://www.site.test/page");

    // Another agent's tab gets the same answer as a tab already closed, so the reply does not
    // reveal that it exists.
    EXPECT_EQ(backend_->read("beta", tab->id).error().text, "onglet inconnu");
    auto listed = backend_->tabs("alpha");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, tab->id);

    // The requested address is allowed here; the refusal comes from where the page ends up after
    // it has loaded.
    EXPECT_EQ(backend_->open("alpha", "https://site.test/go-away").error().text,
              "navigation bloquée : la page mène hors des sites autorisés");
    EXPECT_EQ(backend_->open("alpha", "https://unreachable.test.site.test/").error().text,
              "la page n'a pas pu s'ouvrir (net::ERR_NAME_NOT_RESOLVED)");
    EXPECT_EQ(backend_->tabs("alpha")->size(), 1u); // both failed openings closed their tab

    ASSERT_TRUE(backend_->close("alpha", tab->id));
    EXPECT_EQ(backend_->close("alpha", tab->id).error().text, "onglet inconnu");
    EXPECT_TRUE(backend_->tabs("alpha")->empty());

    // Every earlier tab is closed by now, so ten openings fit exactly and the eleventh is refused.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(backend_->open("alpha", "https://site.test/" + std::to_string(i)));
    EXPECT_EQ(backend_->open("alpha", "https://site.test/x").error().text,
              "trop d'onglets ouverts — ferme-en un (browser_close_tab)");
    ASSERT_TRUE(backend_->set_agent_sites("beta", {"site.test"}, {}));
    ASSERT_TRUE(backend_->open("beta", "https://site.test/")); // another agent's tabs do not count
    // One context per agent: all of alpha's openings shared the first, and the second is beta's.
    EXPECT_EQ(sent("Target.createBrowserContext"), 2u);
}

TEST_F(HeadlessTest, CookieCopiesSeedTheContextAndARefusedSessionIsReported) {
    build();
    std::vector<std::string> rejected;
    Source source;
    source.cookies = [](const std::string& site) {
        std::vector<CdpCookie> out;
        if (site == "site.test") {
            // The leading dot and the capital in the domain do not matter: this cookie belongs to
            // site.test and is kept. The other two are dropped, one for naming no place at all and
            // one for naming a different site.
            out.push_back(CdpCookie{.name = "sid", .value = "v", .domain = ".Site.test", .path = "/"});
            out.push_back(CdpCookie{.name = "lost", .value = "v", .path = "/"}); // neither domain nor url
            out.push_back(CdpCookie{.name = "other", .value = "v", .domain = "other.test", .path = "/"});
        }
        return out;
    };
    source.rejected = [&](const std::string& site) { rejected.push_back(site); };
    backend_->set_source(source);
    test_support::LogCapture logs;
    // A second source is ignored with a log line. The first one stays in place, as the cookies and
    // the rejection seen below prove.
    backend_->set_source(Source{});
    EXPECT_EQ(logs.count("navigateur: source déjà branchée"), 1u);

    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test"}, {}));
    ASSERT_TRUE(backend_->open("alpha", "https://site.test/login")); // asked for the sign-in page itself
    EXPECT_EQ(sent("Storage.setCookies"), 1u);
    EXPECT_EQ(sent("\"name\":\"sid\""), 1u);
    EXPECT_EQ(sent("\"name\":\"other\""), 0u);
    EXPECT_EQ(logs.count("navigateur: cookies hors de leur site écartés agent=\"alpha\" dropped=2"), 1u);

    // The address asked for is an ordinary one but leads to the sign-in page, so the session
    // counts as refused and the source is told the site, not the address. Opening the sign-in page
    // directly, above, raised no such report.
    EXPECT_EQ(backend_->open("alpha", "https://site.test/go-login").error().text,
              "session refusée par le site : il demande de se reconnecter. Préviens le propriétaire (copie à refaire "
              "depuis son Chrome, ou connexion directe).");
    EXPECT_EQ(rejected, std::vector<std::string>{"site.test"});

    // With Chromium running: an added site is injected, a removed one recreates the context.
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"more.test", "site.test"}, [](const std::string& s) {
        return std::optional<std::vector<CdpCookie>>(
            std::vector<CdpCookie>{CdpCookie{.name = "m", .value = "1", .domain = s, .path = "/"}});
    }));
    EXPECT_TRUE(eventually_sent("\"name\":\"m\""));
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"more.test"}, {}));
    EXPECT_TRUE(eventually_sent("Target.disposeBrowserContext"));
    // The count is 2 because the first context came from the first open; the narrowed site list
    // disposed of it and made another.
    EXPECT_TRUE(eventually_sent("Target.createBrowserContext", 2));
    backend_->forget_agent("alpha");
    EXPECT_TRUE(eventually_sent("Target.disposeBrowserContext", 2));
}

TEST_F(HeadlessTest, TheRequestFilter) {
    test_support::LogCapture logs;
    build();
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test"}, {}));
    auto tab = backend_->open("alpha", "https://site.test/");
    ASSERT_TRUE(tab);
    // A tab id is the target id with h: in front, so dropping two characters gives the target. The
    // cases below use it as the frame id of the main frame.
    const std::string session = session_of(tab->id), target = tab->id.substr(2);

    struct Case {
        std::string id, rtype, frame, url;
        bool allowed;
    };
    const Case cases[] = {
        {"r1", "Document", target, "https://site.test/a", true},
        {"r2", "Document", target, "https://deep.www.site.test/", true},
        {"r3", "Document", target, "https://badsite.test/", false},
        {"r4", "Document", target, "https://site.test.evil/", false},
        {"r5", "Image", target, "https://cdn.example/x.png", true},
        {"r6", "Image", target, "http://127.0.0.1/x", false},
        {"r7", "Script", target, "https://[::1]/x", false},
        {"r8", "XHR", target, "https://printer.local/", false},
        {"r9", "Image", target, "http://169.254.169.254/latest", false},
        {"r10", "Document", "sub-frame", "https://cdn.example/frame", true},
        {"r11", "Document", "sub-frame", "http://10.0.0.1/", false},
    };
    Json frames = Json::array();
    for (const auto& c : cases)
        frames.push_back({{"method", "Fetch.requestPaused"},
                          {"sessionId", session},
                          {"params",
                           {{"requestId", c.id}, {"frameId", c.frame}, {"resourceType", c.rtype},
                            {"request", {{"url", c.url}, {"method", "GET"}}}}}});
    // This request comes from a session that no tab owns. It must still be failed, on that same
    // session, because a paused request stays paused until someone answers it.
    frames.push_back({{"method", "Fetch.requestPaused"},
                      {"sessionId", "S-nobody"},
                      {"params", {{"requestId", "r12"}, {"frameId", "x"}, {"resourceType", "Image"},
                                  {"request", {{"url", "https://cdn.example/"}, {"method", "GET"}}}}}});
    // Only the request id can be read here, and it is enough to refuse the request instead of
    // leaving it hanging.
    frames.push_back({{"method", "Fetch.requestPaused"}, {"sessionId", session}, {"params", {{"requestId", "r13"}, {"unreadable", true}}}});
    emit(frames);
    for (const auto& c : cases) {
        const std::string verb = c.allowed ? "Fetch.continueRequest {\"requestId\":\"" : "Fetch.failRequest {\"errorReason\":\"BlockedByClient\",\"requestId\":\"";
        EXPECT_TRUE(eventually_sent(verb + c.id + "\"}\t" + session)) << c.id;
    }
    EXPECT_TRUE(eventually_sent("Fetch.failRequest {\"errorReason\":\"BlockedByClient\",\"requestId\":\"r12\"}\tS-nobody"));
    EXPECT_TRUE(eventually_sent("Fetch.failRequest {\"errorReason\":\"BlockedByClient\",\"requestId\":\"r13\"}"));
    // Only r3 and r4, refused in the main frame, send the tab to a blank page. r11 is refused too,
    // but in a sub-frame, and the tab stays where it is.
    EXPECT_EQ(sent("Page.navigate {\"url\":\"about:blank\"}\t" + session), 2u); // the two refused navigations
    EXPECT_EQ(logs.count("navigateur: navigation bloquée agent=\"alpha\" site=\"badsite.test\""), 1u);
    EXPECT_EQ(logs.count("navigateur: requête d'un onglet non suivi (fermé ou inconnu) refusée agent=\"<onglet non suivi>\""), 1u);
    EXPECT_EQ(logs.count("navigateur: requête en pause illisible refusée agent=\"alpha\" site=\"<illisible>\""), 1u);

    // Proxy challenges get the egress password; a site's own gets nothing.
    std::string password;
    {
        std::lock_guard lock(backend_->shared()->st_mu);
        // Read from the running egress under the state lock, since the expected answer to the
        // proxy has to carry this very password.
        password = backend_->shared()->st.egress->credentials().second;
    }
    emit(Json::array({Json{{"method", "Fetch.authRequired"}, {"sessionId", session},
                           {"params", {{"requestId", "a1"}, {"authChallenge", {{"source", "Proxy"}}}}}},
                      Json{{"method", "Fetch.authRequired"}, {"sessionId", session},
                           {"params", {{"requestId", "a2"}, {"authChallenge", {{"source", "Server"}}}}}}}));
    EXPECT_TRUE(eventually_sent("\"password\":\"" + password + "\",\"response\":\"ProvideCredentials\",\"username\":\"kestrune\"},\"requestId\":\"a1\""));
    EXPECT_TRUE(eventually_sent("{\"authChallengeResponse\":{\"response\":\"CancelAuth\"},\"requestId\":\"a2\"}"));
    EXPECT_EQ(logs.count("navigateur: demande d'identification annulée proxy=false"), 1u);

    // A pop-up is closed before its first request.
    emit(Json::array({Json{{"method", "Target.attachedToTarget"},
                           {"params", {{"sessionId", "S-pop"}, {"waitingForDebugger", true},
                                       {"targetInfo", {{"targetId", "POP"}, {"openerId", target}, {"type", "page"}}}}}}}));
    EXPECT_TRUE(eventually_sent("Target.closeTarget {\"targetId\":\"POP\"}"));
}

TEST_F(HeadlessTest, AFloodOfEventsLeavesNoPausedRequestUnanswered) {
    build();
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test"}, {}));
    ASSERT_TRUE(backend_->open("alpha", "https://site.test/"));
    // Every tenth of the 1100 events is a paused request, so 110 answers are due.
    ASSERT_TRUE(transport()->send("Fake.flood", Json{{"count", 1100}, {"every", 10}}, std::nullopt, 10s));
    // The closing quote in the needle keeps R-10 from also matching R-100.
    for (int i = 10; i <= 1100; i += 10)
        EXPECT_TRUE(eventually_sent("\"requestId\":\"R-" + std::to_string(i) + "\"}")) << i;
}

TEST_F(HeadlessTest, ActionsCheckTheirArgumentsBeforeAnyCommand) {
    build();
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test"}, {}));
    auto tab = backend_->open("alpha", "https://site.test/");
    ASSERT_TRUE(tab);
    const auto& id = tab->id;
    // Several rows sit just past a limit: 10,000.5 for a coordinate, 10,001 characters, five
    // files. Directions are matched with their case, so Down fails, and a path still relative at
    // this stage is refused.
    const std::pair<Action, std::string> refused[] = {
        {action::Click{10'000.5, 0}, "coordonnées hors de la page"},
        {action::Click{-1, 0}, "coordonnées hors de la page"},
        {action::Type{std::string(10'001, 'a')}, "texte trop long (10 000 caractères au plus)"},
        {action::Key{"Hyper+a"}, "touche non prise en charge"},
        {action::Key{""}, "touche non prise en charge"},
        {action::Key{"F5"}, "touche non prise en charge"},
        {action::Scroll{"Down"}, "direction inconnue (up, down, left, right)"},
        {action::Upload{target::Selector{"input"}, {"/a", "/b", "/c", "/d", "/e"}},
         "argument files : 1 à 4 chemins relatifs à ton dossier de travail"},
        {action::Upload{target::Selector{"input"}, {"rel.txt"}}, "argument files : 1 à 4 chemins relatifs à ton dossier de travail"},
    };
    // Counted before and after the refused actions: an equal number shows that none of them got as
    // far as looking up the target.
    const std::size_t before = sent("Target.getTargetInfo");
    for (const auto& [a, text] : refused) EXPECT_EQ(backend_->act("alpha", id, a).error().text, text);
    EXPECT_EQ(sent("Target.getTargetInfo"), before);
    EXPECT_EQ(backend_->label_info("alpha", id, target::Point{0, 10'000.5}).error().text, "coordonnées hors de la page");

    // The limits themselves are accepted: coordinate 10,000 here and 10,000 characters on the next
    // line.
    ASSERT_TRUE(backend_->act("alpha", id, action::Click{10'000, 0}));
    ASSERT_TRUE(backend_->act("alpha", id, action::Type{std::string(10'000, 'a')}));
    ASSERT_TRUE(backend_->act("alpha", id, action::Key{"Control+a"}));
    ASSERT_TRUE(backend_->act("alpha", id, action::Key{"Shift+A"}));
    ASSERT_TRUE(backend_->act("alpha", id, action::Key{"Enter"}));
    ASSERT_TRUE(backend_->act("alpha", id, action::Key{"shift+Enter"}));
    ASSERT_TRUE(backend_->act("alpha", id, action::Key{"ctrl+Tab"}));
    ASSERT_TRUE(backend_->act("alpha", id, action::Scroll{"left"}));
    ASSERT_TRUE(backend_->act("alpha", id, action::ClickText{"Publier"}));
    // Control is modifier 2 and Shift is 8, whether written Control, ctrl, Shift or shift. With
    // Control no text is sent, so the letter is not typed; Shift+A does send its text.
    EXPECT_EQ(sent("Input.dispatchKeyEvent {\"key\":\"a\",\"modifiers\":2,\"type\":\"keyDown\"}"), 1u);
    EXPECT_EQ(sent("Input.dispatchKeyEvent {\"key\":\"A\",\"modifiers\":8,\"text\":\"A\",\"type\":\"keyDown\"}"), 1u);
    // Enter alone carries a carriage return as text, while with Shift it is sent as a bare key.
    EXPECT_EQ(sent("\"key\":\"Enter\",\"modifiers\":0,\"nativeVirtualKeyCode\":13,\"text\":\"\\r\",\"type\":\"keyDown\""), 1u);
    EXPECT_EQ(sent("\"key\":\"Enter\",\"modifiers\":8,\"nativeVirtualKeyCode\":13,\"type\":\"keyDown\""), 1u);
    // Found twice because the key goes down and then up.
    EXPECT_EQ(sent("\"code\":\"Tab\",\"key\":\"Tab\",\"modifiers\":2,\"nativeVirtualKeyCode\":9"), 2u);
    EXPECT_EQ(sent("{\"deltaX\":-300,\"deltaY\":0,\"type\":\"mouseWheel\",\"x\":640,\"y\":400}"), 1u);
    // Only the click by coordinates presses the mouse; the click by text does not add a second
    // press.
    EXPECT_EQ(sent("\"type\":\"mousePressed\""), 1u);

    auto facts = backend_->label_info("alpha", id, target::Text{"Publier"});
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_EQ(facts->label, "Publier");
    EXPECT_TRUE(backend_->labels_at_point());
    EXPECT_TRUE(backend_->reads_fields());
    EXPECT_TRUE(backend_->uploads_files());
    auto shot = backend_->approval_shot("alpha", id, target::Point{10, 20});
    ASSERT_TRUE(shot);
    EXPECT_EQ(sent("data-kestrune-mark"), 2u); // drawn, then removed
}

TEST_F(HeadlessTest, ALostChromiumIsRelaunchedWithFreshContexts) {
    test_support::LogCapture logs;
    build();
    ASSERT_TRUE(backend_->set_agent_sites("alpha", {"site.test"}, {}));
    auto tab = backend_->open("alpha", "https://site.test/");
    ASSERT_TRUE(tab);
    // Kept so that the test can watch this transport die after the backend has moved on to another
    // one.
    auto first = transport();
    ::kill(std::dynamic_pointer_cast<cdp::PipeTransport>(first)->pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !first->alive(); }));
    // A dead Chromium gives an empty list of tabs, not an error.
    EXPECT_TRUE(backend_->tabs("alpha")->empty());
    EXPECT_TRUE(logs.wait_for("navigateur: Chromium arrêté — contextes perdus (relance au prochain onglet) epoch=1", 5s));
    // A late loss report for the dead epoch leaves the next Chromium alone.
    auto again = backend_->open("alpha", "https://site.test/");
    ASSERT_TRUE(again) << again.error().text;
    // The second Chromium is running by now, so a report about epoch 1 must change nothing: its
    // transport stays alive and its tab stays listed.
    backend_->shared()->chromium_lost(1);
    EXPECT_TRUE(transport()->alive());
    EXPECT_EQ(backend_->tabs("alpha")->size(), 1u);
    // The first context died with its process, so the relaunch had to create a new one for the
    // same agent.
    EXPECT_EQ(sent("Target.createBrowserContext"), 2u);
    first.reset();
}

TEST(RequestFilter, EachRuleInItsOrder) {
    // The target is T1, so a document request in frame T1 is a navigation of the tab, while F2
    // stands for a frame inside it.
    const Tab tab{"a1", "T1", "S1"};
    const std::vector<std::string> sites{"site.test"};
    // The first two rows carry an address that would be allowed, so only their unreadable or
    // untracked state can stop them. A private address in the main frame is reported as a blocked
    // navigation, not as a private address.
    struct Case {
        PausedRequest request;
        bool tracked;
        std::optional<std::string> reason; // none: the request goes on
        // Set only when the refused request was the tab's main document.
        bool navigation = false;
    } cases[] = {
        {{true, "Document", "T1", "https://site.test/"}, true, "requête en pause illisible refusée"},
        {{false, "Document", "T1", "https://site.test/"}, false, "requête d'un onglet non suivi (fermé ou inconnu) refusée"},
        {{false, "Document", "T1", "https://site.test/a"}, true, std::nullopt},
        {{false, "Document", "T1", "https://www.site.test/a"}, true, std::nullopt},
        {{false, "Document", "T1", "https://evilsite.test/"}, true, "navigation bloquée", true},
        {{false, "Document", "T1", "http://127.0.0.1/"}, true, "navigation bloquée", true},
        // A frame's document or a sub-resource may leave the sites, never for a private address.
        {{false, "Document", "F2", "https://other.test/"}, true, std::nullopt},
        {{false, "Script", "T1", "https://cdn.test/x.js"}, true, std::nullopt},
        {{false, "Script", "T1", "http://10.0.0.1/x.js"}, true, "requête vers une adresse privée bloquée"},
        {{false, "XHR", "T1", "http://localhost:8080/"}, true, "requête vers une adresse privée bloquée"},
        {{false, "Image", "T1", "http://[::1]/"}, true, "requête vers une adresse privée bloquée"},
    };
    for (const auto& c : cases) {
        // A request from an untracked tab is passed without a Tab, which is how the filter learns
        // that nobody owns it.
        const auto blocked = filter_request(c.request, c.tracked ? std::optional<Tab>(tab) : std::nullopt, sites);
        // Must be an ASSERT: past this line a blocked request is known to have an expected reason,
        // so reading *c.reason below is valid.
        ASSERT_EQ(blocked.has_value(), c.reason.has_value()) << c.request.url;
        if (!blocked) continue;
        EXPECT_EQ(blocked->reason, *c.reason) << c.request.url;
        EXPECT_EQ(blocked->navigation, c.navigation) << c.request.url;
    }
}

} // namespace
