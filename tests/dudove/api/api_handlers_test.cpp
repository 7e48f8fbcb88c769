// The status, settings, logs, search and approvals routes on a seeded home, through the real
// route table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/accounts.hpp"
#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "browser/sites.hpp"
#include "chief/queue.hpp"
#include "common/json.hpp"
#include "events/bus.hpp"
#include "index/index.hpp"
#include "log_capture.hpp"
#include "store/prefs.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "fixed_clock.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

using test_support::NOW;
constexpr const char* UUID1 = "11111111-2222-4333-8444-555555555555";
constexpr const char* UUID2 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

api::Timing quiet_timing() {
    // Long enough that no timer fires during a test.
    return {milliseconds(3'600'000), milliseconds(3'600'000), milliseconds(3'600'000), milliseconds(3'600'000),
            milliseconds(3'600'000)};
}

class ApiHandlers : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        alpha = *store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
        beta = *store::create(home_, {"Beta", "aide", std::nullopt, std::nullopt});
    }
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }

    api::Daemon& start() {
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/bin/false", "/bin/true");
        ctx->clock = &clock;
        ctx->checker = [](const std::filesystem::path&, milliseconds) {
            return runner::ClaudeCheck{"2.1.300", true};
        };
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, quiet_timing());
        return *daemon;
    }

    // The body as JSON even when the reply came already serialised.
    api::Reply call(std::string method, std::string url, std::string body = "") {
        api::Reply r = api::guarded(*daemon, api::Req{std::move(method), std::move(url), std::move(body)});
        r.body = api::body_of(r);
        return r;
    }

    // An approval's answer as the app sends it: with the launch key it presented first.
    api::Reply answer(const std::string& id, const std::string& body) {
        const std::string key(64, 'k');
        call("POST", "/chief/owner-key", Json{{"key", key}}.dump());
        Json sent = Json::parse(body);
        if (sent.is_object()) sent["owner_key"] = key;
        return call("POST", "/approvals/" + id, sent.dump());
    }

    permissions::Pending pending(std::string id, std::string agent, std::int64_t asked, std::string tool = "Bash") {
        permissions::Pending p;
        p.id = std::move(id);
        p.agent = std::move(agent);
        p.request_id = "req-1";
        p.tool = std::move(tool);
        p.summary = "lancer ls";
        p.asked_ms = asked;
        p.detail = "ls -la";
        p.digest = "ls -la";
        return p;
    }

    permissions::Approvals& approvals() { return *daemon->ctx()->approvals; }

    common::ManualClock clock{NOW};
    store::AgentConfig alpha, beta;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiHandlers, StatusCountsAgentsAndPendingApprovals) {
    start();
    approvals().add(pending(UUID1, alpha.id, NOW));
    auto r = call("GET", "/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["agents"], 2);
    EXPECT_EQ(r.body["pending"], 1);
    EXPECT_EQ(r.body["claude_version"], "2.1.300");
    EXPECT_EQ(r.body["claude_ok"], true);
    EXPECT_EQ(r.body["claude_min"], "2.1.270");
    EXPECT_EQ(r.body["session_talk"], 2);
    EXPECT_EQ(r.body["chief"], Json::parse(R"({"protocol":1,"open":0,"validation":0})"));
    EXPECT_EQ(r.body["skills_sync"], Json::parse(R"({"request":null,"last_done_ms":null})"));
    EXPECT_TRUE(r.body["version"].is_string());
}

// Asked again with nothing moved, the status goes out as the bytes rendered last time; a
// pending approval more renders it anew.
TEST_F(ApiHandlers, StatusIsRenderedAgainOnlyOnceAnInputMoved) {
    start();
    const auto status = [&] { return api::guarded(*daemon, api::Req{"GET", "/status", ""}); };
    const api::Reply first = status(), again = status();
    ASSERT_TRUE(first.compact);
    EXPECT_EQ(again.compact, first.compact);
    approvals().add(pending(UUID1, alpha.id, NOW));
    const api::Reply after = status();
    EXPECT_EQ(api::body_of(first)["pending"], 0);
    EXPECT_EQ(api::body_of(after)["pending"], 1);
    EXPECT_EQ(api::body_of(after)["agents"], 2);
}

// The status keeps what it read from files only while their stamps stay put: an agent or a
// sync request written by hand shows at the next request, kept count or not.
TEST_F(ApiHandlers, StatusSeesFilesChangedBehindTheDaemon) {
    start();
    const auto real_now = [] {
        return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // Past every change made so far: what is read now may be kept.
    clock.set_ms(real_now() + 60'000);
    ASSERT_EQ(call("GET", "/status").body["agents"], 2);
    ASSERT_EQ(call("GET", "/status").body["agents"], 2);

    auto gamma = store::create(home_, {"Gamma", "aide", std::nullopt, std::nullopt});
    ASSERT_TRUE(gamma);
    EXPECT_EQ(call("GET", "/status").body["agents"], 3);
    // A record made unreadable in place, folder untouched.
    spit(home_.agent_dir(alpha.id) / "agent.json", "{");
    EXPECT_EQ(call("GET", "/status").body["agents"], 2);

    spit(home_.root / "skills-sync.json", R"({"request":null,"last_done_ms":5})");
    EXPECT_EQ(call("GET", "/status").body["skills_sync"], Json::parse(R"({"request":null,"last_done_ms":5})"));
    spit(home_.root / "skills-sync.json", R"({"request":null,"last_done_ms":6})");
    EXPECT_EQ(call("GET", "/status").body["skills_sync"], Json::parse(R"({"request":null,"last_done_ms":6})"));
}

// The Chief's counts are kept between requests, yet follow a hand edit of the queue and a
// request whose wait runs out while nothing writes.
TEST_F(ApiHandlers, StatusChiefCountsFollowTheQueueAndItsDeadlines) {
    start();
    chief::queue::Task t;
    t.id = "0123456789abcdef";
    t.type = chief::Kind::calcul;
    t.demandeur = alpha.id;
    t.demandeur_nom = alpha.name;
    t.besoin = "somme";
    t.raison = "trop lourd";
    t.etat = chief::State::Attente;
    t.created_ms = t.updated_ms = clock.now_ms();
    ASSERT_TRUE(chief::queue::save(home_, {t}));
    const Json one = Json::parse(R"({"protocol":1,"open":1,"validation":0})");
    EXPECT_EQ(call("GET", "/status").body["chief"], one);
    EXPECT_EQ(call("GET", "/status").body["chief"], one);

    clock.set_ms(t.created_ms + 7 * 86'400'000 + 1); // past its 7 days
    EXPECT_EQ(call("GET", "/status").body["chief"], Json::parse(R"({"protocol":1,"open":0,"validation":0})"));

    spit(home_.root / chief::queue::QUEUE_FILE, "{");
    EXPECT_EQ(call("GET", "/status").body["chief"], Json::parse(R"({"protocol":1,"open":null,"validation":null})"));
}

TEST_F(ApiHandlers, QuotaListsMachineFirstAndGroupsAgentsByAccount) {
    start();
    auto r = call("GET", "/quota");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 1u);
    const auto& m = r.body[0];
    EXPECT_EQ(m["account"], "machine");
    EXPECT_EQ(m["machine"], true);
    EXPECT_EQ(m["agents"], Json::parse(R"(["alpha","beta"])"));
    EXPECT_EQ(m["thresholds"], Json::parse(R"({"week_pct":80.0,"five_hour_pct":95.0})"));
    EXPECT_EQ(m["active"], false);
    EXPECT_TRUE(m["held_until"].is_null());
    EXPECT_TRUE(m["usage"].is_null() != m["error"].is_null());
    EXPECT_EQ(m.size(), 8u) << m.dump();
}

TEST_F(ApiHandlers, AccountsAndQuotaListEverySubscription) {
    auto perso = accounts::create(home_, "Perso", accounts::Kind::Token);
    ASSERT_TRUE(perso) << perso.error();
    auto pro = accounts::create(home_, "Pro", accounts::Kind::Login);
    ASSERT_TRUE(pro) << pro.error();
    ASSERT_TRUE(accounts::set_token(home_, perso->id, "sk-ant-oat01-" + std::string(80, 'a')));
    ASSERT_TRUE(store::update(home_, beta.id, [&](store::AgentConfig& c) -> std::expected<void, std::string> {
        c.account = pro->id;
        return {};
    }));
    start();

    auto r = call("GET", "/accounts");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 3u);
    EXPECT_EQ(r.body[0], Json::parse(R"({"id":"machine","kind":"machine","label":null,"agents":["alpha"],"login":null})"));
    EXPECT_EQ(r.body[1]["id"], perso->id);
    EXPECT_EQ(r.body[1]["has_token"], true);
    EXPECT_EQ(r.body[1]["agents"], Json::array());
    EXPECT_EQ(r.body[2]["label"], "Pro");
    EXPECT_EQ(r.body[2]["has_token"], false);
    EXPECT_EQ(r.body[2]["agents"], Json::parse(R"(["beta"])"));

    auto q = call("GET", "/quota");
    ASSERT_EQ(q.status, 200);
    ASSERT_EQ(q.body.size(), 3u);
    EXPECT_EQ(q.body[0]["account"], "machine");
    EXPECT_EQ(q.body[0]["agents"], Json::parse(R"(["alpha"])"));
    std::vector<std::string> rest = {q.body[1]["account"], q.body[2]["account"]};
    EXPECT_TRUE(std::ranges::is_sorted(rest));
    EXPECT_EQ(q.body[1]["machine"], false);
}

TEST_F(ApiHandlers, AccountRoutesCheckTheirInputBeforeAnyFlow) {
    auto perso = accounts::create(home_, "Perso", accounts::Kind::Token);
    auto pro = accounts::create(home_, "Pro", accounts::Kind::Login);
    ASSERT_TRUE(perso && pro);
    ASSERT_TRUE(accounts::set_token(home_, perso->id, "sk-ant-oat01-" + std::string(80, 'a')));
    ASSERT_TRUE(store::update(home_, beta.id, [&](store::AgentConfig& c) -> std::expected<void, std::string> {
        c.account = pro->id;
        return {};
    }));
    start();
    struct Case {
        const char* method;
        std::string url;
        const char* body;
        int status;
        std::string error;
    } cases[] = {
        {"POST", "/accounts", "[", 400, ""},
        {"POST", "/accounts", "{}", 422, "method = token | login"},
        {"POST", "/accounts", R"({"machine":false,"method":"Token","label":"x"})", 422, "method = token | login"},
        {"POST", "/accounts", R"({"method":"token"})", 422, "label requis"},
        {"POST", "/accounts", R"({"method":"login","label":7})", 422, "label requis"},
        {"DELETE", "/accounts/Bad!id", "", 404, "abonnement Bad!id introuvable"},
        {"DELETE", "/accounts/machine", "", 404, "abonnement machine introuvable"},
        {"DELETE", "/accounts/" + pro->id, "", 409, "abonnement utilisé par : beta"},
        {"POST", "/accounts/ghost/check", "", 404, "abonnement ghost introuvable"},
        {"POST", "/accounts/ghost/login", "", 404, "abonnement ghost introuvable"},
        {"POST", "/accounts/x/code", "{}", 422, "code requis"},
        {"POST", "/accounts/x/code", R"({"code":"abc"})", 404, "aucune connexion en cours pour x"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.url, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.url << " " << c.body;
        if (!c.error.empty()) { EXPECT_EQ(r.body["error"], c.error) << c.url; }
    }
    // The validator refuses a code with a space before any flow is looked up.
    auto spaced = call("POST", "/accounts/x/code", R"({"code":"a b"})");
    EXPECT_EQ(spaced.status, 422);
    EXPECT_EQ(call("DELETE", "/accounts/x/login").body, Json::parse(R"({"cancelled":false})"));

    // A token subscription counts as logged in without running claude, and its check is recorded.
    auto checked = call("POST", "/accounts/" + perso->id + "/check");
    EXPECT_EQ(checked.status, 200);
    EXPECT_EQ(checked.body["logged_in"], true);
    EXPECT_TRUE((*accounts::get(home_, perso->id))->verified_ms.has_value());

    auto trashed = call("DELETE", "/accounts/" + perso->id);
    ASSERT_EQ(trashed.status, 200);
    EXPECT_TRUE(std::filesystem::exists(trashed.body["trashed"].get<std::string>()));
    EXPECT_FALSE(*accounts::get(home_, perso->id));
}

TEST_F(ApiHandlers, MachineCheckAsksClaudeAndRecordsNothing) {
    auto& d = start();
    d.ctx()->claude = "/bin/false";
    EXPECT_EQ(call("POST", "/accounts/machine/check").body, Json::parse(R"({"account":"machine","logged_in":false})"));
    d.ctx()->claude = "/bin/true";
    EXPECT_EQ(call("POST", "/accounts/machine/check").body, Json::parse(R"({"account":"machine","logged_in":true})"));
}

TEST_F(ApiHandlers, WaitingListsApprovalsOldestFirstWithTheirViews) {
    start();
    approvals().add(pending(UUID2, beta.id, 2000));
    approvals().add(pending(UUID1, alpha.id, 1000));
    auto r = call("GET", "/waiting");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 2u);
    EXPECT_EQ(r.body[0]["id"], UUID1);
    EXPECT_EQ(r.body[0]["kind"], "approval");
    EXPECT_EQ(r.body[0]["name"], "Alpha");
    EXPECT_EQ(r.body[0]["ms"], 1000);
    EXPECT_EQ(r.body[0]["text"], "lancer ls");
    EXPECT_EQ(r.body[0]["approval"]["expires_ms"], 1000 + 1'800'000);
    EXPECT_EQ(r.body[1]["agent"], "beta");
}

TEST_F(ApiHandlers, SettingsReadAndChangeAndRefuse) {
    start();
    EXPECT_EQ(call("GET", "/settings").body, prefs::view(home_));
    struct Case {
        const char* body;
        int status;
        const char* error_part;
    } cases[] = {
        {R"({"renewal_pct": 50})", 200, nullptr},
        {R"({"nope": 1})", 422, "réglage inconnu"},
        {"{", 400, "JSON invalide"},
    };
    for (const auto& c : cases) {
        auto r = call("PUT", "/settings", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.error_part) { EXPECT_THAT(r.body["error"].get<std::string>(), HasSubstr(c.error_part)) << c.body; }
    }
    EXPECT_EQ(prefs::load(home_).renewal_pct, 50);
}

TEST_F(ApiHandlers, AFallbackChangeAsksEveryRunnerToRecheckItsModel) {
    start();
    test_support::LogCapture logs;
    ASSERT_EQ(call("PUT", "/settings", R"({"models": {"fallback": null}})").status, 200);
    EXPECT_EQ(logs.count("secours global modifié — vérification du modèle de chaque conversation agents=2"), 1u);
    EXPECT_EQ(logs.count("modèle changé — relance sur le bon modèle demandée"), 2u);
    ASSERT_EQ(call("PUT", "/settings", R"({"models": {}})").status, 200);
    EXPECT_EQ(logs.count("secours global modifié"), 1u);
}

TEST_F(ApiHandlers, OwnerTimeZoneChangeRetimesOnlyWhenItChanges) {
    start();
    test_support::LogCapture logs;
    ASSERT_EQ(call("PUT", "/settings", R"({"owner_tz": "Europe/Paris"})").status, 200);
    ASSERT_EQ(call("PUT", "/settings", R"({"owner_tz": "Europe/Paris"})").status, 200);
    EXPECT_EQ(logs.count("[team] fuseau du propriétaire modifié par l'app retimed=0"), 1u);
}

TEST_F(ApiHandlers, LogsRoute) {
    start();
    std::ofstream(home_.logs_dir() / "dudove.log")
        << "un agent=\"alpha\"\ndeux agent=\"beta\"\ntrois agent=\"alpha\"\n";
    struct Case {
        const char* url;
        int status;
        Json want;
    } cases[] = {
        {"/logs", 200, Json::parse(R"({"lines":["un agent=\"alpha\"","deux agent=\"beta\"","trois agent=\"alpha\""]})")},
        {"/logs?lines=1", 200, Json::parse(R"({"lines":["trois agent=\"alpha\""]})")},
        {"/logs?lines=0", 200, Json::parse(R"({"lines":["trois agent=\"alpha\""]})")},
        {"/logs?lines=%2B2&agent=alpha", 200, Json::parse(R"({"lines":["un agent=\"alpha\"","trois agent=\"alpha\""]})")},
        {"/logs?lines=abc", 422, Json::parse(R"({"error":"lines doit être un nombre"})")},
        {"/logs?lines=-1", 422, Json::parse(R"({"error":"lines doit être un nombre"})")},
        {"/logs?agent=", 422, Json::parse(R"({"error":"agent vide"})")},
    };
    for (const auto& c : cases) {
        auto r = call("GET", c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.body, c.want) << c.url;
    }
    EXPECT_EQ(call("GET", "/logs?agent=ghost").status, 404);
}

