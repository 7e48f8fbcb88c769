// The Chief's mail courier and the reply step, driven through a scripted link: what is carried
// where, what the Chief is told, which waits are registered, followed and closed.
#include <gtest/gtest.h>

#include "chief_support.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"

namespace chief_mail_test {

using namespace app::chief::chief_watch;
using chief_test::Call;
using chief_test::reply;
using chief_test::ScriptedLink;
using chief_test::unreachable;
using common::Error;

// Fixed clock base in epoch milliseconds. Entries built by send_to and waits built by wait_for are
// stamped T0, so a clock of T0 + 10 * MIN means the item is ten minutes old.
constexpr std::int64_t T0 = 1'700'000'000'000;
constexpr std::int64_t MIN = 60'000;

// Bob's id and display name differ, so a lookup by name can be told from one by id. "Ana" and
// "ana" fold to the same key, which makes that name ambiguous.
const Json AGENTS = Json::parse(R"([
  {"id": "bob", "name": "Bob Léger", "state": "idle"},
  {"id": "a1", "name": "Ana", "state": "running"},
  {"id": "a2", "name": "ana", "state": "idle"}
])");

// The id is fixed at "e1", so a test that puts a second send in the same outbox overwrites the id
// when it needs to tell the two apart.
Json send_to(std::string to, std::string machine = "m2") {
    return Json{{"id", "e1"}, {"kind", "send"}, {"to", to}, {"machine", machine}, {"text", "Salut"}, {"at_ms", T0}};
}

// "local" plays this Mac's daemon, which owns the Chief's outbox and inbox, and "m2" plays a
// remote machine. SetUp scripts a send to bob that succeeds. A test then registers the same route
// again to replace one answer, so the override has to come after SetUp.
class Courier : public ::testing::Test {
protected:
    ScriptedLink link;
    chief_test::FakeSessions sessions;
    MailState state;
    // Lists of agents kept for the length of one tick. Tests clear it to stand for the start of a
    // new tick; without that, the list from the earlier pass would be reused.
    AgentsCache agents;
    // The machines the courier accepts. "m9" is absent on purpose, so an entry naming it is
    // refused as unknown rather than held as unreachable.
    std::vector<std::string> machines{"local", "m2"};
    // One minute after T0: entries are old enough to have an age but well short of the ten minutes
    // that trigger the waiting notice.
    std::int64_t now = T0 + MIN;

    void SetUp() override {
        link.on("local", "POST", "/chief/inbox", reply(200, {{"ok", true}}));
        link.on("local", "DELETE", "/chief/outbox/*", reply(200, {{"ok", true}}));
        link.on("*", "GET", "/agents", reply(200, AGENTS));
        // The marker: the id of the newest message before the send. It becomes after_id when the
        // answer to the POST carries no message id; here the POST gives 77, so 41 is not used.
        link.on("m2", "GET", "/agents/bob/messages?limit=1", reply(200, Json::parse(R"([{"id": 41}])")));
        link.on("m2", "POST", "/agents/bob/message", reply(202, {{"msg", 77}, {"queued", true}}));
    }
    // The scripted list does not shrink when an entry is deleted, so a second run() in the same
    // test sees the same entries again unless outbox() is called anew.
    void outbox(Json entries) { link.on("local", "GET", "/chief/outbox", reply(200, std::move(entries))); }
    std::expected<void, common::Error> run() { return mail(link, sessions, machines, state, now, agents); }
    // Bodies of the posts that were attempted, in order. A post the link answered with a failure
    // is counted too, so a size of 1 doesn't prove that the Chief received anything.
    std::vector<Json> inbox() const {
        std::vector<Json> out;
        for (const Call& c : link.calls_to("POST", "/chief/inbox")) out.push_back(*c.body);
        return out;
    }
    std::vector<std::string> deleted() const {
        std::vector<std::string> out;
        for (const Call& c : link.calls_to("DELETE", "/chief/outbox/")) out.push_back(c.path);
        return out;
    }
};

// Ids in waiting_told that are no longer in the outbox are dropped, so the record can't grow with
// entries long gone. With nothing to carry, the outbox read is the sole request and no log line is
// written.
TEST_F(Courier, AnEmptyOutboxSucceedsQuietlyAndForgetsEveryWaitingNotice) {
    outbox(Json::array());
    state.waiting_told = {"gone"};
    test_support::LogCapture logs;
    ASSERT_TRUE(run());
    EXPECT_TRUE(state.waiting_told.empty());
    EXPECT_EQ(link.lines(), std::vector<std::string>{"local GET /chief/outbox"});
    EXPECT_EQ(logs.count("courrier du chef"), 0u);
}

// A transport error is passed on with its own text, while a bad status is turned into "GET
// /chief/outbox : 503". A 200 whose body is not a list counts as an empty outbox, not as an error.
TEST_F(Courier, AnOutboxThatCannotBeReadEndsThePass) {
    link.on("local", "GET", "/chief/outbox", unreachable("dudove injoignable"));
    EXPECT_EQ(run().error().text, "dudove injoignable");
    link.on("local", "GET", "/chief/outbox", reply(503));
    EXPECT_EQ(run().error().text, "GET /chief/outbox : 503");
    link.on("local", "GET", "/chief/outbox", reply(200, {{"not", "a list"}}));
    EXPECT_TRUE(run());
}

