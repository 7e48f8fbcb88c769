// The Chief watcher's loop: the tick's order and early exits, the choice of the one request
// served, the refused-claim memory, the owner key, the mail state file and the link's machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "chief_support.hpp"
#include "chief/chief_watch.hpp"
#include "link/link_state.hpp"
#include "link/machines.hpp"
#include "relay/proxy.hpp"
#include "relay/timing.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace chief_watch_test {

using namespace app::link;
using namespace app::chief;
using namespace app::relay;
using namespace std::chrono_literals;
using chief_test::FakeSessions;
using chief_test::reply;
using chief_test::ScriptedLink;
using chief_test::unreachable;
using chief_watch::Json;
namespace fs = std::filesystem;

// The owner launch key lives in the data root: a throwaway one per test.
class Watch : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }

    // A link on which this Mac has a Chief and every list is empty.
    static void with_chief(ScriptedLink& link) {
        link.on("local", "POST", "/chief/owner-key", reply(200, {{"ok", true}}));
        link.on("local", "GET", "/chief", reply(200, {{"agent", "chef"}}));
        link.on("local", "GET", "/chief/cards", reply(200, Json::array()));
        link.on("local", "GET", "/chief/hostcards", reply(200, Json::array()));
        link.on("*", "GET", "/chief/tasks", reply(200, Json::array()));
        link.on("local", "GET", "/chief/outbox", reply(200, Json::array()));
    }
    // Where a call first appears among the link's calls, or -1.
    static long at(const ScriptedLink& link, std::string_view line) {
        const auto lines = link.lines();
        const auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
    }

    test_support::TempDir home;
    test_support::LogCapture logs;
    FakeSessions sessions;
};

TEST_F(Watch, WithoutAChiefTheTickOnlyPresentsTheKeyAndAsks) {
    ScriptedLink link;
    link.machine_ids = {"local", "m2"};
    link.on("local", "POST", "/chief/owner-key", reply(200));
    link.on("local", "GET", "/chief", reply(200, {{"agent", nullptr}}));
    auto ticked = chief_watch::tick_with(link, sessions);
    ASSERT_TRUE(ticked) << ticked.error();
    EXPECT_EQ(link.lines(), (std::vector<std::string>{"local POST /chief/owner-key", "local GET /chief"}));
    EXPECT_EQ(link.calls[0].body, proxy::owner_key_offer(std::string("local")));
    EXPECT_EQ((*link.calls[0].body)["key"], proxy::machine_owner_key(proxy::owner_key(), "local"));
    EXPECT_EQ(link.saves, 0);
}

TEST_F(Watch, TheStepsRunInTheirFixedOrder) {
    ScriptedLink link;
    link.machine_ids = {"local", "m2"};
    with_chief(link);
    // The claim of the waiting request is refused, so serving it is the claim alone.
    link.on("m2", "GET", "/chief/tasks",
            reply(200, Json::array({{{"id", "v1"}, {"etat", "validation"}, {"type", "calcul"}},
                                    {{"id", "ordre1"}, {"etat", "attente"}, {"type", "calcul"}}})));
    link.on("m2", "POST", "/chief/tasks/ordre1/claim", reply(409, {{"error", "déjà prise"}}));
    auto ticked = chief_watch::tick_with(link, sessions);
    ASSERT_TRUE(ticked) << ticked.error();
    const std::vector<std::string> order{
        "local POST /chief/owner-key", "local GET /chief",         "local GET /chief/cards",
        "local GET /team-escalations", "m2 GET /team-escalations", "local GET /chief/hostcards",
        "local GET /chief/tasks",      "m2 GET /chief/tasks",      "local POST /chief/notices",
        "local POST /chief/cards",     "local GET /chief/retry-requests", "local GET /chief/hosts-added",
        "m2 POST /chief/tasks/ordre1/claim", "local GET /chief/outbox",
    };
    long last = -1;
    for (const auto& line : order) {
        const long i = at(link, line);
        EXPECT_GT(i, last) << line;
        last = i;
    }
    EXPECT_EQ(link.lines().back(), "local POST /chief/wake");
    // The notice and the card of m2's request come before the next step.
    EXPECT_EQ(link.calls_to("POST", "/chief/notices").at(0).body->at("machine"), "m2");
}