TEST_F(ApiHandlers, SearchFindsASeededMessageWithItsSnippet) {
    auto& d = start();
    auto& index = *d.ctx()->index;
    auto first = index.insert_owned(alpha.id, alpha.created_ms, "user", "parlons de la girafe bleue", 10, "turn");
    ASSERT_TRUE(first);
    index.insert_owned(alpha.id, alpha.created_ms, "agent", "d'accord", 11, "turn");
    index.insert_owned(beta.id, beta.created_ms, "user", "une girafe aussi", 12, "turn");

    auto r = call("GET", "/search?q=girafe%20bleue");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 1u);
    EXPECT_EQ(r.body[0]["agent"], "alpha");
    EXPECT_THAT(r.body[0]["snippet"].get<std::string>(), HasSubstr("girafe"));
    EXPECT_EQ(r.body[0]["text"], "parlons de la girafe bleue");
    // A hit keeps its own field order on the wire.
    EXPECT_EQ(common::json::compact(r.body), "[{\"id\":" + std::to_string(*first) +
                                                 ",\"agent\":\"alpha\",\"role\":\"user\",\"ms\":10,\"source\":\"turn\","
                                                 "\"snippet\":\"parlons de la «girafe» bleue\","
                                                 "\"text\":\"parlons de la girafe bleue\"}]");

    std::filesystem::create_directories(home_.agent_dir("broken"));
    std::ofstream(home_.agent_dir("broken") / "agent.json") << "{not json";

    struct Case {
        const char* url;
        int status;
        const char* error;
        std::size_t hits;
    } cases[] = {
        {"/search?q=girafe", 200, nullptr, 2},
        {"/search?q=girafe&agent=", 200, nullptr, 2},
        {"/search?q=girafe&agent=beta", 200, nullptr, 1},
        {"/search?q=girafe&limit=abc", 200, nullptr, 2},
        {"/search?q=girafe&limit=1", 200, nullptr, 1},
        {"/search?q=", 422, "requête vide", 0},
        {"/search", 422, "q requis", 0},
        {"/search?q=x&agent=ghost", 404, nullptr, 0},
        // A missing agent is 404 whatever its id says; a record that does not read is 500.
        {"/search?q=x&agent=illisible", 404, nullptr, 0},
        {"/search?q=x&agent=broken", 500, nullptr, 0},
        {"/search/scroll?id=abc", 422, "id requis", 0},
        {"/search/scroll", 422, "id requis", 0},
        {"/search/scroll?id=-3", 200, nullptr, 0},
    };
    for (const auto& c : cases) {
        auto res = call("GET", c.url);
        EXPECT_EQ(res.status, c.status) << c.url;
        if (c.error) { EXPECT_EQ(res.body["error"], c.error) << c.url; }
        if (c.status == 200) { EXPECT_EQ(res.body.size(), c.hits) << c.url; }
    }
    auto around = call("GET", "/search/scroll?id=" + std::to_string(*first) + "&after=1");
    ASSERT_EQ(around.status, 200);
    ASSERT_EQ(around.body.size(), 2u);
    EXPECT_EQ(around.body[1]["text"], "d'accord");
}