TEST_F(Courier, ASendByDisplayNameReachesItsAgentAndRegistersAWaitSavedAtOnce) {
    Json e = send_to("  bob   LÉGER ");
    outbox(Json::array({e}));
    // "e1" is still in the outbox when the pass starts, so it is kept even though this pass
    // delivers it; "old" is not there and is pruned.
    state.waiting_told = {"e1", "old"};
    test_support::LogCapture logs;
    ASSERT_TRUE(run());
    // The order matters. The agents list turns the display name into an id, the marker is read
    // before the POST so that it can't include the new message, and the outbox entry is removed
    // last, once the message is accepted.
    EXPECT_EQ(link.lines(), (std::vector<std::string>{"local GET /chief/outbox", "m2 GET /agents",
                                                      "m2 GET /agents/bob/messages?limit=1", "m2 POST /agents/bob/message",
                                                      "local DELETE /chief/outbox/e1"}));
    EXPECT_EQ(*link.calls_to("POST", "/agents/bob/message").at(0).body,
              (Json{{"text", "Salut"}, {"from_agent", "Chef"}, {"hops", 1}}));
    EXPECT_EQ(state.waiting_told, std::vector<std::string>{"e1"});
    ASSERT_EQ(state.pending.size(), 1u);
    // The third and fourth values are after_id and msg, both 77 because the daemon named the
    // message. The wait is dated with the clock of the pass, not with the entry's at_ms, so time
    // spent in the outbox doesn't count against the agent's two hours.
    const Pending want{"m2", "bob", 77, 77, now, "e1", std::nullopt, false, false, false};
    EXPECT_EQ(state.pending[0], want);
    EXPECT_EQ(link.saves, 1);
    // link.state is the copy handed over for saving. Equality shows that the wait was already in
    // the state when it was saved.
    EXPECT_EQ(link.state, state);
    EXPECT_EQ(logs.count("[chef-courrier] réponse attendue id=\"e1\" machine=\"m2\" agent=\"bob\" after_id=77 by_msg=true"), 1u);
    EXPECT_EQ(logs.count("result=\"remis\""), 1u);
    EXPECT_TRUE(inbox().empty());
}

// Without a message id the wait rests on the marker: [3, 41] gives after_id 41, and an empty
// conversation or an unusable id gives 0, meaning from the start. If the marker request itself
// fails, the message is still sent and its entry removed, but no wait is made, since nothing would
// say where the answer begins.
TEST_F(Courier, AWaitFollowsTheMarkerWhenTheDaemonGivesNoMessageId) {
    struct Case {
        const char* name;
        chief_test::Answer marker;
        std::optional<std::uint64_t> after; // none: no wait
    };
    const std::vector<Case> cases = {
        {"last message id", reply(200, Json::parse(R"([{"id": 3}, {"id": 41}])")), 41},
        {"empty conversation", reply(200, Json::array()), 0},
        {"id not a number", reply(200, Json::parse(R"([{"id": "x"}])")), 0},
        {"marker unanswered", reply(500), std::nullopt},
        {"marker unreachable", unreachable(), std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedLink fresh;
        fresh.on("local", "POST", "/chief/inbox", reply(200));
        fresh.on("local", "DELETE", "/chief/outbox/*", reply(200));
        fresh.on("m2", "GET", "/agents", reply(200, AGENTS));
        fresh.on("m2", "GET", "/agents/bob/messages?limit=1", c.marker);
        // The answer has no "msg" field, which is what forces the courier back on the marker.
        fresh.on("m2", "POST", "/agents/bob/message", reply(200, {{"queued", true}}));
        fresh.on("local", "GET", "/chief/outbox", reply(200, Json::array({send_to("bob")})));
        MailState s;
        AgentsCache cache;
        test_support::LogCapture logs;
        ASSERT_TRUE(mail(fresh, sessions, machines, s, now, cache)) << c.name;
        EXPECT_EQ(fresh.calls_to("DELETE", "/chief/outbox/e1").size(), 1u) << c.name;
        if (!c.after) {
            EXPECT_TRUE(s.pending.empty()) << c.name;
            EXPECT_EQ(logs.count("[chef-courrier] repère du message introuvable : réponse non suivie"), 1u) << c.name;
            continue;
        }
        ASSERT_EQ(s.pending.size(), 1u) << c.name;
        EXPECT_EQ(s.pending[0].after_id, *c.after) << c.name;
        EXPECT_EQ(s.pending[0].msg, std::nullopt) << c.name;
    }
}

// An HTTP answer from the target machine, good or bad, settles the entry: one post to the Chief
// and one removal. That differs from a transport error, which leaves the entry in place.
TEST_F(Courier, EachAnswerOfTheTargetMachineBecomesTheChiefsText) {
    struct Case {
        const char* name;
        Json entry;
        std::string path;
        chief_test::Answer answer;
        std::string text; // empty: nothing posted
        bool wake;
        std::string from;
    };
    const Json read = {{"id", "e1"}, {"kind", "read"}, {"to", "BOB"}, {"machine", "m2"}};
    const Json look = {{"id", "e1"}, {"kind", "look"}, {"to", "disk"}, {"machine", "m2"}};
    Json quiet_send = send_to("bob");
    // from_mail marks an entry written during a wake-up. Its refusal is posted without "wake", so
    // the Chief's own mail doesn't wake the Chief again.
    quiet_send["from_mail"] = true;
    const Json messages = Json::parse(R"([
      {"id": 1, "role": "agent", "text": "un"}, {"id": 2, "role": "user", "text": "question"},
      {"id": 3, "role": "agent", "text": "note", "notice": true}, {"id": 4, "role": "agent", "text": "deux"}])");
    // A read keeps the agent's own lines and drops user lines and notices, joined by a blank line:
    // of ids 1 to 4, 1 and 4 remain, giving "un\n\ndeux". "from" carries the resolved id "bob"
    // although the entry asked for "BOB". Of the kinds tried here, a refused send wakes the Chief,
    // while reads and looks don't.
    const std::vector<Case> cases = {
        {"send refused", send_to("bob"), "/agents/bob/message", reply(409), "message e1 non remis à bob (code 409)", true, "bob"},
        {"send refused during a wake", quiet_send, "/agents/bob/message", reply(429),
         "message e1 non remis à bob (code 429)", false, "bob"},
        {"read", read, "/agents/bob/messages?limit=10", reply(200, messages), "un\n\ndeux", false, "bob"},
        {"read of notices only", read, "/agents/bob/messages?limit=10",
         reply(200, Json::parse(R"([{"id": 3, "role": "agent", "text": "n", "notice": true}, {"id": 4, "role": "user", "text": "q"}])")),
         "aucun message de bob parmi les 10 derniers", false, "bob"},
        {"read refused", read, "/agents/bob/messages?limit=10", reply(403), "messages de bob non lus (code 403)", false, "bob"},
        {"look", look, "/chief/look/disk", reply(200, {{"text", "/ 40 %"}}), "/ 40 %", false, "disk"},
        {"look without text", look, "/chief/look/disk", reply(200, {{"x", 1}}), "?", false, "disk"},
        {"look refused", look, "/chief/look/disk", reply(500), "regard disk non fait (code 500)", false, "disk"},
    };
    // Link, cache and state are rebuilt for each case, otherwise calls and waits from the previous
    // row would be counted in this one.
    for (const auto& c : cases) {
        link = ScriptedLink{};
        SetUp();
        agents.clear();
        state = {};
        const std::string method = c.entry["kind"] == "send" ? "POST" : "GET";
        link.on("m2", method, c.path, c.answer);
        outbox(Json::array({c.entry}));
        test_support::LogCapture logs;
        ASSERT_TRUE(run()) << c.name;
        EXPECT_EQ(link.calls_to(method, c.path).size(), 1u) << c.name;
        ASSERT_EQ(inbox().size(), 1u) << c.name;
        Json want{{"machine", "m2"}, {"from", c.from}, {"text", c.text}};
        if (c.wake) want["wake"] = true;
        EXPECT_EQ(inbox()[0], want) << c.name;
        // A refused send must leave no wait, because no answer can follow a message that was not
        // accepted.
        EXPECT_TRUE(state.pending.empty()) << c.name;
        EXPECT_EQ(deleted(), std::vector<std::string>{"/chief/outbox/e1"}) << c.name;
        // "(code" appears in the refusal texts alone, so it tells whether the row should also log
        // a refusal by the machine.
        const bool refused = c.text.find("(code") != std::string::npos;
        EXPECT_EQ(logs.count("result=\"refusé par la machine\""), refused ? 1u : 0u) << c.name;
    }
}

