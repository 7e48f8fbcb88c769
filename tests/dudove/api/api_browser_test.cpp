// The browser routes of the owner's app and the site request of an agent's tool server, through
// the route table of a daemon on a manual clock; cookie copies sealed by node as the extension does.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/daemon.hpp"
#include "owner_key.hpp"
#include "api/routes.hpp"
#include "browser/sites.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "log_capture.hpp"
#include "policy/approvals.hpp"
#include "quiet_backend.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = dudove::browser;
namespace store = dudove::store;
using common::json::Json;
using dudove::api::Reply;

// Milliseconds since the epoch. The cut test derives its version from it: 5 ms later the version
// is 1780000000005.
constexpr std::int64_t BROWSER_NOW = 1'780'000'000'000;

// A null backend whose reset can fail.
class ResettingBackend final : public test_support::QuietBackend {
public:
    explicit ResettingBackend(bool fail) : fail_(fail) {}
    // The count goes up before the failure is returned, so it measures attempts, not successes.
    b::Done reset_all() override {
        ++resets;
        if (fail_) return std::unexpected(b::backend_error("onglets bloqués"));
        return {};
    }
    // Atomic, so a reset made on another thread is counted without a data race.
    std::atomic<int> resets{0};

private:
    bool fail_;
};

// Requests go straight into the route table in process, with no socket. SetUp prepares one agent
// and the site list on disk, and each test then calls start(), so the daemon always begins from
// that state.
class BrowserRoutes : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        auto made = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
        ASSERT_TRUE(made);
        alpha = made->id;
        // The agent's grant lives in its own record, while sites.json below holds the machine's
        // list. The tests need site.test in both: the record for what alpha may visit, the list
        // for what is reported and copied.
        ASSERT_TRUE(store::update(home_, alpha, [](store::AgentConfig& c) {
            c.browser_enabled = true;
            c.browser_sites = {"site.test"};
        }));
        fs::create_directories(home_.root / "browser");
        // The modes are set explicitly, 0700 for the folder and 0600 for the file, so they do not
        // depend on the umask of whoever runs the tests.
        fs::permissions(home_.root / "browser", fs::perms::owner_all, fs::perm_options::replace);
        test_support::spit(home_.root / "browser" / "sites.json", R"({"sites":["site.test"]})");
        fs::permissions(home_.root / "browser" / "sites.json", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
    void TearDown() override {
        // The daemon goes before the base fixture tears down the home it works in.
        daemon.reset();
        HomeFixture::TearDown();
    }
    // Without a backend the context's own browser is used, which the status route reports as
    // "none". A given backend replaces it before the daemon is built, wired to the context's bus
    // and approvals so that the tests can watch its events and grant its requests.
    void start(std::shared_ptr<b::Backend> backend = nullptr) {
        using std::chrono::milliseconds;
        ctx = dudove::runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        ctx->clock = &clock;
        if (backend) {
            ctx->browser = b::sites::BrowserManager::with_backend(home_, true, std::move(backend));
            ctx->browser->set_bus(ctx->bus);
            ctx->browser->set_approvals(ctx->approvals);
        }
        const milliseconds hour(3'600'000);
        daemon = dudove::api::Daemon::with_telegram(ctx, dudove::telegram::TgEnv{},
                                                    dudove::api::Timing{hour, hour, hour, hour, hour});
    }
    // The default body is an empty object. Use raw() to send an empty or malformed one.
    Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        return raw(std::move(method), std::move(url), common::json::compact(body));
    }
    Reply raw(std::string method, std::string url, std::string body) {
        // as_app makes the request pass for one of the owner's app. The signer test leaves it out
        // to get the 403 that a bare caller gets from the pair route.
        return dudove::api::guarded(*daemon, test_support::as_app(*daemon, dudove::api::Req{std::move(method), std::move(url), std::move(body)}));
    }
    static std::string error_of(const Reply& r) { return r.body.value("error", std::string()); }
    // Parsing the dump gives a plain Json value, so comparisons with an expected object do not
    // depend on the order of the keys.
    Json body_of(const Reply& r) { return Json::parse(r.body.dump()); }
    // Stands for the owner accepting a site request: the ask is noted first, then granted under
    // the same id. It covers alpha and this one site at the manual clock's time, and the counter
    // keeps ids distinct across the tests of one process.
    void validate(const std::string& site) {
        static int n = 0;
        const std::string id = "ok-" + std::to_string(++n);
        ctx->approvals->note_shared_ask(id, b::sites::site_grant(alpha, site, clock.now_ms()));
        ctx->approvals->grant_shared(id);
    }

    // The context holds this address, so the clock is declared first and destroyed last.
    common::ManualClock clock{BROWSER_NOW};
    std::shared_ptr<dudove::runner::Ctx> ctx;
    std::shared_ptr<dudove::api::Daemon> daemon;
    std::string alpha;
};