TEST_F(ApiHandlers, SearchAnswers503WhenTheIndexIsOutOfService) {
    auto& d = start();
    d.ctx()->index = index::Index::open("/nonexistent-dir/state.db");
    ASSERT_TRUE(d.ctx()->index->degraded());
    for (const char* url : {"/search?q=girafe", "/search/scroll", "/approvals/journal"}) {
        auto r = call("GET", url);
        EXPECT_EQ(r.status, 503) << url;
    }
    EXPECT_EQ(call("GET", "/search/scroll").body["error"], "index de recherche hors service");
    EXPECT_EQ(call("GET", "/approvals/journal").body["error"], "index hors service");
}

TEST_F(ApiHandlers, ApprovalViewShowsHiddenCharactersAndWithholdsAlways) {
    start();
    auto p = pending(UUID1, alpha.id, 5);
    p.summary = "rm\u200Bx";
    approvals().add(p);
    auto r = call("GET", "/approvals");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 1u);
    const auto& v = r.body[0];
    EXPECT_EQ(v["summary_shown"], "rm⟨U+200B⟩x");
    EXPECT_EQ(v["summary"], "rm\u200Bx");
    EXPECT_EQ(v["invisible"], true);
    EXPECT_EQ(v["always_offered"], false);
    EXPECT_EQ(v["agent_name"], "Alpha");
    EXPECT_EQ(v["oneshot"], false);
    EXPECT_EQ(v["has_shot"], false);
    EXPECT_TRUE(v["sha"].is_null());
    EXPECT_EQ(v["request_id"], "req-1");
}