// These entries can't succeed on a retry, so the courier answers in the name of "veilleur" and
// removes them. Errors about agents list the ids with their names, so that the Chief can correct
// the address. The sends wake the Chief; the other kinds don't.
TEST_F(Courier, EntriesThatCannotBeCarriedAreRefusedToTheChiefAndRemoved) {
    struct Case {
        const char* name;
        Json entry;
        std::string text;
        bool wake;
    };
    Json unknown_machine = send_to("bob", "m9");
    Json spaced_look = {{"id", "e1"}, {"kind", "look"}, {"to", "disk usage"}, {"machine", "m2"}};
    Json odd_kind = {{"id", "e1"}, {"kind", "ping"}, {"to", "bob"}};
    Json unknown_agent = {{"id", "e1"}, {"kind", "read"}, {"to", "zoé"}, {"machine", "m2"}};
    Json shared_name = send_to("ANA");
    const std::vector<Case> cases = {
        {"unknown machine", unknown_machine, "courrier e1 (send) non remis : machine « m9 » inconnue ; machines : local, m2", true},
        {"look with a space", spaced_look, "courrier e1 (look) non remis : regard « disk usage » inconnu", false},
        {"unknown kind", odd_kind, "courrier e1 (ping) non remis : genre « ping » inconnu", false},
        {"unknown agent", unknown_agent,
         "courrier e1 (read) non remis : agent « zoé » inconnu ; agents de la machine : bob (Bob Léger), a1 (Ana), a2 (ana)", false},
        {"name of two agents", shared_name,
         "courrier e1 (send) non remis : nom « ANA » porté par plusieurs agents ; donne l'identifiant : bob (Bob Léger), a1 (Ana), "
         "a2 (ana)",
         true},
    };
    for (const auto& c : cases) {
        link = ScriptedLink{};
        SetUp();
        agents.clear();
        outbox(Json::array({c.entry}));
        ASSERT_TRUE(run()) << c.name;
        ASSERT_EQ(inbox().size(), 1u) << c.name;
        // An entry without a machine belongs to "local", as the ping row shows, and the notice is
        // filed under that machine.
        const std::string machine = c.entry.value("machine", "local");
        Json want{{"machine", machine}, {"from", "veilleur"}, {"text", c.text}};
        if (c.wake) want["wake"] = true;
        EXPECT_EQ(inbox()[0], want) << c.name;
        EXPECT_EQ(deleted(), std::vector<std::string>{"/chief/outbox/e1"}) << c.name;
        // A refusal is decided before the target is contacted: neither a message nor a look goes
        // out.
        EXPECT_TRUE(link.calls_to("POST", "/agents/").empty()) << c.name;
        EXPECT_TRUE(link.calls_to("GET", "/chief/look/").empty()) << c.name;
    }
}

// An entry missing a required field, or whose id can't be placed in a URL path, is logged and
// skipped. It stays in the outbox, since removing "../e" would mean putting that id in a DELETE
// path.
TEST_F(Courier, IllegibleEntriesStayAndTheNextOnesAreCarried) {
    outbox(Json::array({
        Json{{"id", "e0"}, {"kind", "send"}, {"machine", "m2"}},            // no "to"
        Json{{"id", "../e"}, {"kind", "send"}, {"to", "bob"}, {"machine", "m2"}}, // id unfit for a path
        Json{{"id", "e3"}, {"kind", "read"}, {"to", "bob"}, {"machine", ""}},     // empty machine: this Mac
    }));
    link.on("local", "GET", "/agents/bob/messages?limit=10", reply(200, Json::array()));
    test_support::LogCapture logs;
    ASSERT_TRUE(run());
    EXPECT_EQ(logs.count("courrier illisible ignoré"), 1u);
    EXPECT_EQ(logs.count("courrier à l'identifiant illisible ignoré machine=\"m2\" agent=\"bob\""), 1u);
    EXPECT_EQ(deleted(), std::vector<std::string>{"/chief/outbox/e3"});
    // calls_to matches by prefix, so "/agents" also counts "/agents/bob/messages".
    EXPECT_EQ(link.calls_to("GET", "/agents").size(), 2u); // local's list, then the read
    EXPECT_EQ(inbox().at(0)["machine"], "local");
    // The count covers the whole outbox, the two illegible entries included.
    EXPECT_EQ(logs.count("courrier du chef à distribuer n=3"), 1u);
}