TEST_F(Watch, AnEarlyFailureEndsTheTickWithItsText) {
    struct Case {
        const char* name;
        std::function<void(ScriptedLink&)> script;
        std::string error;
        const char* not_called;
    };
    const std::vector<Case> cases{
        {"chief unreachable", [](ScriptedLink& l) { l.on("local", "GET", "/chief", unreachable("dudove injoignable")); },
         "dudove injoignable", "local GET /chief/cards"},
        {"chief 503", [](ScriptedLink& l) { l.on("local", "GET", "/chief", reply(503)); }, "GET /chief : 503",
         "local GET /chief/cards"},
        {"registry", [](ScriptedLink& l) { l.machines_error = "registre illisible"; }, "registre illisible",
         "local GET /chief/cards"},
        {"cards", [](ScriptedLink& l) { l.on("local", "GET", "/chief/cards", reply(500)); }, "GET /chief/cards : 500",
         "local GET /team-escalations"},
        {"host cards", [](ScriptedLink& l) { l.on("local", "GET", "/chief/hostcards", reply(500)); },
         "GET /chief/hostcards : 500", "local GET /chief/tasks"},
        {"host cards unreachable", [](ScriptedLink& l) { l.on("local", "GET", "/chief/hostcards", unreachable("coupé")); },
         "coupé", "local GET /chief/tasks"},
    };
    for (const auto& c : cases) {
        ScriptedLink link;
        with_chief(link);
        c.script(link);
        auto ticked = chief_watch::tick_with(link, sessions);
        ASSERT_FALSE(ticked) << c.name;
        EXPECT_EQ(ticked.error().text, c.error) << c.name;
        EXPECT_EQ(at(link, c.not_called), -1) << c.name;
        EXPECT_EQ(at(link, "local POST /chief/wake"), -1) << c.name;
    }
}

TEST_F(Watch, AMachineThatCannotBeReadIsSkippedAndTheOthersServed) {
    ScriptedLink link;
    link.machine_ids = {"local", "m2", "m3", "m4"};
    with_chief(link);
    link.on("m2", "GET", "/chief/tasks", unreachable("tunnel fermé"));
    link.on("m3", "GET", "/chief/tasks", reply(500));
    link.on("local", "GET", "/chief/tasks", reply(200, {{"pas", "une liste"}}));
    link.on("m4", "GET", "/chief/tasks", reply(200, Json::array({{{"id", "t4"}, {"etat", "attente"}}})));
    auto ticked = chief_watch::tick_with(link, sessions);
    ASSERT_TRUE(ticked) << ticked.error();
    EXPECT_EQ(logs.count("info kestrune::agents: file du chef non lue machine=\"m3\" code=500"), 1u) << logs.text();
    const auto noticed = link.calls_to("POST", "/chief/notices");
    ASSERT_EQ(noticed.size(), 1u);
    EXPECT_EQ(noticed[0].body->at("machine"), "m4");
    EXPECT_EQ(link.lines().back(), "local POST /chief/wake");
}

TEST_F(Watch, ATickThatThrowsIsCaughtAndLogged) {
    class Throwing final : public chief_watch::Link {
    public:
        std::expected<std::vector<std::string>, common::Error> machines() override { return std::vector<std::string>{"local"}; }
        std::expected<chief_watch::Reply, common::Error> call(const std::string&, std::string_view, std::string_view,
                                                            const std::optional<Json>&) override {
            throw std::runtime_error("boum");
        }
        void pause() override {}
        chief_watch::MailState mail_state() override { return {}; }
        void save_mail_state(const chief_watch::MailState&) override {}
    } link;
    auto ticked = chief_watch::guarded_tick(link, sessions);
    ASSERT_FALSE(ticked);
    EXPECT_EQ(ticked.error().text, "tour du chef : panique évitée");
    EXPECT_EQ(logs.count("error kestrune::agents: tour du chef : panique évitée error=\"boum\""), 1u) << logs.text();
}