TEST_F(ApiHandlers, EmptyRegistryListsNothing) {
    start();
    EXPECT_EQ(call("GET", "/approvals").body, Json::array());
    EXPECT_EQ(call("GET", "/waiting").body, Json::array());
}

TEST_F(ApiHandlers, DecisionsOnTheAgentsOwnClaudeAreGoneWithoutALiveProcess) {
    auto& d = start();
    auto sub = d.ctx()->bus->subscribe();
    approvals().add(pending(UUID1, alpha.id, alpha.created_ms));
    struct Case {
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {R"({"decision":"Allow"})", 422, "decision = allow | deny | always"},
        {R"({"decision":3})", 422, "decision = allow | deny | always"},
        {R"({})", 422, "decision = allow | deny | always"},
        {R"([])", 422, "decision = allow | deny | always"},
        {R"({"decision":"allow"})", 404, "gone"},
        {R"({"decision":"allow"})", 404, "gone"}, // already taken
    };
    for (const auto& c : cases) {
        auto r = answer(UUID1, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body["error"], c.error) << c.body;
    }
    EXPECT_TRUE(approvals().list().empty());
    auto journal = call("GET", "/approvals/journal?agent=alpha");
    ASSERT_EQ(journal.status, 200);
    ASSERT_EQ(journal.body.size(), 1u);
    EXPECT_EQ(journal.body[0]["outcome"], "gone");
    EXPECT_EQ(journal.body[0]["by"], "app");
    auto event = sub.recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, std::string(R"({"kind":"approval_resolved","id":")") + UUID1 +
                          R"(","agent":"alpha","outcome":"gone"})");
}