// At 9 minutes nothing is said, at 10 the Chief is told, and at 25 waiting_told stops a repeat.
// The undated entry is held too, but having no age it brings no notice.
TEST_F(Courier, AMachineThatCannotBeReachedHoldsTheEntryAndIsToldOnceAfterTenMinutes) {
    link.on("m2", "GET", "/agents", unreachable("machine m2 injoignable"));
    Json e = send_to("bob");
    Json undated = {{"id", "e2"}, {"kind", "read"}, {"to", "bob"}, {"machine", "m2"}};
    outbox(Json::array({e, undated}));
    test_support::LogCapture logs;
    for (std::int64_t minutes : {9, 10, 25}) {
        // A new tick: without clearing, the failed answer kept in the cache would stop m2 from
        // being asked again.
        agents.clear();
        now = T0 + minutes * MIN;
        ASSERT_TRUE(run()) << minutes;
    }
    EXPECT_TRUE(deleted().empty());
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_EQ(inbox()[0], (Json{{"machine", "m2"},
                                {"from", "veilleur"},
                                {"text", "machine m2 injoignable depuis 10 min, message e1 en attente"},
                                {"wake", true}}));
    EXPECT_EQ(state.waiting_told, std::vector<std::string>{"e1"});
    // The notice is saved when it is given, so the record of having told the Chief can outlast
    // this run.
    EXPECT_EQ(link.saves, 1);
    // Three ticks times two held entries.
    EXPECT_EQ(logs.count("result=\"en attente\""), 6u);
    EXPECT_EQ(link.calls_to("GET", "/agents").size(), 3u); // a machine that did not answer is asked once a tick
    EXPECT_EQ(logs.count("[chef-courrier] courrier en attente : dit au chef"), 1u);
}

// "e1" enters waiting_told only after the post succeeds. The failed attempt at 10 minutes is
// therefore made again at 12, and the text then gives the age at that moment, 12 min.
TEST_F(Courier, TheWaitingNoticeNeedsAnAgeAndIsRetriedWhenItCannotBePosted) {
    link.on("local", "POST", "/chief/inbox", reply(500));
    Json look = {{"id", "e1"}, {"kind", "look"}, {"to", "disk"}, {"at_ms", T0}, {"from_mail", true}};
    test_support::LogCapture logs;
    tell_waiting(link, state, look, "m2", T0 + 10 * MIN);
    EXPECT_EQ(logs.count("[chef-courrier] courrier en attente : non dit au chef"), 1u);
    EXPECT_TRUE(state.waiting_told.empty());
    link.on("local", "POST", "/chief/inbox", reply(200));
    // An absent, zero or non-numeric at_ms, or an id that isn't a string, gives no notice. The
    // clock is an hour past T0, so a short age can't be what silences them.
    for (const Json& bad : {Json{{"id", "e2"}}, Json{{"id", "e2"}, {"at_ms", 0}}, Json{{"id", 3}, {"at_ms", T0}},
                            Json{{"id", "e2"}, {"at_ms", "x"}}})
        tell_waiting(link, state, bad, "m2", T0 + 60 * MIN);
    // The one post counted is the earlier attempt that was answered 500.
    EXPECT_EQ(inbox().size(), 1u);
    tell_waiting(link, state, look, "m2", T0 + 12 * MIN);
    ASSERT_EQ(inbox().size(), 2u);
    EXPECT_FALSE(inbox()[1].contains("wake")); // a wake-up's own mail wakes nobody, whatever its kind
    EXPECT_EQ(inbox()[1]["text"], "machine m2 injoignable depuis 12 min, message e1 en attente");
    EXPECT_EQ(state.waiting_told, std::vector<std::string>{"e1"});
}

// No answer from the remote machine is not a refusal: the entry stays, no wait is registered and
// the Chief isn't told yet. The pass itself still succeeds, because the fault lies with one
// machine and not with this Mac's daemon.
TEST_F(Courier, ATransportErrorWhileCarryingLeavesTheEntryForALaterTick) {
    link.on("m2", "POST", "/agents/bob/message", unreachable("délai dépassé"));
    outbox(Json::array({send_to("bob")}));
    test_support::LogCapture logs;
    ASSERT_TRUE(run());
    EXPECT_TRUE(deleted().empty());
    EXPECT_TRUE(state.pending.empty());
    EXPECT_EQ(logs.count("result=\"en attente\" error=\"délai dépassé\""), 1u);
}

// Without the local daemon the courier can neither tell the Chief nor clear the outbox, so such a
// failure is returned as the pass's error. A refusal that couldn't be posted keeps its entry, so
// it can be given later.
TEST_F(Courier, FailuresOfThisMacsDaemonEndThePassAndLeaveTheEntry) {
    outbox(Json::array({send_to("bob", "m9"), send_to("bob")}));
    link.on("local", "POST", "/chief/inbox", reply(500));
    EXPECT_EQ(run().error().text, "POST /chief/inbox : 500");
    EXPECT_TRUE(deleted().empty());
    EXPECT_TRUE(link.calls_to("POST", "/agents/").empty()); // the next entry waits for the next tick

    link.on("local", "POST", "/chief/inbox", reply(200));
    link.on("local", "DELETE", "/chief/outbox/*", reply(500));
    EXPECT_EQ(run().error().text, "DELETE outbox : 500");
    link.on("local", "DELETE", "/chief/outbox/*", unreachable("dudove injoignable"));
    EXPECT_EQ(run().error().text, "dudove injoignable");
}