TEST_F(Watch, TheOwnerKeyOutcomes) {
    struct Case {
        chief_test::Answer answer;
        bool accepted;
        const char* line;
    };
    const std::vector<Case> cases{
        {reply(200), true, nullptr},
        {reply(409), false,
         "warning kestrune::agents: [chief] clé de lancement refusée : validations depuis l'app coupées jusqu'au redémarrage d'dudove"},
        // The other failures are debug lines only.
        {reply(404), false, nullptr},
        {unreachable("refusé"), false, nullptr},
    };
    proxy::owner_key(); // made, and logged, once
    for (const auto& c : cases) {
        logs.clear();
        ScriptedLink link;
        link.on("local", "POST", "/chief/owner-key", c.answer);
        EXPECT_EQ(chief_watch::register_owner_key(link), c.accepted);
        if (c.line) EXPECT_EQ(logs.count(c.line), 1u) << logs.text();
        else EXPECT_EQ(logs.text(), "");
    }
}

// --- the choice of the one request served ---

Json task(std::string id, std::string etat, Json more = Json::object()) {
    Json t{{"id", std::move(id)}, {"etat", std::move(etat)}};
    t.update(more);
    return t;
}
Json card(std::string machine, std::string id, Json etat) { return {{"machine", machine}, {"id", id}, {"etat", etat}}; }

std::string chosen_id(const std::optional<chief_watch::Chosen>& c) {
    return c ? c->machine + "/" + c->request.value("id", std::string("?")) : "none";
}

TEST(Choice, TheLastListedWaitingRequestOfTheFirstMachine) {
    const chief_watch::MachineTasks kept{
        {"local", Json::array({task("l-new", "attente"), task("l-old", "attente"), task("l-done", "faite")})},
        {"m2", Json::array({task("m-1", "attente")})},
    };
    EXPECT_EQ(chosen_id(chief_watch::choose(kept, Json::array())), "local/l-old");
    EXPECT_EQ(chosen_id(chief_watch::choose({}, Json::array())), "none");
    EXPECT_EQ(chosen_id(chief_watch::choose({{"local", Json::array({task("x", "validation")})}}, Json::array())), "none");
}

TEST(Choice, HostCardsAndRelaunchesSetTheFlags) {
    struct Case {
        const char* name;
        Json request;
        Json cards;
        std::string chosen;
        bool refused;
        bool settled;
    };
    const std::vector<Case> cases{
        {"no card", task("a", "attente"), Json::array(), "m/a", false, false},
        {"card waits", task("a", "attente"), Json::array({card("m", "a", "attente")}), "m/b", false, false},
        {"later card counts", task("a", "attente"), Json::array({card("m", "a", "attente"), card("m", "a", "refusee")}), "m/a", true, false},
        {"older card does not", task("a", "attente"), Json::array({card("m", "a", "acceptee"), card("m", "a", "attente")}), "m/b", false, false},
        {"accepted", task("a", "attente"), Json::array({card("m", "a", "acceptee")}), "m/a", false, true},
        {"other machine's card", task("a", "attente"), Json::array({card("m9", "a", "attente")}), "m/a", false, false},
        {"card state not text", task("a", "attente"), Json::array({card("m", "a", 3)}), "m/a", false, false},
        {"relaunched 3 times", task("a", "attente", {{"relances", 3}}), Json::array(), "m/a", false, true},
        {"relaunched twice", task("a", "attente", {{"relances", 2}}), Json::array(), "m/a", false, false},
        {"relances as text", task("a", "attente", {{"relances", "5"}}), Json::array(), "m/a", false, false},
        {"relances negative", task("a", "attente", {{"relances", -5}}), Json::array(), "m/a", false, false},
    };
    for (const auto& c : cases) {
        // "b" is listed first, so "a" (listed last) is the first candidate.
        const chief_watch::MachineTasks kept{{"m", Json::array({task("b", "attente"), c.request})}};
        const auto chosen = chief_watch::choose(kept, c.cards);
        ASSERT_EQ(chosen_id(chosen), c.chosen) << c.name;
        EXPECT_EQ(chosen->hosts_refused, c.refused) << c.name;
        EXPECT_EQ(chosen->hosts_settled, c.settled) << c.name;
    }
}