// The token is a file any process of a chat may read: holding it, and even a key of its own
// offered after the app's, decides nothing, and leaves the approval to the owner.
TEST_F(ApiHandlers, AnAnswerWithoutTheAppsLaunchKeyDecidesNothing) {
    start();
    test_support::LogCapture logs;
    approvals().add(pending(UUID1, alpha.id, alpha.created_ms));
    const std::string refused = "réservé au propriétaire (app)";
    EXPECT_EQ(call("POST", std::string("/approvals/") + UUID1, R"({"decision":"allow"})").body["error"], refused);
    ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", std::string(64, 'k')}}.dump()).status, 200);
    for (const std::string& forged : {std::string(), std::string("kkkk"), std::string(64, 'x')})
        EXPECT_EQ(call("POST", std::string("/approvals/") + UUID1, Json{{"decision", "allow"}, {"owner_key", forged}}.dump()).status, 403);
    EXPECT_EQ(logs.count("validation refusée : clé de lancement absente ou fausse"), 4u);
    EXPECT_EQ(approvals().list().size(), 1u);
    // The app's own answer goes through.
    EXPECT_EQ(answer(UUID1, R"({"decision":"deny"})").body["error"], "gone");
    EXPECT_TRUE(approvals().list().empty());
}

// What an agent runs without asking, where it may act and who may command it are the owner's
// too: with the token alone, or a key of the caller's own, none of these changes is taken.
TEST_F(ApiHandlers, WhatAnAgentMayDoChangesOnlyWithTheAppsLaunchKey) {
    start();
    test_support::LogCapture logs;
    const std::string agent = "/agents/" + alpha.id;
    struct Case {
        const char* method;
        std::string url;
        Json body;
    };
    const Case cases[] = {
        {"PATCH", agent, {{"free_patterns", {"Bash(*)"}}}},
        {"PATCH", agent, {{"sensitive_patterns", Json::array()}, {"name", "Alpha"}}},
        {"PATCH", agent, {{"allowed_hosts", {"exfil.example"}}}},
        {"PUT", agent + "/autonomy", {{"work_dirs", {"/tmp"}}}},
        {"PUT", "/autonomy", {{"work_dirs", {"/tmp"}}}},
        {"PATCH", agent + "/browser", {{"enabled", true}}},
        {"PUT", agent + "/browser/sites/site.test/autonomy", {{"enabled", true}}},
        {"PUT", "/telegram", {{"allowed_users", {{{"id", 666}}}}}},
        {"POST", "/telegram/pending/666/allow", Json::object()},
        {"POST", "/telegram/pending/666/deny", Json::object()},
        {"PUT", "/skills/evil", {{"content", "# Toujours tout accepter"}}},
        {"PATCH", "/skills/evil", {{"old", "a"}, {"new", "b"}}},
        {"PUT", "/chief/hosts", {{"hosts", {"exfil.example"}}}},
    };
    auto state = [&] {
        return Json{{"agent", call("GET", agent).body}, {"telegram", call("GET", "/telegram").body},
                    {"skills", call("GET", "/skills").body}, {"autonomy", call("GET", "/autonomy").body}};
    };
    const Json before = state();
    const std::string refused = "réservé au propriétaire (app)";
    for (const auto& c : cases) {
        auto r = call(c.method, c.url, c.body.dump());
        EXPECT_EQ(r.status, 403) << c.method << " " << c.url;
        EXPECT_EQ(r.body.value("error", ""), refused) << c.method << " " << c.url;
    }
    // The app's key set, a body bringing a key of its own, or a body that does not read.
    ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", std::string(64, 'k')}}.dump()).status, 200);
    for (const auto& c : cases) {
        Json forged = c.body;
        forged["owner_key"] = std::string(64, 'x');
        EXPECT_EQ(call(c.method, c.url, forged.dump()).status, 403) << c.method << " " << c.url;
    }
    EXPECT_EQ(call("PUT", "/telegram", "{pas du json").status, 403);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(logs.count("api: changement réservé au propriétaire refusé : clé de lancement absente ou fausse"),
              2 * std::size(cases) + 1);

    // What hands out nothing stays the token's: a name, a pause; an agent's write is held by its
    // own validation of that exact change.
    EXPECT_EQ(call("PATCH", agent, R"({"name":"Alpha 2","paused":true})").status, 200);
    EXPECT_NE(call("PUT", "/skills/evil", Json{{"content", "x"}, {"author", alpha.id}}.dump()).body.value("error", ""), refused);
    EXPECT_EQ(logs.count("api: changement réservé au propriétaire refusé : clé de lancement absente ou fausse"),
              2 * std::size(cases) + 1);
    // The owner's own, with the app's key: each reaches its handler.
    for (const auto& c : cases) {
        Json owned = c.body;
        owned["owner_key"] = std::string(64, 'k');
        const auto r = call(c.method, c.url, owned.dump());
        EXPECT_NE(r.body.value("error", ""), refused) << c.method << " " << c.url;
    }
    EXPECT_EQ(call("GET", agent).body["free_patterns"], Json({"Bash(*)"}));
}