// The wait is saved before the removal is tried, so a failed DELETE doesn't lose track of a
// message the agent already has.
TEST_F(Courier, ARemovalThatFailsKeepsTheSavedWait) {
    outbox(Json::array({send_to("bob")}));
    link.on("local", "DELETE", "/chief/outbox/*", reply(500));
    EXPECT_EQ(run().error().text, "DELETE outbox : 500");
    EXPECT_EQ(link.state.pending.size(), 1u);
}

// The session_read entry comes first, with an unknown machine and an empty "to" that would get an
// ordinary entry refused. The send behind it must still be delivered and removed.
TEST_F(Courier, ActionsAreHandedOnAndTheCourierGoesOnWithTheNextEntry) {
    Json send = send_to("bob");
    send["id"] = "e2";
    outbox(Json::array({Json{{"id", "e1"}, {"kind", "session_read"}, {"to", ""}, {"machine", "m9"}}, send}));
    ASSERT_TRUE(run());
    // Neither refused for its unknown machine nor answered by the courier: the actions own it.
    for (const Json& posted : inbox()) EXPECT_EQ(posted["text"].get<std::string>().find("e1"), std::string::npos);
    EXPECT_EQ(link.calls_to("POST", "/agents/bob/message").size(), 1u);
    EXPECT_EQ(link.calls_to("DELETE", "/chief/outbox/e2").size(), 1u);
}

// Both sends need m2's list to resolve their agent, and the second takes it from the cache. The
// reply step is given the same cache, so it adds no request either.
TEST_F(Courier, EachMachinesAgentsAreFetchedOnceATick) {
    Json second = send_to("a2");
    second["id"] = "e2";
    link.on("m2", "GET", "/agents/a2/messages?limit=1", reply(200, Json::array()));
    link.on("m2", "POST", "/agents/a2/message", reply(202, {{"msg", 78}}));
    outbox(Json::array({send_to("bob"), second}));
    ASSERT_TRUE(run());
    // Prefix matching counts conversation requests under "/agents" as well; subtracting those
    // under "/agents/" leaves the requests for the list itself.
    EXPECT_EQ(link.calls_to("GET", "/agents").size() - link.calls_to("GET", "/agents/").size(), 1u);
    EXPECT_EQ(state.pending.size(), 2u);
    // One save for each wait registered, rather than a single save at the end of the pass.
    EXPECT_EQ(link.saves, 2);
    replies(link, state, now, agents); // same clock: no wait is looked at in the tick that made it
    EXPECT_EQ(state.pending.size(), 2u);
    EXPECT_EQ(link.calls_to("GET", "/agents").size() - link.calls_to("GET", "/agents/").size(), 1u);
}

// The lookup tries the exact id, then the id without regard to ASCII case, then the folded display
// name. Thus "bob" gives the agent with that id and not Bobby, whose display name is "bob".
TEST(ResolveAgent, IdsWinOverNamesAndOnlyPathSafeIdsAreGiven) {
    const Json listed = Json::parse(R"([
      {"id": "bob", "name": "Robert"}, {"id": "Bobby", "name": "bob"}, {"id": "ana", "name": "Zoé  Martin"},
      {"id": "../x", "name": "Piège"}, {"id": "lea"}, {"name": "sans id"}, {"id": 5, "name": "nombre"},
      {"id": "u1", "name": "Ulysse"}, {"id": "u2", "name": "ulysse"}
    ])");
    // The list shown in errors leaves out agents with no id or with an id that isn't a string. It
    // keeps "../x", although that id is not given out, and shows "lea" alone because she has no
    // name.
    const std::string all = "bob (Robert), Bobby (bob), ana (Zoé  Martin), ../x (Piège), lea, u1 (Ulysse), u2 (ulysse)";
    struct Case {
        std::string asked;
        std::expected<std::string, common::Error> want;
    };
    // "nombre" is not found because its agent has the number 5 as id and is ignored. An empty
    // request matches nobody, not even "lea", who has no name.
    const std::vector<Case> cases = {
        {"bob", "bob"},
        {"  BOB ", "bob"}, // first id equal without regard to ASCII case, before the display names
        {"bobby", "Bobby"},
        {"zoé martin", "ana"},
        {"ZOÉ\u00a0\tMARTIN", "ana"},
        {"LEA", "lea"},
        {"../x", std::unexpected(Error::invalid("identifiant d'agent invalide : ../x"))},
        {"piège", std::unexpected(Error::conflict("nom « piège » porté par plusieurs agents ; donne l'identifiant : " + all))},
        {"ulysse", std::unexpected(Error::conflict("nom « ulysse » porté par plusieurs agents ; donne l'identifiant : " + all))},
        {"nombre", std::unexpected(Error::not_found("agent « nombre » inconnu ; agents de la machine : " + all))},
        {"", std::unexpected(Error::not_found("agent «  » inconnu ; agents de la machine : " + all))},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_agent(listed, c.asked), c.want) << c.asked;
    // A body that isn't a list is treated as a machine without agents, hence "aucun".
    EXPECT_EQ(resolve_agent(Json::object(), "bob").error(), Error::not_found("agent « bob » inconnu ; agents de la machine : aucun"));
}

// The key splits on Unicode spaces, including U+00A0 and U+2003, drops the outer ones and joins
// the words with one plain space. Case folding covers accented letters. Text made of spaces gives
// an empty key.
TEST(NameKey, WordsOnUnicodeSpacesLowered) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Bob   Léger ", "bob léger"},
        {"ÉTÉ\u2003\nÀ\u00a0PARIS", "été à paris"},
        {"İstanbul", "i\u0307stanbul"}, // full case mapping, no Turkish rule
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(name_key(in), want) << in;
}