TEST(Choice, ARequestWithoutATextIdIsLookedUpUnderTheEmptyId) {
    const chief_watch::MachineTasks kept{{"m", Json::array({Json{{"etat", "attente"}}})}};
    EXPECT_FALSE(chief_watch::choose(kept, Json::array({card("m", "", "attente")})));
    const auto chosen = chief_watch::choose(kept, Json::array({card("m", "", "refusee")}));
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->hosts_refused);
}

TEST(Choice, ARefusedClaimKeepsItsRequestOutForTenMinutes) {
    const chief_watch::MachineTasks kept{
        {"claims-a", Json::array({task("never", "attente")})},
        {"claims-b", Json::array({task("other", "attente")})},
    };
    chief_watch::RefusedClaims refused;
    ASSERT_EQ(chosen_id(chief_watch::choose(kept, Json::array(), refused)), "claims-a/never");
    refused.remember("claims-a", "never");
    EXPECT_TRUE(refused.recent("claims-a", "never"));
    EXPECT_FALSE(refused.recent("claims-b", "never"));
    EXPECT_EQ(chosen_id(chief_watch::choose(kept, Json::array(), refused)), "claims-b/other");
    timing::advance(599'000ms);
    EXPECT_EQ(chosen_id(chief_watch::choose(kept, Json::array(), refused)), "claims-b/other");
    timing::advance(1'000ms);
    EXPECT_EQ(chosen_id(chief_watch::choose(kept, Json::array(), refused)), "claims-a/never");
}

TEST(Choice, TheRefusedClaimMemoryKeepsTheLatest256) {
    chief_watch::RefusedClaims refused;
    for (int i = 0; i < 257; ++i) refused.remember("bounded", "r" + std::to_string(i));
    EXPECT_FALSE(refused.recent("bounded", "r0"));
    EXPECT_TRUE(refused.recent("bounded", "r1"));
    EXPECT_TRUE(refused.recent("bounded", "r256"));
    // Refused again: the old entry is renewed, not doubled.
    refused.remember("bounded", "r1");
    refused.remember("bounded", "r300");
    EXPECT_TRUE(refused.recent("bounded", "r1"));
    EXPECT_FALSE(refused.recent("bounded", "r2"));
}

TEST(SafeId, LettersDigitsDashUnderscoreUpTo64) {
    EXPECT_TRUE(chief_watch::safe_id("a"));
    EXPECT_TRUE(chief_watch::safe_id("Ab-9_z"));
    EXPECT_TRUE(chief_watch::safe_id(std::string(64, 'x')));
    for (std::string bad : {std::string(), std::string(65, 'x'), std::string("a/b"), std::string("a.b"), std::string("../x"),
                            std::string("é"), std::string("a b"), std::string("a%2F")})
        EXPECT_FALSE(chief_watch::safe_id(bad)) << bad;
}

// --- the mail state file ---

chief_watch::MailState two_waits() {
    chief_watch::MailState s;
    s.pending.push_back({"m2", "bob", 41, 42, 1'700'000'000'000, "0123456789abcdef", std::nullopt, false, false, true});
    s.pending.push_back({"local", "ana", 0, std::nullopt, 5, "fedcba9876543210", -3, true, true, false});
    s.waiting_told = {"aaaa", "bbbb"};
    return s;
}

TEST(MailState, TheBytesArePrettyWithPendingThenWaitingTold) {
    EXPECT_EQ(chief_watch::dump_mail_state(two_waits()), R"({
  "pending": [
    {
      "machine": "m2",
      "dest": "bob",
      "after_id": 41,
      "msg": 42,
      "sent_ms": 1700000000000,
      "outbox": "0123456789abcdef",
      "down_since": null,
      "down_told": false,
      "quiet_seen": false,
      "no_wake": true
    },
    {
      "machine": "local",
      "dest": "ana",
      "after_id": 0,
      "msg": null,
      "sent_ms": 5,
      "outbox": "fedcba9876543210",
      "down_since": -3,
      "down_told": true,
      "quiet_seen": true,
      "no_wake": false
    }
  ],
  "waiting_told": [
    "aaaa",
    "bbbb"
  ]
})");
    EXPECT_EQ(chief_watch::dump_mail_state({}), "{\n  \"pending\": [],\n  \"waiting_told\": []\n}");
    auto back = chief_watch::parse_mail_state(chief_watch::dump_mail_state(two_waits()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, two_waits());
}

TEST(MailState, ReadingTakesDefaultsAndRefusesWhatIsNotAState) {
    const std::string wait = R"("machine":"m","dest":"d","after_id":1,"sent_ms":2,"outbox":"o")";
    auto minimal = chief_watch::parse_mail_state("{\"pending\":[{" + wait + ",\"extra\":[1]}]}");
    ASSERT_TRUE(minimal) << minimal.error();
    ASSERT_EQ(minimal->pending.size(), 1u);
    EXPECT_EQ(minimal->pending[0], (chief_watch::Pending{"m", "d", 1, std::nullopt, 2, "o", std::nullopt, false, false, false}));
    EXPECT_TRUE(minimal->waiting_told.empty());
    auto empty = chief_watch::parse_mail_state("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, chief_watch::MailState{});

    const std::vector<std::pair<const char*, std::string>> bad{
        {"not json", "pas du json"},
        {"not an object", "[]"},
        {"no outbox", R"({"pending":[{"machine":"m","dest":"d","after_id":1,"sent_ms":2}]})"},
        {"no machine", R"({"pending":[{"dest":"d","after_id":1,"sent_ms":2,"outbox":"o"}]})"},
        {"key twice in a wait", "{\"pending\":[{" + wait + ",\"dest\":\"e\"}]}"},
        {"key twice at the top", R"({"pending":[],"pending":[]})"},
        {"negative after_id", R"({"pending":[{"machine":"m","dest":"d","after_id":-1,"sent_ms":2,"outbox":"o"}]})"},
        {"float msg", "{\"pending\":[{" + wait + ",\"msg\":1.5}]}"},
        {"flag as text", "{\"pending\":[{" + wait + ",\"down_told\":\"oui\"}]}"},
        {"pending not a list", R"({"pending":{}})"},
        {"waiting_told of numbers", R"({"waiting_told":[1]})"},
        {"a wait not an object", R"({"pending":[3]})"},
    };
    for (const auto& [name, text] : bad) EXPECT_FALSE(chief_watch::parse_mail_state(text)) << name;
}

class CtxLinkFiles : public ::testing::Test {
protected:
    test_support::TempDir dir;
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "agents-skills-sync.json", dir.path() / "home",
                    app::link::LinkState::make()->tunnels, std::make_shared<remote::Seen>(), {}};
    chief_watch::CtxLink link{ctx};
    fs::path file = dir.path() / "chief-pending-replies.json";
    test_support::LogCapture logs;
};

TEST_F(CtxLinkFiles, TheStateFileIsSavedPrivateBesideTheRegistryAndReadBack) {
    EXPECT_EQ(link.mail_state_path(), file);
    EXPECT_EQ(link.mail_state(), chief_watch::MailState{});
    EXPECT_EQ(logs.text(), "");
    link.save_mail_state(two_waits());
    EXPECT_EQ(test_support::slurp(file), chief_watch::dump_mail_state(two_waits()));
    EXPECT_EQ(test_support::mode_of(file), 0600u);
    EXPECT_EQ(link.mail_state(), two_waits());
}

TEST_F(CtxLinkFiles, AnUnreadableStateIsWarnedAboutAndStartsEmpty) {
    test_support::spit(file, "{\"pending\":[{\"machine\":\"m\"}]}");
    EXPECT_EQ(link.mail_state(), chief_watch::MailState{});
    EXPECT_EQ(logs.count("warning kestrune::agents: [chef-courrier] réponses attendues illisibles : reprises à zéro error="), 1u) << logs.text();
    // The file is left as it is until the next save replaces it.
    EXPECT_EQ(test_support::slurp(file), "{\"pending\":[{\"machine\":\"m\"}]}");
}

TEST_F(CtxLinkFiles, AFailedSaveIsOnlyWarned) {
    fs::create_directories(file); // a folder stands where the file goes
    link.save_mail_state(two_waits());
    EXPECT_EQ(logs.count("warning kestrune::agents: [chef-courrier] réponses attendues non gardées error="), 1u) << logs.text();
}

TEST_F(CtxLinkFiles, MachinesAreLocalThenTheRegistryInOrder) {
    auto none = link.machines();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::vector<std::string>{"local"});
    auto first = machines::add(ctx.machines_path, "vps-one.example", "Un", std::nullopt, 1);
    auto second = machines::add(ctx.machines_path, "root@vps-two.example", "Deux", std::nullopt, 2);
    ASSERT_TRUE(first && second);
    auto listed = link.machines();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::vector<std::string>{"local", first->id, second->id}));
    test_support::spit(ctx.machines_path, "{pas un registre");
    EXPECT_FALSE(link.machines());
}