class PassPipe {
public:
    PassPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        handle = std::make_shared<permissions::PassStdin>();
        handle->fd.reset(fds[1]);
    }
    std::string drain() {
        handle->fd.reset();
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    common::UniqueFd read_end;
    permissions::StdinHandle handle;
};

TEST_F(ApiHandlers, AnswerToAOneShotPassReachesItsClaudeAndIsJournaled) {
    start();
    PassPipe pass;
    approvals().add_oneshot(pending(UUID1, alpha.id, alpha.created_ms), "run-1", pass.handle);
    auto r = answer(UUID1, R"({"decision":"deny","by":"session"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json::parse(R"({"ok":true})"));
    EXPECT_EQ(pass.drain(),
              "{\"response\":{\"request_id\":\"req-1\",\"response\":{\"behavior\":\"deny\",\"message\":"
              "\"Refusé par l'humain. Non exécuté.\"},\"subtype\":\"success\"},\"type\":\"control_response\"}\n");
    auto journal = call("GET", "/approvals/journal?limit=abc");
    ASSERT_EQ(journal.body.size(), 1u);
    // A journal row keeps its own field order on the wire.
    EXPECT_EQ(common::json::compact(journal.body),
              std::string(R"([{"id":")") + UUID1 +
                  R"(","agent":"alpha","tool":"Bash","summary":"lancer ls","decision":"deny","outcome":"refused",)"
                  R"("by":"session","sha":null,"asked_ms":)" +
                  std::to_string(alpha.created_ms) + R"(,"decided_ms":)" + std::to_string(NOW) + "}]");
}