TEST_F(BrowserRoutes, TheStatusOfASeededAgent) {
    start();
    auto r = call("GET", "/browser");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string text = r.body.dump();
    // Json keeps object keys sorted, so parsing and dumping gives back the same text only if the
    // reply was already sorted.
    EXPECT_EQ(text, Json::parse(text).dump()); // keys in byte order
    const Json s = Json::parse(text);
    EXPECT_EQ(s["backend"], "none");
    EXPECT_EQ(s["copies"], true);
    EXPECT_EQ(s["sites"][0]["site"], "site.test");
    // The site is listed but no sealed copy has come in. The pairing test sees it turn to "ok"
    // after one has.
    EXPECT_EQ(s["sites"][0]["status"], "waiting_copy");
    EXPECT_EQ(s["sites"][0]["agents"], Json{alpha});
    // Nothing set the autonomy of site.test, so a granted site is autonomous unless told
    // otherwise.
    EXPECT_EQ(s["agents"][0]["autonomous"], Json{"site.test"});
}

TEST_F(BrowserRoutes, TheOwnersRoutesCheckTheirBodiesFirst) {
    start();
    struct Case {
        const char* method;
        std::string url;
        std::string body;
        int status;
        std::string error;
    };
    // An empty error means only the status is compared. The 65-character values stand for texts
    // that are too long. An unknown agent is 404 on the owner's routes but 403 on request-site,
    // which an agent calls. The last row is well formed and fails only because no validate() came
    // before it.
    const Case cases[] = {
        {"POST", "/browser/cut-all", R"({"by":"a b"})", 422, "by : texte court attendu"},
        {"POST", "/browser/cut-all", R"({"by":""})", 422, "by : texte court attendu"},
        {"POST", "/browser/cut-all", R"({"by":7})", 422, "by : texte court attendu"},
        {"POST", "/browser/cut-all", R"({"by":")" + std::string(65, 'a') + "\"}", 422, "by : texte court attendu"},
        {"POST", "/browser/pair", R"({"sign_pub":"k"})", 422, "sid requis"},
        {"POST", "/browser/pair", R"({"sid":"s"})", 422, "sign_pub requis"},
        {"POST", "/browser/pair", R"({"sid":")" + std::string(65, 'a') + R"(","sign_pub":"k"})", 422,
         "appairage illisible"},
        {"PUT", "/browser/cookies", "pas du json", 422, "copie scellée illisible"},
        {"PUT", "/browser/cookies", R"({"v":1})", 422, "copie scellée illisible"},
        {"PATCH", "/agents/" + alpha + "/browser", R"({"enabled":"oui"})", 422, "enabled : booléen requis"},
        {"PATCH", "/agents/ghost/browser", R"({"enabled":true})", 404, ""},
        {"DELETE", "/agents/ghost/browser/sites/site.test", "", 404, ""},
        {"POST", "/agents/ghost/browser/request-site", R"({"site":"site.test"})", 403, "agent inconnu"},
        {"POST", "/agents/" + alpha + "/browser/request-site", R"({"site":3})", 422, "site requis"},
        {"POST", "/agents/" + alpha + "/browser/request-site", R"({"site":"other.test"})", 403,
         "aucune validation humaine pour cette écriture — refusée"},
    };
    for (const auto& c : cases) {
        auto r = raw(c.method, c.url, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.url << " " << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.url << " " << c.body;
        }
    }
    // None of the refused cuts above got as far as leaving its pending file, and the refused site
    // request added nothing to the agent's record.
    EXPECT_FALSE(fs::exists(home_.root / "browser" / "cut.json"));
    EXPECT_EQ(store::get(home_, alpha)->browser_sites, std::vector<std::string>{"site.test"});
}