TEST_F(CtxLinkFiles, AnUnknownMachineFailsTheCall) {
    auto called = link.call("absente", "GET", "/chief/tasks", std::nullopt);
    ASSERT_FALSE(called);
    EXPECT_NE(called.error().text.find("absente"), std::string::npos) << called.error();
}

// --- the thread ---

TEST_F(Watch, OneThreadIsStartedAndJoinedAtExit) {
    chief_watch::Watcher watcher;
    const auto links = app::link::LinkState::make();
    auto first = std::make_shared<FakeSessions>();
    chief_watch::start(watcher, links, first);
    ASSERT_TRUE(logs.wait_for("veilleur du chef lancé", 5s));
    chief_watch::start(watcher, links, std::make_shared<FakeSessions>());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logs.count("veilleur du chef lancé"), 1u);
    // The thread sleeps its 30 s; closing the watcher stops and joins it at once.
    const auto began = std::chrono::steady_clock::now();
    watcher.threads.close();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

} // namespace chief_watch_test

namespace chief_watch_test {

// dev.chief_tick's entry: one tick now, through the watcher's own link; without a daemon on this
// Mac the tick stops at its first question with the link's reason.
TEST_F(Watch, TickNowRunsOneTickThroughTheWatchersLink) {
    chief_watch::Watcher watcher;
    chief_watch::start(watcher, app::link::LinkState::make(), std::make_shared<FakeSessions>());
    auto ticked = chief_watch::tick_now(watcher);
    ASSERT_FALSE(ticked);
    EXPECT_NE(ticked.error().text.find("dudove.json"), std::string::npos) << ticked.error();
    watcher.threads.close();
}

} // namespace chief_watch_test