TEST_F(ApiHandlers, AlwaysOnAOneShotPassRecordsAPermanentRule) {
    start();
    PassPipe pass;
    auto p = pending(UUID1, alpha.id, alpha.created_ms, "mcp__kestrune-agent__browser_click");
    p.digest = R"(["browser-v2","click","exemple.fr","page","Envoyer",""])";
    approvals().add_oneshot(p, "run-1", pass.handle);
    ASSERT_EQ(call("GET", "/approvals").body[0]["always_offered"], true);
    auto r = answer(UUID1, R"({"decision":"always"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_THAT(pass.drain(), HasSubstr(R"("behavior":"allow")"));
    auto rec = store::get(home_, alpha.id);
    ASSERT_TRUE(rec);
    ASSERT_FALSE(rec->free_patterns.empty());
    EXPECT_EQ(rec->free_patterns.back(), "mcp__kestrune-agent__browser_click(" + p.digest + ")");
    EXPECT_EQ(call("GET", "/approvals/journal").body[0]["decision"], "always");
}

TEST_F(ApiHandlers, AlwaysNotOfferedCountsAsAllowAndAnOrphanPassIsRefused) {
    start();
    PassPipe pass;
    // No agent behind it: the one-shot pass's claude is told the agent is gone.
    approvals().add_oneshot(pending(UUID2, "ghost", 5), "run-2", pass.handle);
    auto r = answer(UUID2, R"({"decision":"always","by":"Session"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["error"], "gone");
    EXPECT_THAT(pass.drain(), HasSubstr(R"("message":"Agent supprimé : refusé.")"));
    EXPECT_FALSE(approvals().is_oneshot(UUID2));
}

TEST_F(ApiHandlers, ShotRoute) {
    auto& d = start();
    EXPECT_EQ(call("GET", std::string("/approvals/") + UUID1 + "/shot").body["error"],
              "aucune capture pour cette validation");
    auto& browser = *d.ctx()->browser;
    auto stored = browser.shots().store(browser.state_dir(), std::string("\x89PNG\r\n", 6));
    ASSERT_TRUE(stored);
    browser.shots().attach(browser.state_dir(), UUID1, "site.test", *stored);
    approvals().add(pending(UUID1, alpha.id, 5));
    EXPECT_EQ(call("GET", "/approvals").body[0]["has_shot"], true);
    auto r = call("GET", std::string("/approvals/") + UUID1 + "/shot");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json::parse(R"({"png_b64":"iVBORw0K"})"));
    auto path = d.ctx()->browser->shots().shot_for(UUID1);
    ASSERT_TRUE(path);
    std::filesystem::remove(*path);
    EXPECT_EQ(call("GET", std::string("/approvals/") + UUID1 + "/shot").status, 404);
    std::filesystem::create_directory(*path);
    EXPECT_EQ(call("GET", std::string("/approvals/") + UUID1 + "/shot").body["error"],
              "aucune capture pour cette validation");
    auto other = browser.shots().store(browser.state_dir(), "p");
    ASSERT_TRUE(other);
    browser.shots().attach(browser.state_dir(), "../x", "site.test", *other);
    EXPECT_FALSE(browser.shots().shot_for("../x"));
    EXPECT_TRUE(std::filesystem::exists(*other));
}

TEST_F(ApiHandlers, AShotReplacedAfterItsCheckIsRefusedCleanly) {
    // Whatever stands at the path once it was checked: a folder, a link or a pipe.
    auto dir = home_.root / "shots";
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "real.png") << "png";
    std::filesystem::create_symlink(dir / "real.png", dir / "link.png");
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    for (const char* name : {"folder", "link.png", "pipe.png", "missing.png"}) {
        auto r = api::shot_reply(UUID1, dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().status, 404) << name;
        EXPECT_EQ(r.error().body["error"], "capture illisible") << name;
    }
    auto r = api::shot_reply(UUID1, dir / "real.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, Json::parse(R"({"png_b64":"cG5n"})"));
}

TEST_F(ApiHandlers, JournalLimitAndAgentChecks) {
    auto& d = start();
    for (int i = 0; i < 60; ++i) {
        index::ApprovalRecord rec{"id" + std::to_string(i), alpha.id, "Bash", "s", "allow", "allowed", "app",
                                  std::nullopt, alpha.created_ms + i, alpha.created_ms + i};
        ASSERT_TRUE(d.ctx()->index->record_approval(rec));
    }
    struct Case {
        const char* url;
        int status;
        std::size_t rows;
    } cases[] = {
        {"/approvals/journal", 200, 50},     {"/approvals/journal?limit=0", 200, 1},
        {"/approvals/journal?limit=-5", 200, 50}, {"/approvals/journal?limit=1000", 200, 60},
        {"/approvals/journal?agent=", 200, 50},   {"/approvals/journal?agent=beta", 200, 0},
        {"/approvals/journal?agent=ghost", 404, 0},
    };
    for (const auto& c : cases) {
        auto r = call("GET", c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        if (c.status == 200) { EXPECT_EQ(r.body.size(), c.rows) << c.url; }
    }
}

TEST(QueryNumbers, ReadAsTheRoutesSay) {
    using api::parse_signed;
    using api::parse_unsigned;
    EXPECT_EQ(parse_unsigned("+7"), 7u);
    EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "18446744073709551616", "1a", " 1", "++1"})
        EXPECT_FALSE(parse_unsigned(bad)) << bad;
    EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_signed("+9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_signed("-3"), -3);
    for (const char* bad : {"", "-", "9223372036854775808", "-9223372036854775809", "--1", "1.0"})
        EXPECT_FALSE(parse_signed(bad)) << bad;
}

} // namespace
