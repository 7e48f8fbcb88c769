// The Chief's designation, page, inbox, wake-ups and request notices through the route table, on a
// daemon with the Chief's bot against the Bot API stand-in and the scripted claude.
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "chief/trust.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "events/message_log.hpp"
#include "log_capture.hpp"
#include "owner_key.hpp"
#include "store/store.hpp"
#include "telegram_owner_fixture.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
using test_support::eventually;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Sends requests for the Chief's routes straight into the guarded route table and compares each
// reply with what the store, the trust record and the JSON files under the home root then hold.
// Requests normally go through `call`, while `agent` and `designate` prepare who is Chief; the
// base fixture supplies the daemon, the clock and the recorded bot traffic. State carries over
// inside a test, so the order of calls counts: reading the inbox, restarting the daemon or
// withdrawing the Chief changes what later calls answer. Damaged files are written by hand to show
// that a route reports them and leaves their bytes alone.
const std::string NEW_ONLY = "le chef doit être un agent neuf : session, mémoire, tâches, sites et règles vides";

class ChiefMailRoutes : public telegram_test::TelegramOwnerFixture {
protected:
    void SetUp() override {
        TelegramOwnerFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so this check is what
        // keeps a daemon from being started on a half-built fixture.
        if (HasFatalFailure()) return;
        start({});
    }
    // The body is serialised to compact text because the route table takes raw text; a call
    // without a body sends an empty JSON object. No socket is involved.
    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        return api::guarded(*daemon, test_support::as_app(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)}));
    }
    // Returns a copy, so a test can index it with [] without changing the reply, and the temporary
    // returned by `call` can be passed in directly.
    Json body(const api::Reply& r) { return Json(r.body); }
    // Returns a value, so it cannot use ASSERT: a failed creation is recorded and the empty id
    // then makes the following steps fail too.
    std::string agent(const std::string& name) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        return made ? made->id : std::string();
    }
    // The ASSERT leaves only this helper. The calling test goes on after a failed designation,
    // with the failure already recorded.
    void designate(const std::string& id) {
        auto r = call("POST", "/chief/setup", Json{{"agent", id}});
        ASSERT_EQ(r.status, 200) << body(r).dump();
    }
    std::vector<std::string> owner_texts() const {
        std::vector<std::string> out;
        for (const auto& r : botapi->requests("sendMessage")) out.push_back(r.json.value("text", ""));
        return out;
    }
    fs::path file(std::string_view name) const { return home_.root / std::string(name); }
};