// The name is cut at its last dot. The stem must be a known report word, whatever its case, and
// the extension one of the text kinds or missing altogether. "note.tar.md" fails because its stem
// is "note.tar", "résumé.md.bak" because of its extension, and "readme." because a dot with
// nothing after it is not the same as no extension.
TEST(ReportName, StemsAndExtensions) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"notes.md", true},        {"RAPPORT.TXT", true},    {"Résumé.markdown", true}, {"compte-rendu.md", true},
        {"compte_rendu", true},    {"bilan", true},          {"LISEZMOI.md", true},     {"resume.txt", true},
        {"rapport.pdf", false},    {"note.tar.md", false},   {".md", false},            {"sortie.md", false},
        {"readme.", false},        {"résumé.md.bak", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_report_name(name), want) << name;
}

// ---- the reply step ----

Pending wait_for(std::optional<std::uint64_t> msg, std::uint64_t after = 40) {
    // The struct takes after_id before msg, the reverse of this helper's parameters; both are
    // numbers, so swapping them would still compile.
    return Pending{"m2", "bob", after, msg, T0, "e1", std::nullopt, false, false, false};
}

Json conversation(std::string_view text) { return Json::parse(text); }

TEST(ReplyOf, TheAnswerIsTheAgentsTurnAfterTheChiefsMessage) {
    const Json talk = conversation(R"([
      {"id": 39, "role": "user", "text": "ancien", "origin": {"kind": "agent", "name": "Chef", "msg": 77}},
      {"id": 41, "role": "user", "text": "du propriétaire"},
      {"id": 42, "role": "agent", "text": "avant"},
      {"id": 43, "role": "user", "text": "Salut", "origin": {"kind": "agent", "name": "Chef", "msg": 77}},
      {"id": 44, "role": "agent", "text": "bonjour", "origin": {"kind": "agent", "name": "Chef", "msg": 77}},
      {"id": 45, "role": "agent", "text": "outil", "notice": true, "origin": {"kind": "agent", "name": "Chef", "msg": 77}},
      {"id": 46, "role": "agent", "text": "sans origine"},
      {"id": "x", "role": "user", "text": "ignoré"},
      {"id": 47, "role": "agent", "text": "chef", "origin": {"kind": "agent", "name": "Chef", "msg": 77}},
      {"id": 48, "role": "user", "text": "suivant", "origin": {"kind": "agent", "name": "Chef", "msg": 78}},
      {"id": 49, "role": "agent", "text": "pour 78", "origin": {"kind": "agent", "name": "Chef", "msg": 78}}
    ])");
    EXPECT_EQ(reply_of(wait_for(77), talk, true), "bonjour\n\nchef");
    EXPECT_EQ(reply_of(wait_for(78), talk, true), "pour 78");
    EXPECT_EQ(reply_of(wait_for(77), talk, false), std::nullopt); // the turn still runs
    EXPECT_EQ(reply_of(wait_for(79), talk, true), std::nullopt);  // not delivered yet
    // after_id is exclusive: with 43 the anchor itself is out of reach, so there is no answer.
    EXPECT_EQ(reply_of(wait_for(77, 43), talk, true), std::nullopt);
    // Without the message id the anchor is the first message from the Chief, and every line of the
    // agent in its window counts.
    EXPECT_EQ(reply_of(wait_for(std::nullopt, 42), talk, true), "bonjour\n\nsans origine\n\nchef");
    EXPECT_EQ(reply_of(wait_for(std::nullopt, 48), talk, true), std::nullopt);
    // Empty text and no value mean different things: here the message was received and the turn
    // ended with nothing written, while no value means there is nothing to conclude yet.
    EXPECT_EQ(reply_of(wait_for(77), conversation(R"([{"id": 43, "role": "user", "origin": {"kind": "agent", "msg": 77}}])"), true),
              "");
    EXPECT_EQ(reply_of(wait_for(77), Json::object(), true), std::nullopt);
}

// Starts from one wait on bob for message 77, sent at T0. The fixture skips the courier and drives
// the reply step directly, one tick() for each look.
class Replies : public ::testing::Test {
protected:
    ScriptedLink link;
    MailState state;
    AgentsCache agents;
    std::string agent_state = "idle";

    void SetUp() override {
        link.on("local", "POST", "/chief/inbox", reply(200, {{"ok", true}}));
        // The state is read through this at the time of the call, so a test can change agent_state
        // between two ticks without registering the route again.
        link.on("m2", "GET", "/agents", [this](const Call&) -> std::expected<Reply, common::Error> {
            return Reply{200, Json::array({Json{{"id", "bob"}, {"name", "Bob"}, {"state", agent_state}}})};
        });
        state.pending = {wait_for(77)};
    }
    void talk(chief_test::Answer answer) { link.on("m2", "GET", "/agents/bob/messages?limit=200", std::move(answer)); }
    // Builds the shortest conversation that closes a wait: the Chief's message 77 as anchor and
    // one line from the agent. With notice set, the turn has ended but holds no written answer.
    void answered(std::string text, bool notice = false) {
        Json m{{"id", 44}, {"role", "agent"}, {"text", text}, {"origin", {{"kind", "agent"}, {"name", "Chef"}, {"msg", 77}}}};
        if (notice) m["notice"] = true;
        talk(reply(200, Json::array({Json{{"id", 43}, {"role", "user"}, {"origin", {{"kind", "agent"}, {"msg", 77}}}}, m})));
    }
    // Clearing the cache makes each call a separate tick; otherwise a change of agent_state would
    // go unseen.
    void tick(std::int64_t at) {
        agents.clear();
        replies(link, state, at, agents);
    }
    std::vector<Json> inbox() const {
        std::vector<Json> out;
        for (const Call& c : link.calls_to("POST", "/chief/inbox")) out.push_back(*c.body);
        return out;
    }
};