namespace chief_watch_test {

// The state is compared with the one read at the start: saved when a step changed it, even when
// the courier failed, and the wake is still asked before the courier's error ends the tick.
TEST_F(Watch, AChangedStateIsSavedAndTheWakeAskedEvenWhenTheCourierFails) {
    ScriptedLink link;
    with_chief(link);
    link.on("local", "GET", "/chief/outbox", reply(500));
    link.state.pending.push_back({"local", "gone", 0, std::nullopt, 1, "0123456789abcdef", std::nullopt, false, false, false});
    link.on("local", "GET", "/agents", reply(200, Json::array()));
    link.on("local", "GET", "/agents/gone/messages*", reply(404));
    link.on("local", "POST", "/chief/inbox", reply(200));
    auto ticked = chief_watch::tick_with(link, sessions);
    ASSERT_FALSE(ticked);
    EXPECT_NE(ticked.error().text.find("500"), std::string::npos) << ticked.error();
    EXPECT_EQ(link.saves, 1);
    EXPECT_TRUE(link.state.pending.empty());
    EXPECT_EQ(link.lines().back(), "local POST /chief/wake");
}

TEST_F(Watch, AnUnchangedStateIsNotWritten) {
    ScriptedLink link;
    with_chief(link);
    // A wait sent "later" (a clock set back) is left as it is.
    link.state.pending.push_back({"local", "ana", 0, std::nullopt, chief_watch::now_ms() + 60'000, "0123456789abcdef", std::nullopt,
                                  false, false, false});
    ASSERT_TRUE(chief_watch::tick_with(link, sessions));
    EXPECT_EQ(link.saves, 0);
}

} // namespace chief_watch_test