TEST_F(ChiefMailRoutes, DesignationPageAndWithdrawal) {
    // The whole page is compared, here and after the withdrawal, so a field left over from the
    // former Chief would show.
    const Json empty_page = {{"agent", nullptr}, {"app_decisions_off", false}, {"dirs", Json::array()},
                             {"hosts", Json::array()}, {"owner_missing", false}, {"supported", true},
                             {"tainted", false}, {"wide_available", false}};
    EXPECT_EQ(body(call("GET", "/chief")), empty_page);
    // Withdrawing when there is no Chief is not an error: it answers with the same null agent as a
    // real withdrawal.
    EXPECT_EQ(body(call("DELETE", "/chief")), (Json{{"agent", nullptr}}));

    struct Case {
        Json request;
        int status;
        std::string error;
    };
    const std::string bob = agent("Bob");
    // A missing agent and one of the wrong type get the same answer. An unknown id is echoed as a
    // JSON string, so the quote inside per"sonne comes back escaped.
    const Case refusals[] = {
        {Json::object(), 422, "agent requis"},
        {Json{{"agent", 3}}, 422, "agent requis"},
        {Json{{"agent", "per\"sonne"}}, 422, R"(agent "per\"sonne" inconnu)"},
    };
    for (const auto& c : refusals) {
        auto r = call("POST", "/chief/setup", c.request);
        EXPECT_EQ(r.status, c.status) << c.request.dump();
        EXPECT_EQ(body(r)["error"], c.error) << c.request.dump();
    }
    designate("alpha");
    designate("alpha"); // the current Chief again
    // Bob is newly created, so it is the existing Chief that causes this 409 and not anything Bob
    // holds.
    auto second = call("POST", "/chief/setup", Json{{"agent", bob}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(body(second)["error"], "cette machine a déjà un chef");

    // The taint and the folder are written past the routes, so the page has to read the current
    // records to show them.
    ASSERT_TRUE(chief::trust::taint(home_, "boîte du chef lue"));
    ASSERT_TRUE(store::update(home_, "alpha", [](store::AgentConfig& c) { c.chief_dirs = {"/srv/a"}; }));
    auto page = body(call("GET", "/chief"));
    EXPECT_EQ(page["agent"], "alpha");
    EXPECT_EQ(page["dirs"], Json::array({"/srv/a"}));
    EXPECT_EQ(page["tainted"], true);

    auto withdrawn = call("DELETE", "/chief");
    EXPECT_EQ(withdrawn.status, 200);
    EXPECT_EQ(body(withdrawn), (Json{{"agent", nullptr}}));
    // Withdrawal clears more than the flag: the folders would otherwise stay on an agent that is
    // no longer Chief, and the taint would outlive the session it describes.
    EXPECT_FALSE(store::get(home_, "alpha")->chief);
    EXPECT_TRUE(store::get(home_, "alpha")->chief_dirs.empty());
    EXPECT_FALSE(chief::trust::tainted(home_));
    EXPECT_EQ(body(call("GET", "/chief")), empty_page);
}

// Each row takes a new agent and makes one change to it, so the 409 can only come from that
// change. The last designation shows that an untouched agent is still accepted in the same home.
TEST_F(ChiefMailRoutes, OnlyANewAgentOutsideTeamsBecomesTheChief) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make_used;
        std::string error;
    };
    // Turns a change of configuration into a function taking an id, the shape the table needs.
    // `change` is captured by copy because the parameter is gone once `edit` returns.
    auto edit = [&](auto change) {
        return [this, change](const std::string& id) { ASSERT_TRUE(store::update(home_, id, change)); };
    };
    const Case cases[] = {
        {"memory", [&](const std::string& id) { std::ofstream(home_.agent_dir(id) / "USER.md") << "x"; }, NEW_ONLY},
        {"workspace", [&](const std::string& id) { std::ofstream(store::workspace(home_, id) / "a.txt") << "x"; }, NEW_ONLY},
        {"hosts", edit([](store::AgentConfig& c) { c.allowed_hosts = {"example.com"}; }), NEW_ONLY},
        {"browser", edit([](store::AgentConfig& c) { c.browser_enabled = true; }), NEW_ONLY},
        {"atelier", edit([](store::AgentConfig& c) { c.atelier = true; }), NEW_ONLY},
        {"lead", edit([](store::AgentConfig& c) { c.lead = true; }),
         "le chef ne peut être ni sous-chef ni membre d'une équipe"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives every row its own agent, "Used 1" to "Used 6", so no row inherits what
        // an earlier one did.
        const std::string id = agent("Used " + std::to_string(++n));
        c.make_used(id);
        auto r = call("POST", "/chief/setup", Json{{"agent", id}});
        EXPECT_EQ(r.status, 409) << c.what;
        EXPECT_EQ(body(r)["error"], c.error) << c.what;
        // The refusal must come before anything is saved; a 409 that left the flag set would still
        // have made a Chief.
        EXPECT_FALSE(store::get(home_, id)->chief) << c.what;
    }
    // Empty memory files (as every new agent has) do not count.
    designate(agent("Fresh"));
}

// Checking for a Chief and setting the flag must be one step. If both threads could pass the check
// first, both would answer 200; twenty rounds give that overlap many chances.
TEST_F(ChiefMailRoutes, TwoDesignationsAtOnceMakeOneChief) {
    const std::string a = agent("Un"), b = agent("Deux");
    for (int round = 0; round < 20; ++round) {
        // Each thread writes its own slot and both are joined before the slots are read, so no
        // lock is needed.
        int statuses[2] = {};
        std::thread first([&] { statuses[0] = call("POST", "/chief/setup", Json{{"agent", a}}).status; });
        std::thread second([&] { statuses[1] = call("POST", "/chief/setup", Json{{"agent", b}}).status; });
        first.join();
        second.join();
        // The winner is not known in advance: a smallest status of 200 with a largest of 409 means
        // exactly one of each.
        EXPECT_EQ(std::min(statuses[0], statuses[1]), 200) << round;
        EXPECT_EQ(std::max(statuses[0], statuses[1]), 409) << round;
        EXPECT_EQ(store::get(home_, a)->chief + store::get(home_, b)->chief, 1) << round;
        // Both flags are cleared so that the next round is a race again. With a Chief left in
        // place, designating that one again would succeed and the other would be refused whatever
        // the timing.
        for (const auto& id : {a, b})
            ASSERT_TRUE(store::update(home_, id, [](store::AgentConfig& c) { c.chief = false; }));
    }
}

TEST_F(ChiefMailRoutes, MailIsMaskedReadOnceAndMarksTheSession) {
    designate("alpha");
    // A sender made of blanks is stored as "?". Masking replaces the address but keeps the full
    // stop behind it.
    auto posted = call("POST", "/chief/inbox", Json{{"machine", "m2"}, {"from", "  "}, {"text", "écris à jean.dupont@exemple.fr."}});
    EXPECT_EQ(body(posted), (Json{{"ok", true}, {"woke", false}}));
    // Posting leaves the trust record alone; it is the read below that marks the session, with the
    // reason checked in the file.
    EXPECT_FALSE(chief::trust::tainted(home_));
    auto read = call("GET", "/chief/inbox");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(body(read), Json::parse(R"([{"from": "?", "machine": "m2", "text": "écris à «email masqué»."}])"));
    EXPECT_EQ(body(call("GET", "/chief/inbox")), Json::array());
    EXPECT_EQ(Json::parse(slurp(file("chief-taint.json")))["why"], "boîte du chef lue");

    // Only JSON true asks for a wake-up.
    EXPECT_EQ(body(call("POST", "/chief/inbox", Json{{"from", "veilleur"}, {"text", "x"}, {"wake", "true"}}))["woke"], false);
    // A wake value of the wrong type is treated as no request at all: the mail is accepted and no
    // sender is kept for later.
    EXPECT_TRUE(daemon->chief_wake().state.pending.empty());

    // An unfinished array stands for a damaged inbox. Posting has to fail instead of starting a
    // new list, which would erase mail that might still be recovered.
    std::ofstream(file("chief-inbox.json")) << "[";
    auto broken = call("POST", "/chief/inbox", Json{{"text", "x"}});
    EXPECT_EQ(broken.status, 500);
    EXPECT_THAT(body(broken)["error"].get<std::string>(), StartsWith(home::quoted(file("chief-inbox.json")) + " illisible : "));
    EXPECT_EQ(call("GET", "/chief/inbox").status, 500);
    EXPECT_EQ(slurp(file("chief-inbox.json")), "[");
}

TEST_F(ChiefMailRoutes, AMailAskingToWakeWakesTheIdleChiefWithinTheLimits) {
    designate("alpha");
    // Without pending senders nothing is read.
    EXPECT_EQ(body(call("POST", "/chief/wake")), (Json{{"woke", false}}));

    const Json mail = {{"machine", "local"}, {"from", "veilleur"}, {"text", "réponse"}, {"wake", true}};
    EXPECT_EQ(body(call("POST", "/chief/inbox", mail)), (Json{{"ok", true}, {"woke", true}}));
    EXPECT_TRUE(claude_got("[dudove] du courrier t'attend dans ta boîte (de veilleur) — lis-la avec chief_inbox"));
    // The history holds the time of each wake, so one wake gives a list of one number taken from
    // the fixture's clock.
    EXPECT_EQ(slurp(file("chief-wakes.json")), "[" + std::to_string(clock.now_ms()) + "]");
    EXPECT_EQ(mode_of(file("chief-wakes.json")), 0600u);
    // The second mail is accepted but the limit holds back its wake; the sender stays pending so
    // that a later wake can still name it.
    EXPECT_EQ(body(call("POST", "/chief/inbox", mail))["woke"], false);
    EXPECT_EQ(daemon->chief_wake().state.pending, std::vector<std::string>{"veilleur"});

    // After a restart the history still caps; a history nobody can read caps everything.
    daemon.reset();
    // The daemon is destroyed before the file is replaced, and the new one has no memory of the
    // first wake. Only the file can impose the cap now.
    std::ofstream(file("chief-wakes.json"), std::ios::trunc) << "x";
    start({});
    test_support::LogCapture logs;
    EXPECT_EQ(body(call("POST", "/chief/inbox", mail))["woke"], false);
    EXPECT_EQ(logs.count("plafond de réveils atteint"), 1u);
    EXPECT_EQ(logs.count("historique des réveils illisible : plafond appliqué"), 1u);
    EXPECT_EQ(body(call("POST", "/chief/wake"))["woke"], false);
    EXPECT_EQ(logs.count("plafond de réveils atteint"), 1u); // told once
    // Neither attempt may rewrite the unreadable history, since a fresh list would lift the cap.
    EXPECT_EQ(slurp(file("chief-wakes.json")), "x");

    // An emptied inbox drops the pending senders.
    ASSERT_TRUE(call("GET", "/chief/inbox").status == 200);
    EXPECT_EQ(body(call("POST", "/chief/wake"))["woke"], false);
    EXPECT_TRUE(daemon->chief_wake().state.pending.empty());
}

TEST_F(ChiefMailRoutes, NoticesAreRecordedOnceAndToldToTheOwnerOnce) {
    designate("alpha");
    std::ofstream(file("chief-notices.json")) << "{";
    auto broken = call("POST", "/chief/notices", Json{{"machine", "m2"}, {"id", "r1"}, {"type", "calcul"}, {"etat", "faite"}});
    EXPECT_EQ(broken.status, 500);
    EXPECT_THAT(body(broken)["error"].get<std::string>(),
                StartsWith(home::quoted(file("chief-notices.json")) + " illisible : "));
    EXPECT_EQ(call("GET", "/chief/notices").status, 500);
    EXPECT_EQ(slurp(file("chief-notices.json")), "{");
    fs::remove(file("chief-notices.json"));

    // The same step sent twice is new once, while a change of `etat` alone makes it new again: the
    // state is part of what identifies a notice.
    const Json step = {{"machine", "m2"}, {"id", "r1"}, {"demandeur_nom", "Bob"}, {"type", "calcul"}, {"etat", "validation"}};
    EXPECT_EQ(body(call("POST", "/chief/notices", step)), (Json{{"new", true}}));
    EXPECT_EQ(body(call("POST", "/chief/notices", step)), (Json{{"new", false}}));
    Json running = step;
    running["etat"] = "en_cours";
    EXPECT_EQ(body(call("POST", "/chief/notices", running)), (Json{{"new", true}}));
    Json wrong = step;
    wrong["type"] = "cuisine";
    auto refused = call("POST", "/chief/notices", wrong);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(body(refused)["error"], "type inconnu");

    // A marker line through the same bot: anything the notices queued went out before it.
    ASSERT_TRUE(daemon->gateway()->chief_line("repère"));
    // Waits for the notice and the marker. A message sent for the repeated or the running step
    // would stand between them and break the comparison.
    ASSERT_TRUE(botapi->wait_requests("sendMessage", 2, 20s));
    EXPECT_EQ(owner_texts(), (std::vector<std::string>{"📥 reçue : calcul pour Bob (m2) — attend ta décision", "repère"}));
    EXPECT_EQ(botapi->requests("sendMessage").front().json["chat_id"], telegram_test::OWNER);

    auto list = call("GET", "/chief/notices");
    ASSERT_EQ(list.status, 200);
    // One entry per accepted state of the same request; the repeat and the refused type added
    // nothing.
    ASSERT_EQ(list.body.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list.body[0].items()) keys.push_back(k);
    // Keys are compared in the order they arrive. `raison` and `ms` are present although the
    // posted step had neither.
    EXPECT_EQ(keys, (std::vector<std::string>{"machine", "id", "demandeur_nom", "type", "etat", "raison", "ms"}));
    EXPECT_EQ(list.body[1]["etat"], "en_cours");
}

TEST_F(ChiefMailRoutes, WideModeRoutesAreOff) {
    test_support::LogCapture logs;
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/chief/review"}, {"POST", "/chief/review"}, {"PUT", "/chief/dirs"}};
    for (const auto& [method, url] : routes) {
        // Whatever the body, even one that is not JSON.
        auto r = api::guarded(*daemon, api::Req{method, url, "{pas du json"});
        EXPECT_EQ(r.status, 409) << method << " " << url;
        EXPECT_EQ(body(r), (Json{{"error", "mode large coupé dans cette version"}})) << method << " " << url;
    }
    EXPECT_EQ(logs.count("chief: route du mode large refusée, mode coupé"), 3u);
}

} // namespace