// A wait is looked at once the clock is strictly past its sending time. At T0 or earlier it costs
// no request and stays unchanged, which also covers a clock set back.
TEST_F(Replies, AWaitOfThisTickOrOfTheFutureIsLeftAlone) {
    tick(T0);
    tick(T0 - MIN);
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(state.pending, std::vector<Pending>{wait_for(77)});
}

// While the agent is running, its text is held back, since the turn may still grow. "paused"
// counts as quiet here, just as "idle" does in the other tests.
TEST_F(Replies, AnAnswerOnceTheAgentIsQuietGoesToTheChiefFromTheAgent) {
    answered("c'est fait");
    agent_state = "running";
    tick(T0 + MIN);
    EXPECT_TRUE(inbox().empty());
    EXPECT_EQ(state.pending.size(), 1u);
    agent_state = "paused";
    test_support::LogCapture logs;
    tick(T0 + 3 * MIN);
    EXPECT_EQ(inbox(), std::vector<Json>{(Json{{"machine", "m2"},
                                               {"from", "bob"},
                                               {"text", "réponse de bob à ton message : c'est fait"},
                                               {"wake", true}})});
    EXPECT_TRUE(state.pending.empty());
    // chars counts the agent's text alone, "c'est fait" being 10 characters, without the sentence
    // put before it.
    EXPECT_EQ(logs.count("[chef-courrier] réponse trouvée outbox=\"e1\" machine=\"m2\" agent=\"bob\" chars=10"), 1u);
    EXPECT_EQ(logs.count("[chef-courrier] porté au chef, attente close outbox=\"e1\" machine=\"m2\" agent=\"bob\" age_min=3"), 1u);
}

TEST_F(Replies, ALongAnswerIsCutToFourThousandCharactersAndAWakeUpsMailWakesNobody) {
    answered(std::string(5000, 'e') + " \n");
    state.pending[0].no_wake = true;
    tick(T0 + MIN);
    ASSERT_EQ(inbox().size(), 1u);
    const std::string text = inbox()[0]["text"];
    // The limit covers the whole post, in characters and not bytes: 31 for the opening words, 3968
    // times "e" and the final ellipsis make 4000.
    EXPECT_EQ(common::text::scalar_count(text), 4000u);
    EXPECT_TRUE(text.starts_with("réponse de bob à ton message : eee"));
    EXPECT_TRUE(text.ends_with("e…"));
    EXPECT_FALSE(inbox()[0].contains("wake"));
}

// The first look at a finished turn without text just sets quiet_seen; the second, finding the
// same, tells the Chief and closes the wait. The flag lives in the pending wait, so it carries
// over between ticks.
TEST_F(Replies, ATurnEndedWithoutWritingIsConcludedAtTheSecondLook) {
    answered("travail", true);
    test_support::LogCapture logs;
    tick(T0 + MIN);
    EXPECT_TRUE(inbox().empty());
    ASSERT_EQ(state.pending.size(), 1u);
    EXPECT_TRUE(state.pending[0].quiet_seen);
    EXPECT_EQ(logs.count("[chef-courrier] tour fini sans réponse écrite : revu au tour suivant"), 1u);
    tick(T0 + 2 * MIN);
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_EQ(inbox()[0]["text"], "bob a fini son tour sans réponse écrite à ton message");
    EXPECT_EQ(inbox()[0]["from"], "bob");
    EXPECT_TRUE(state.pending.empty());
}

// A 404 ends the wait at once, because the agent is gone. A daemon error, a message not yet
// delivered or an unusable body leaves it open until two hours, with the limit included: 119
// minutes keeps it, 120 closes it.
TEST_F(Replies, ConversationAnswersOtherThanTwoHundred) {
    struct Case {
        const char* name;
        chief_test::Answer answer;
        std::int64_t age;
        std::optional<std::string> text; // none: the wait stays, nothing posted
        std::string from;
    };
    // An agent's line but no message from the Chief, so there is no anchor and the message counts
    // as not delivered.
    const Json no_anchor = Json::array({Json{{"id", 50}, {"role", "agent"}, {"text", "autre"}}});
    const std::vector<Case> cases = {
        {"agent gone", reply(404), MIN, "bob introuvable sur la machine m2 : plus de réponse à attendre", "bob"},
        {"daemon error", reply(500), 119 * MIN, std::nullopt, ""},
        {"daemon error at 2 h", reply(500), 120 * MIN, "bob n'a pas répondu en 2 h", "bob"},
        {"not delivered yet", reply(200, no_anchor), 119 * MIN, std::nullopt, ""},
        {"not delivered at 2 h", reply(200, no_anchor), 120 * MIN, "bob n'a pas répondu en 2 h", "bob"},
        {"not a list at 2 h", reply(200, {{"x", 1}}), 121 * MIN, "bob n'a pas répondu en 2 h", "bob"},
    };
    for (const auto& c : cases) {
        link = ScriptedLink{};
        // Also puts back the single wait, which an earlier row may have closed.
        SetUp();
        talk(c.answer);
        tick(T0 + c.age);
        if (!c.text) {
            EXPECT_TRUE(inbox().empty()) << c.name;
            EXPECT_EQ(state.pending.size(), 1u) << c.name;
            continue;
        }
        ASSERT_EQ(inbox().size(), 1u) << c.name;
        EXPECT_EQ(inbox()[0], (Json{{"machine", "m2"}, {"from", c.from}, {"text", *c.text}, {"wake", true}})) << c.name;
        EXPECT_TRUE(state.pending.empty()) << c.name;
    }
}