TEST_F(BrowserRoutes, SwitchSiteRequestAndWithdrawals) {
    start();
    const std::string agent = "/agents/" + alpha + "/browser";
    // Already held: no validation spent.
    auto held = call("POST", agent + "/request-site", {{"site", "https://site.test/x"}, {"reason", "r"}});
    ASSERT_EQ(held.status, 200) << held.body.dump();
    // The full address is reduced to its host, site.test. No validate() has run in this test yet,
    // so the 200 can only come from the site being held already.
    EXPECT_EQ(body_of(held), (Json{{"already", true}, {"copied", true},
                                   {"note", "copie en cours : elle arrive dans la minute si ton Mac est allumé"},
                                   {"site", "site.test"}}));
    validate("other.test");
    auto granted = call("POST", agent + "/request-site", {{"site", "other.test"}});
    ASSERT_EQ(granted.status, 200) << granted.body.dump();
    EXPECT_EQ(granted.body["already"], false);
    // The list is kept sorted: other.test was added last and stands first.
    EXPECT_EQ(store::get(home_, alpha)->browser_sites, (std::vector<std::string>{"other.test", "site.test"}));

    auto off = call("PATCH", agent, {{"enabled", false}});
    ASSERT_EQ(off.status, 200);
    // Switching off empties the list in the reply but not in the record, since switching on again
    // below returns both sites without a new grant.
    EXPECT_EQ(body_of(off), (Json{{"enabled", false}, {"id", alpha}, {"sites", Json::array()}}));
    // The switch is checked before the sites: even one still in the record is refused while the
    // browser is off.
    auto refused = call("POST", agent + "/request-site", {{"site", "site.test"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_of(refused), "navigateur désactivé pour cet agent");
    auto on = call("PATCH", agent, {{"enabled", true}});
    EXPECT_EQ(body_of(on)["sites"], (Json{"other.test", "site.test"}));

    // During an unfinished cut a site already held still goes to the grant, which refuses it.
    ctx->browser->lock()->cut_pending = true;
    auto cutting = call("POST", agent + "/request-site", {{"site", "site.test"}});
    EXPECT_EQ(cutting.status, 403);
    EXPECT_EQ(error_of(cutting), "coupure générale en cours : aucun site accordé");
    // Cleared again so the withdrawals below run outside a cut. The lock is a temporary that ends
    // with the statement, so the next request can take it.
    ctx->browser->lock()->cut_pending = false;

    // This route withdraws a site from one agent. The DELETE on /browser/sites below acts for the
    // whole machine.
    auto revoked = call("DELETE", agent + "/sites/other.test");
    ASSERT_EQ(revoked.status, 200);
    EXPECT_EQ(body_of(revoked), (Json{{"id", alpha}, {"removed", "other.test"}, {"sites", Json{"site.test"}}}));
    test_support::LogCapture logs;
    // %2E is decoded to a dot but the case is kept, so the reply repeats SITE.test. The answer is
    // still 200, while the log puts a placeholder where a valid site would be named.
    auto removed = call("DELETE", "/browser/sites/SITE%2Etest");
    ASSERT_EQ(removed.status, 200);
    EXPECT_EQ(body_of(removed), (Json{{"removed", "SITE.test"}}));
    EXPECT_EQ(logs.count("api: navigateur route=\"browser.remove_site\" site=\"<invalide>\""), 1u);
    EXPECT_EQ(call("DELETE", "/browser/sites/site%2Etest").status, 200);
    // Removing a site from the machine takes it out of the agent's record too, with no separate
    // call for alpha.
    EXPECT_TRUE(store::get(home_, alpha)->browser_sites.empty());
}

TEST_F(BrowserRoutes, ACompleteCutAndItsEvents) {
    start();
    // Subscribed before the cut so that its events are waiting in this queue afterwards.
    auto sub = ctx->bus->subscribe();
    // Moves the clock off its starting value, so the version and time checked below can only come
    // from the moment of the cut.
    clock.advance_ms(5);
    // An empty body is accepted, unlike an empty "by". The cut is then recorded as made by "app".
    auto r = raw("POST", "/browser/cut-all", "");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::uint64_t v = BROWSER_NOW + 5;
    EXPECT_EQ(body_of(r), (Json{{"complete", true}, {"cut", true}, {"version", v}}));
    // A finished cut leaves no pending file. The failing cut in the next test keeps it.
    EXPECT_FALSE(fs::exists(home_.root / "browser" / "cut.json"));
    EXPECT_TRUE(store::get(home_, alpha)->browser_sites.empty());
    const Json stored = Json::parse(test_support::slurp(home_.root / "browser" / "sites.json"));
    EXPECT_EQ(stored["last_cut"], (Json{{"by", "app"}, {"ms", BROWSER_NOW + 5}, {"version", v}}));
    std::vector<std::string> kinds;
    // Drains the queue until nothing is left to read. Events of other kinds are passed over, so
    // only the browser ones and their order are compared.
    for (auto e = sub.try_recv(); e.status == dudove::events::Subscription::Status::text; e = sub.try_recv()) {
        const Json event = Json::parse(e.text);
        if (event["kind"].get<std::string>().starts_with("browser_")) kinds.push_back(event["kind"]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"browser_changed", "browser_cut_all"}));
}

TEST_F(BrowserRoutes, AFailingStepKeepsTheCutAndRetriesAfter30ThenSixtySeconds) {
    auto backend = std::make_shared<ResettingBackend>(true);
    start(backend);
    // Taken after start() so that any reset made while starting is left out of the count.
    const int at_start = backend->resets;
    auto r = call("POST", "/browser/cut-all", {{"by", "owner@mac"}});
    // A step that fails does not make the request fail. The cut holds, and "complete" is false
    // until a retry succeeds.
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["complete"], false);
    EXPECT_EQ(r.body["cut"], true);
    EXPECT_TRUE(fs::exists(home_.root / "browser" / "cut.json"));
    EXPECT_EQ(call("GET", "/browser/sync-config").body["cut_pending"], true);
    auto& manager = *ctx->browser;
    // The times are passed in as arguments, so the manual clock stays where it is. Retries run at
    // t, t + 30000 and t + 90000. The wait counts from the last attempt, so after the one at t +
    // 30000 the next is due 60000 ms later, and t + 89999 is still too early.
    const std::int64_t t = clock.now_ms();
    EXPECT_TRUE(manager.retry_cut_if_pending_at(t));              // the first tick retries at once
    EXPECT_FALSE(manager.retry_cut_if_pending_at(t + 29'999));
    EXPECT_TRUE(manager.retry_cut_if_pending_at(t + 30'000));     // then 30 s later
    EXPECT_FALSE(manager.retry_cut_if_pending_at(t + 30'000 + 59'999));
    EXPECT_TRUE(manager.retry_cut_if_pending_at(t + 90'000));     // then 60 s after that
    // One attempt from the request itself and three from the retries that returned true. The two
    // early calls reset nothing.
    EXPECT_EQ(backend->resets - at_start, 4);
    const Json stored = Json::parse(test_support::slurp(home_.root / "browser" / "sites.json"));
    // The name given with the request is kept although the cut is not complete.
    EXPECT_EQ(stored["last_cut"]["by"], "owner@mac");
}

// A copy sealed for the daemon's transport key by the extension's own sealing script under node.
Json sealed_by_node(const Json& config, const std::string& site, std::int64_t now) {
    // Two cookies, the number the route reports as kept and the status shows later. Both are
    // session cookies, so neither has an expiry date.
    const Json cookies = Json::array({
        {{"name", "sid"}, {"value", "secret-session-value-1"}, {"domain", ".site.test"}, {"path", "/"},
         {"secure", true}, {"httpOnly", true}, {"sameSite", "lax"}, {"hostOnly", false}, {"session", true},
         {"expirationDate", nullptr}},
        {{"name", "pref"}, {"value", "dark-mode-value-2"}, {"domain", ".site.test"}, {"path", "/"},
         {"secure", true}, {"httpOnly", false}, {"sameSite", "lax"}, {"hostOnly", false}, {"session", true},
         {"expirationDate", nullptr}},
    });
    // The public key and its kid come from this daemon's sync-config, so the copy can be opened
    // only by the daemon that gave them. The time is the manual clock's, which keeps the copy's
    // age right for a daemon that does not run on real time.
    Json input{{"seal_script", SEAL_SCRIPT_FILE}, {"public_key", config["pub"]}, {"kid", config["kid"]},
               {"site", site},           {"now_ms", now},                 {"cookies", cookies}};
    common::process::Spec spec;
    spec.program = "node";
    spec.args = {SEAL_COPY_SCRIPT};
    // The input goes in on standard input, and the run is limited to 60 seconds.
    auto run = common::process::run(spec, std::chrono::seconds(60), input.dump());
    EXPECT_TRUE(run && run->status == 0) << (run ? run->err : run.error());
    // Returns a null Json, for which empty() is true. Callers must check that before reading any
    // field.
    if (!run || run->status != 0) return {};
    return Json::parse(run->out);
}

TEST_F(BrowserRoutes, PairingThenCopiesOfTheExtension) {
    start();
    const Json config = call("GET", "/browser/sync-config").body;
    EXPECT_EQ(Json::parse(config.dump())["sites"], Json{"site.test"});
    const std::int64_t now = clock.now_ms();
    // Besides the sealed copies the script returns its signer's sid and signing key. They have to
    // be paired first, since a copy from an unknown signer is answered 422.
    const Json mine = sealed_by_node(config, "site.test", now);
    ASSERT_FALSE(mine.empty());
    const std::string sid = mine["sid"];
    auto paired = call("POST", "/browser/pair", {{"sid", sid}, {"sign_pub", mine["signing_key"]}});
    ASSERT_EQ(paired.status, 200) << paired.body.dump();
    EXPECT_EQ(body_of(paired), (Json{{"dropped", 0}, {"new", true}, {"paired", sid}}));

    // Marks the site as having refused its session 1 ms before the copy is sealed. The status at
    // the end shows that the newer copy clears this.
    ctx->browser->lock()->file.rejected["site.test"] = BROWSER_NOW - 1;
    const std::string copy = mine["copies"]["valid"].dump();
    auto taken = raw("PUT", "/browser/cookies", copy);
    ASSERT_EQ(taken.status, 200) << taken.body.dump();
    EXPECT_EQ(taken.body.dump(), R"({"dropped":0,"kept":2,"site":"site.test"})");
    // The very same bytes again: a copy must be newer than the one kept, so an equal one counts as
    // older.
    auto again = raw("PUT", "/browser/cookies", copy);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_of(again), "copie plus ancienne que celle gardée");
    // The same extension sealing for a site nobody was granted.
    Json other = mine["copies"]["valid"];
    // Only the outer site name changes, so it no longer agrees with what was sealed. The answer is
    // still the 410 for a site that is not on the list, which shows that this check decides first.
    other["site"] = "other.test";
    auto gone = raw("PUT", "/browser/cookies", other.dump());
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(error_of(gone), "site non copié (retiré ou jamais accepté)");

    const Json status = body_of(call("GET", "/browser"));
    EXPECT_EQ(status["sites"][0]["status"], "ok"); // a new copy clears the site's refusal of the old one
    EXPECT_EQ(status["sites"][0]["rejected_ms"], nullptr);
    EXPECT_EQ(status["sites"][0]["cookies"], 2);
    EXPECT_EQ(status["kid"], config["kid"]);
}

// The pinned signer is whose sealed sessions the agents' browsers take. With the token alone, or a
// key of the caller's own, no signer is pinned, the owner's stays, and the caller's copies of a
// granted site are refused; the owner's pinning, with the app's key, is what they take.
TEST_F(BrowserRoutes, ASignerIsPinnedOnlyWithTheAppsLaunchKey) {
    start();
    const Json config = call("GET", "/browser/sync-config").body;
    const Json owners = sealed_by_node(config, "site.test", clock.now_ms());
    // The same arguments as above, yet each run makes its own signer. The test needs two different
    // ones, which the sid comparison below makes sure of.
    const Json others = sealed_by_node(config, "site.test", clock.now_ms());
    ASSERT_FALSE(owners.empty());
    ASSERT_FALSE(others.empty());
    ASSERT_NE(owners["sid"], others["sid"]);
    test_support::LogCapture logs;
    const Json theirs{{"sid", others["sid"]}, {"sign_pub", others["signing_key"]}};
    // Goes without as_app, so a body carries an owner key only when the test puts one there.
    auto bare = [&](const Json& body) { return dudove::api::guarded(*daemon, dudove::api::Req{"POST", "/browser/pair", body.dump()}); };
    auto with_key = [&](std::string key) {
        Json body = theirs;
        body["owner_key"] = std::move(key);
        return bare(body);
    };
    auto pinned = [&] { return body_of(call("GET", "/browser/sync-config"))["pinned"]; };
    // Three pairing attempts, with no key, a wrong key and an empty key, then a copy from the
    // signer that was never pinned. The copy goes through raw(), so it is refused for its signer
    // and not for its sender.
    auto each_refused = [&] {
        for (const Reply& r : {bare(theirs), with_key(std::string(64, 'x')), with_key("")}) {
            EXPECT_EQ(r.status, 403) << r.body.dump();
            EXPECT_EQ(error_of(r), "réservé au propriétaire (app)");
        }
        const Reply copy = raw("PUT", "/browser/cookies", others["copies"]["valid"].dump());
        EXPECT_EQ(copy.status, 422) << copy.body.dump();
        EXPECT_EQ(error_of(copy), "extension non appairée");
    };
    each_refused(); // no key set yet
    // From here the daemon has a key to compare with. The same attempts must fail as they did when
    // there was none.
    ASSERT_EQ(dudove::api::guarded(*daemon, dudove::api::Req{"POST", "/chief/owner-key", test_support::owner_key_offer().dump()}).status, 200);
    each_refused();
    EXPECT_EQ(pinned(), Json::array());

    auto paired = call("POST", "/browser/pair", {{"sid", owners["sid"]}, {"sign_pub", owners["signing_key"]}});
    ASSERT_EQ(paired.status, 200) << paired.body.dump();
    each_refused();
    // The attempts made after the owner's pairing neither replaced its signer nor added a second
    // one.
    EXPECT_EQ(pinned(), Json::array({owners["sid"]}));
    // None of the refused copies was stored, although site.test itself is granted.
    EXPECT_EQ(body_of(call("GET", "/browser"))["sites"][0]["cookies"], 0);
    // each_refused() ran three times with three pairing attempts in each, which makes 9. Its
    // cookie upload does not log this line.
    EXPECT_EQ(logs.count("api: changement réservé au propriétaire refusé : clé de lancement absente ou fausse"), 9u);
    EXPECT_EQ(logs.count("navigateur: extension appairée par le propriétaire"), 1u);
    // This copy was sealed before its signer was pinned. What counts is that the signer is pinned
    // when the copy arrives.
    const Reply taken = raw("PUT", "/browser/cookies", owners["copies"]["valid"].dump());
    ASSERT_EQ(taken.status, 200) << taken.body.dump();
    EXPECT_EQ(body_of(call("GET", "/browser"))["sites"][0]["cookies"], 2);
}

} // namespace