// The outage is timed from the first failed look, not from the sending: it starts at minute 30, is
// nine minutes old at 39, and is told at 40. down_told then prevents a second notice at 50.
TEST_F(Replies, AnUnreachableMachineIsToldOnceAndTheWaitEndsAtTwoHours) {
    talk(unreachable("machine m2 injoignable"));
    const std::string told = "machine m2 injoignable depuis 10 min, réponse de bob en attente";
    tick(T0 + 30 * MIN);
    ASSERT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(state.pending[0].down_since, T0 + 30 * MIN);
    tick(T0 + 39 * MIN);
    EXPECT_TRUE(inbox().empty());
    tick(T0 + 40 * MIN);
    tick(T0 + 50 * MIN);
    EXPECT_EQ(inbox(), std::vector<Json>{(Json{{"machine", "m2"}, {"from", "veilleur"}, {"text", told}, {"wake", true}})});
    EXPECT_TRUE(state.pending[0].down_told);

    // Back for one tick: the outage is over, but a second one is not told again.
    talk(reply(200, Json::array()));
    // A successful look clears down_since but keeps down_told. The second outage, from 80 to 95,
    // therefore passes ten minutes in silence.
    tick(T0 + 60 * MIN);
    EXPECT_EQ(state.pending[0].down_since, std::nullopt);
    EXPECT_TRUE(state.pending[0].down_told);
    talk(unreachable("machine m2 injoignable"));
    tick(T0 + 80 * MIN);
    tick(T0 + 95 * MIN);
    EXPECT_EQ(inbox().size(), 1u);
    // The two hours run from the sending, whatever outages came between. The closing text comes
    // from "veilleur" because the machine, not the agent, failed to answer.
    tick(T0 + 120 * MIN);
    ASSERT_EQ(inbox().size(), 2u);
    EXPECT_EQ(inbox()[1], (Json{{"machine", "m2"},
                                {"from", "veilleur"},
                                {"text", "bob n'a pas répondu en 2 h (machine injoignable)"},
                                {"wake", true}}));
    EXPECT_TRUE(state.pending.empty());
}

// An outage first seen at minute 115 would reach ten minutes at 125, after the two-hour limit. The
// look at 126 therefore gives the conclusion alone, not a waiting notice followed by a conclusion.
TEST_F(Replies, AnOutageFromOneHourFiftyFiveIsNeverToldOnlyConcluded) {
    talk(unreachable());
    tick(T0 + 115 * MIN);
    tick(T0 + 119 * MIN);
    EXPECT_TRUE(inbox().empty());
    tick(T0 + 126 * MIN); // ten minutes down, but past the two hours
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_EQ(inbox()[0]["text"], "bob n'a pas répondu en 2 h (machine injoignable)");
}

// The wait is dropped only once its post is accepted. Nothing of the conclusion needs to be kept:
// the next tick reads the conversation again and finds the same answer.
TEST_F(Replies, AConclusionThatCannotBePostedIsReachedAgainNextTick) {
    answered("fini");
    link.on("local", "POST", "/chief/inbox", reply(503));
    test_support::LogCapture logs;
    tick(T0 + MIN);
    EXPECT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(logs.count("[chef-courrier] non porté au chef : réessayé au tour suivant outbox=\"e1\" error=\"POST /chief/inbox : 503\""),
              1u);
    link.on("local", "POST", "/chief/inbox", reply(200));
    tick(T0 + 2 * MIN);
    EXPECT_TRUE(state.pending.empty());
    // The last post is taken because inbox() also holds the attempt that was answered 503.
    EXPECT_EQ(inbox().back()["text"], "réponse de bob à ton message : fini");
}

// An agent id that could alter the request path is treated like an agent that is gone. The text
// matches the 404 case, but the sender is "veilleur", so the unfit id isn't used as a sender
// either.
TEST_F(Replies, ADestUnfitForAPathIsNeverSentAndTheWaitIsClosed) {
    state.pending[0].dest = "../bob";
    tick(T0 + MIN);
    for (const Call& c : link.calls) EXPECT_EQ(c.path.find(".."), std::string::npos) << c.line();
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_EQ(inbox()[0]["text"], "../bob introuvable sur la machine m2 : plus de réponse à attendre");
    EXPECT_EQ(inbox()[0]["from"], "veilleur");
    EXPECT_TRUE(state.pending.empty());
}

TEST_F(Replies, TwoWaitsOnOneAgentEachFindTheirOwnAnswerWithOneAgentsList) {
    Pending second = wait_for(78, 40);
    second.outbox = "e2";
    state.pending.push_back(second);
    // Its clock is ahead of the tick, so it must come through untouched.
    Pending elsewhere = wait_for(5, 0);
    elsewhere.outbox = "e3";
    elsewhere.sent_ms = T0 + 10 * MIN; // later than this tick's clock
    state.pending.push_back(elsewhere);
    talk(reply(200, conversation(R"([
      {"id": 43, "role": "user", "origin": {"kind": "agent", "msg": 77}},
      {"id": 44, "role": "user", "origin": {"kind": "agent", "msg": 78}},
      {"id": 45, "role": "agent", "text": "à 77", "origin": {"kind": "agent", "msg": 77}},
      {"id": 46, "role": "agent", "text": "à 78", "origin": {"kind": "agent", "msg": 78}}
    ])")));
    tick(T0 + MIN);
    // 77's window stops at the next message received: nothing written in it, first look.
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_EQ(inbox()[0]["text"], "réponse de bob à ton message : à 78");
    ASSERT_EQ(state.pending.size(), 2u);
    EXPECT_EQ(state.pending[0].outbox, "e1");
    EXPECT_TRUE(state.pending[0].quiet_seen);
    EXPECT_EQ(state.pending[1].outbox, "e3");
    // The waits on one machine share the agents list within a tick.
    EXPECT_EQ(link.calls_to("GET", "/agents").size() - link.calls_to("GET", "/agents/").size(), 1u);
}

} // namespace chief_mail_test
