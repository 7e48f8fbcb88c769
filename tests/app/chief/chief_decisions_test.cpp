// Owner decisions, escalations, decision cards, retries, relaunches on host additions, the
// delayed wake and the request notices, each driven through a scripted link.
#include <gtest/gtest.h>

#include "chief_support.hpp"
#include "chief/chief_watch.hpp"
#include "log_capture.hpp"
#include "relay/proxy.hpp"

namespace chief_decisions_test {

using namespace app::link;
using namespace app::chief;
using chief_test::Call;
using chief_test::reply;
using chief_test::ScriptedLink;
using chief_test::unreachable;
using chief_watch::Json;
namespace proxy = app::relay::proxy;

// The expected lines carry the level and the target, so a message that moves from warning to info,
// or to another logger, stops matching even if its wording is unchanged.
constexpr const char* WARN = "warning kestrune::agents: ";
constexpr const char* INFO = "info kestrune::agents: ";

std::string warn(std::string_view line) { return WARN + std::string(line); }
std::string info(std::string_view line) { return INFO + std::string(line); }

// The three strings share one type, so a swapped machine, id or card compiles without complaint.
// The accept argument is a Json rather than a bool, which lets a test send other values, such as
// the string "oui".
Json decided(std::string machine, std::string id, std::string card, Json accept = true) {
    return {{"machine", machine}, {"id", id}, {"card", card}, {"accept", accept}};
}

// --- owner decisions ---

TEST(Decisions, EachOutcomeClosesTheCardOrLeavesIt) {
    // A true closed means one POST to the card's done route is expected. An empty line means the
    // whole log must stay empty, not merely that the text goes unchecked.
    struct Case {
        const char* name;
        chief_test::Answer decide;
        bool closed;
        std::string line;
    };
    // A 409 or a 404 closes the card as a 200 does, because the request no longer waits for an
    // answer and keeping the card would lead nowhere. After a 500 or a broken link the decision
    // may not have arrived, so the card stays listed.
    const std::vector<Case> cases{
        {"carried", reply(200), true, info("décision portée machine=\"m2\" id=\"t1\" code=200")},
        {"no longer waits", reply(409), true,
         warn("décision non portée : la demande n'attend plus de décision (carte close) machine=\"m2\" id=\"t1\" code=409")},
        {"unknown request", reply(404), true, warn("décision non portée : la demande n'attend plus de décision (carte close)")},
        {"server error", reply(500), false, warn("décision non portée machine=\"m2\" code=500")},
        {"unreachable", unreachable("tunnel fermé"), false, ""},
    };
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        ScriptedLink link;
        // The accept value is a string here to show that it is passed on as received, not turned
        // into a bool.
        link.on("local", "GET", "/chief/cards", reply(200, Json::array({decided("m2", "t1", "c1", "oui")})));
        link.on("m2", "POST", "/chief/owner-key", reply(200));
        link.on("m2", "POST", "/chief/tasks/t1/decide", c.decide);
        link.on("local", "POST", "/chief/cards/c1/done", reply(200));
        // The step succeeds in all five cases: a remote refusal or a closed tunnel concerns one
        // card and is not an error of the whole pass.
        ASSERT_TRUE(chief_watch::decisions(link)) << c.name;
        const auto decide = link.calls_to("POST", "/chief/tasks/t1/decide");
        ASSERT_EQ(decide.size(), 1u) << c.name;
        // The whole body is compared, so an extra field would fail too. The key sent is the one
        // derived for the target machine m2, not one shared by all machines.
        EXPECT_EQ(decide[0].body, (Json{{"accept", "oui"}, {"owner_key", proxy::owner_key_for(std::string("m2"))}})) << c.name;
        EXPECT_EQ(link.calls_to("POST", "/chief/cards/c1/done").size(), c.closed ? 1u : 0u) << c.name;
        // The expected line may be just the start of the logged one: the 404 case stops before the
        // machine and id fields.
        if (!c.line.empty()) EXPECT_EQ(logs.count(c.line), 1u) << c.name << "\n" << logs.text();
        else EXPECT_EQ(logs.text(), "") << c.name;
    }
}

// Ids and card names become parts of a URL path. An id such as "a/b" would give
// /chief/tasks/a/b/decide, which is another route, so such cards are dropped before a request is
// built.
TEST(Decisions, UnsafeOrIncompleteCardsAreSkippedWithoutACall) {
    ScriptedLink link;
    // The bad cards are, in order: an id of 65 characters, a slash in the id, a slash in the card
    // name, a missing card, a numeric machine, and an element that is not an object. The good one
    // comes last, which proves that a bad card does not end the loop.
    link.on("local", "GET", "/chief/cards",
            reply(200, Json::array({decided("m2", std::string(65, 'a'), "c1"), decided("m2", "a/b", "c2"), decided("m2", "t", "c/3"),
                                    Json{{"machine", "m2"}, {"id", "t"}}, Json{{"machine", 3}, {"id", "t"}, {"card", "c"}}, 7,
                                    Json{{"id", "t"}, {"card", "c4"}, {"machine", "m2"}}})));
    link.on("m2", "POST", "/chief/owner-key", reply(200));
    link.on("m2", "POST", "/chief/tasks/t/decide", reply(200));
    link.on("local", "POST", "/chief/cards/c4/done", reply(200));
    test_support::LogCapture logs;
    ASSERT_TRUE(chief_watch::decisions(link));
    // Only the last card is whole; its absent "accept" is carried as null.
    EXPECT_EQ(link.lines(), (std::vector<std::string>{"local GET /chief/cards", "m2 POST /chief/owner-key",
                                                      "m2 POST /chief/tasks/t/decide", "local POST /chief/cards/c4/done"}));
    // Calls are kept in the order made: index 0 reads the list, 1 posts the owner key and 2
    // carries the decision.
    EXPECT_EQ(link.calls[2].body, (Json{{"accept", nullptr}, {"owner_key", proxy::owner_key_for(std::string("m2"))}}));
    // Skipped cards leave no warning.
    EXPECT_EQ(logs.count("warning"), 0u) << logs.text();
}

// The decision for t1 has already been delivered when the close fails, so its card remains. If a
// later pass carries it again and gets a 409, that answer closes the card.
TEST(Decisions, AFailedCloseEndsTheStepAndTheNextCardWaits) {
    ScriptedLink link;
    link.on("local", "GET", "/chief/cards", reply(200, Json::array({decided("m2", "t1", "c1"), decided("m2", "t2", "c2")})));
    // The wildcard would also accept the calls for t2, so their absence below comes from the step
    // stopping, not from a route left out of the script.
    link.on("m2", "POST", "/chief/*", reply(200));
    link.on("local", "POST", "/chief/cards/c1/done", reply(500));
    auto carried = chief_watch::decisions(link);
    ASSERT_FALSE(carried);
    // An HTTP refusal is reported as the step's name and the code, while a transport failure,
    // checked below, passes on the link's own text.
    EXPECT_EQ(carried.error().text, "cards/done : 500");
    // calls_to matches the start of a path, so this also covers /chief/tasks/t2/decide.
    EXPECT_TRUE(link.calls_to("POST", "/chief/tasks/t2").empty());

    ScriptedLink unreachable_close;
    unreachable_close.on("local", "GET", "/chief/cards", reply(200, Json::array({decided("m2", "t1", "c1")})));
    unreachable_close.on("m2", "POST", "/chief/*", reply(200));
    unreachable_close.on("local", "POST", "/chief/cards/c1/done", unreachable("coupé"));
    EXPECT_EQ(chief_watch::decisions(unreachable_close).error().text, "coupé");
}

TEST(Decisions, TheCardListMustBeRead) {
    // A list that cannot be fetched is an error of the step, unlike a 200 whose body is not an
    // array: that one counts as no cards and ends the step with success after a single call.
    ScriptedLink failing;
    failing.on("local", "GET", "/chief/cards", reply(502));
    EXPECT_EQ(chief_watch::decisions(failing).error().text, "GET /chief/cards : 502");
    ScriptedLink not_a_list;
    not_a_list.on("local", "GET", "/chief/cards", reply(200, {{"cards", 1}}));
    EXPECT_TRUE(chief_watch::decisions(not_a_list));
    EXPECT_EQ(not_a_list.calls.size(), 1u);
}

// --- escalations ---

TEST(Escalations, TheLeadNameIsCleanedCutAndNeverEmpty) {
    const std::string hundred(100, 'L');
    // Two fallbacks are kept apart. A missing or non-string name gives "?", while a string with
    // nothing visible left after cleaning gives "sous-chef". Cleaning removes control, zero-width
    // and direction-changing characters, even in the middle of a name. In the last case 79
    // letters, two spaces and a "y" make 82 characters; the cut leaves 79 letters and one space,
    // and the trim removes that space.
    const std::vector<std::pair<Json, std::string>> cases{
        {{{"lead_name", "Léa"}}, "Léa"},
        {{{"lead_name", "   "}}, "sous-chef"},
        {Json::object(), "?"},
        {{{"lead_name", 12}}, "?"},
        {{{"lead_name", hundred}}, std::string(80, 'L')},
        {{{"lead_name", "  Zo\u200Bé\u0007\u0085 "}}, "Zoé"},
        {{{"lead_name", "\u200B\u2060"}}, "sous-chef"},
        {{{"lead_name", "A\u202Eb"}}, "Ab"},
        // Cut to 80 first, then trimmed: the spaces at the cut go.
        {{{"lead_name", std::string(79, 'x') + "  y"}}, std::string(79, 'x')},
    };
    for (const auto& [escalation, name] : cases) EXPECT_EQ(chief_watch::lead_name(escalation), name) << escalation.dump();
}

// The order is post, then delete. A failed delete gives a repeated message, whereas deleting first
// could lose an escalation whose post then fails.
TEST(Escalations, RelayedIntoTheInboxThenRemovedWhereTheyCameFrom) {
    ScriptedLink link;
    link.on("local", "GET", "/team-escalations", reply(200, Json::array({{{"id", "e1"}, {"text", "à l'aide"}, {"lead_name", "Léa"}}})));
    link.on("m2", "GET", "/team-escalations",
            reply(200, Json::array({{{"id", "e2"}, {"text", "un"}}, {{"id", "e3"}, {"text", "deux"}, {"lead_name", " "}}})));
    // A machine that is offline, or that answers 404, contributes nothing and raises no error, so
    // it does not hold back the others.
    link.on("m3", "GET", "/team-escalations", unreachable("hors ligne"));
    link.on("m4", "GET", "/team-escalations", reply(404));
    link.on("local", "POST", "/chief/inbox", reply(200));
    link.on("local", "DELETE", "/team-escalations/e1", reply(200));
    link.on("m2", "DELETE", "/team-escalations/e2", reply(404)); // already gone: counts as removed
    // This escalation is already in the inbox when its removal fails. It therefore counts as
    // relayed, gets a warning, and will be read again on a later pass.
    link.on("m2", "DELETE", "/team-escalations/e3", reply(500));
    test_support::LogCapture logs;
    chief_watch::escalations(link, {"local", "m2", "m3", "m4"});
    const auto posted = link.calls_to("POST", "/chief/inbox");
    ASSERT_EQ(posted.size(), 3u);
    // The machine field names where the escalation was read, not where it is posted, since the
    // inbox is on the local machine for all of them.
    EXPECT_EQ(posted[0].body, (Json{{"machine", "local"}, {"from", "Léa"}, {"text", "escalade du sous-chef : à l'aide"}}));
    EXPECT_EQ(posted[1].body, (Json{{"machine", "m2"}, {"from", "?"}, {"text", "escalade du sous-chef : un"}}));
    // e3 has a blank name and falls back to "sous-chef", while e2 has no name at all and gets "?".
    EXPECT_EQ(posted[2].body->at("from"), "sous-chef");
    // One summary covers all machines: one escalation from local and two from m2, including the
    // one that could not be removed.
    EXPECT_EQ(logs.count(info("[chief] escalade relayée count=3")), 1u) << logs.text();
    // This counts the fragment over the whole log, so a warning for e2, whose delete got a 404,
    // would make it 2.
    EXPECT_EQ(logs.count("relayée mais non retirée"), 1u) << logs.text();
    EXPECT_EQ(logs.count(warn("[chief] escalade relayée mais non retirée : elle reviendra machine=\"m2\" id=\"e3\" result=")), 1u);
}

TEST(Escalations, UnreadableOrUndeliveredEscalationsStay) {
    ScriptedLink link;
    // The first id is a number, and the second would climb out of its directory once placed in the
    // DELETE path. The other two are well formed and are there to meet the refusing inbox.
    link.on("m2", "GET", "/team-escalations",
            reply(200, Json::array({{{"id", 5}, {"text", "x"}}, {{"id", "../x"}, {"text", "x"}}, {{"id", "e1"}, {"text", "x"}},
                                    {{"id", "e2"}, {"text", "y"}}})));
    link.on("local", "POST", "/chief/inbox", reply(503));
    test_support::LogCapture logs;
    chief_watch::escalations(link, {"m2"});
    EXPECT_EQ(logs.count(warn("[chief] escalade illisible ignorée machine=\"m2\"")), 1u) << logs.text();
    EXPECT_EQ(logs.count(warn("[chief] escalade à l'identifiant illisible ignorée machine=\"m2\"")), 1u);
    EXPECT_EQ(logs.count(warn("[chief] escalade non déposée dans la boîte du Chef machine=\"m2\" id=\"e1\" code=503")), 1u);
    // Both valid escalations are tried: a refusal for e1 does not stop e2, in contrast to a failed
    // close in the decisions step.
    EXPECT_EQ(link.calls_to("POST", "/chief/inbox").size(), 2u);
    // Nothing is deleted without a successful post, otherwise the escalation would be lost on both
    // sides.
    EXPECT_TRUE(link.calls_to("DELETE", "/team-escalations").empty());
    // With zero relayed, the summary line is left out rather than logged with count=0.
    EXPECT_EQ(logs.count("escalade relayée count"), 0u);
}

// --- decision cards ---

TEST(Cards, EveryRequestAwaitingValidationGetsACardAtEveryTick) {
    // v1 is complete and has a note that must not reach the card, v2 has nothing beyond its id and
    // state, and a1 is in another state and must get no card.
    const Json requests = Json::array({
        {{"id", "v1"}, {"etat", "validation"}, {"type", "calcul"}, {"demandeur_nom", "Bob"}, {"besoin", "b"}, {"raison", "r"},
         {"fichiers", Json::array({{{"nom", "a.txt"}, {"sha256", "00"}}})}, {"note", "pas copiée"}},
        {{"id", "v2"}, {"etat", "validation"}},
        {{"id", "a1"}, {"etat", "attente"}},
    });
    ScriptedLink link;
    // The two answers are served in turn: the post for v1 meets a cut link and the one for v2 gets
    // a 200. One failed card must not keep the next from being posted.
    link.on("local", "POST", "/chief/cards", unreachable("coupé"));
    link.on("local", "POST", "/chief/cards", reply(200), true);
    test_support::LogCapture logs;
    chief_watch::cards(link, "m2", requests);
    const auto posted = link.calls_to("POST", "/chief/cards");
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].body, (Json{{"machine", "m2"}, {"id", "v1"}, {"type", "calcul"}, {"demandeur_nom", "Bob"}, {"besoin", "b"},
                                    {"raison", "r"}, {"fichiers", requests[0]["fichiers"]}}));
    // Missing fields are sent as explicit nulls, so a card has the same keys whatever the request
    // holds.
    EXPECT_EQ(posted[1].body, (Json{{"machine", "m2"}, {"id", "v2"}, {"type", nullptr}, {"demandeur_nom", nullptr}, {"besoin", nullptr},
                                    {"raison", nullptr}, {"fichiers", nullptr}}));
    EXPECT_EQ(logs.count(warn("carte non posée machine=\"m2\" error=\"coupé\"")), 1u) << logs.text();

    // The same requests are posted again although v2 was accepted a moment ago: the step keeps no
    // record of cards already sent and leaves duplicates to the receiver.
    ScriptedLink refusing;
    refusing.on("local", "POST", "/chief/cards", reply(422));
    chief_watch::cards(refusing, "m2", requests);
    // The log capture spans both runs, and the error text tells them apart: two refusals here
    // against one cut link above.
    EXPECT_EQ(logs.count(warn("carte non posée machine=\"m2\" error=\"POST /chief/cards : 422\"")), 2u) << logs.text();
}

// --- the Chief's retry requests ---

TEST(Retries, EachOutcomeWithdrawsTheRetryOrKeepsIt) {
    struct Case {
        const char* name;
        Json retry;
        chief_test::Answer answer;
        const char* why; // null: kept
        bool remote_called;
    };
    // An answer from the machine, good or bad, settles the retry and withdraws it. With a closed
    // tunnel nothing is settled, so the request stays for another pass. A machine outside the
    // given list is withdrawn without being called, since waiting would not help.
    const std::vector<Case> cases{
        {"relaunched", {{"n", "r1"}, {"machine", "m2"}, {"id", "t1"}},
         reply(200, {{"id", "t1"}, {"etat", "attente"}, {"relances", 2}, {"type", "calcul"}, {"demandeur_nom", "Bob"}}), "relancée", true},
        {"capped", {{"n", "r1"}, {"machine", "m2"}, {"id", "t1"}},
         reply(429, {{"error", "déjà relancée 3 fois : au propriétaire de relancer depuis la page Chef"}}), "refusée", true},
        {"unreachable", {{"n", "r1"}, {"machine", "m2"}, {"id", "t1"}}, unreachable("tunnel fermé"), nullptr, true},
        {"unknown machine", {{"n", "r1"}, {"machine", "m9"}, {"id", "t1"}}, reply(200), "machine inconnue", false},
    };
    for (const auto& c : cases) {
        ScriptedLink link;
        link.on("local", "GET", "/chief/retry-requests", reply(200, Json::array({c.retry})));
        // The script answers for any machine, so a call wrongly sent to m9 would be recorded and
        // counted below instead of being hidden by a missing route.
        link.on("*", "POST", "/chief/tasks/t1/retry", c.answer);
        link.on("local", "DELETE", "/chief/retry-requests/r1", reply(200));
        link.on("local", "POST", "/chief/notices", reply(200, {{"new", true}}));
        test_support::LogCapture logs;
        chief_watch::retry_requested(link, {"local", "m2"});
        const auto tried = link.calls_to("POST", "/chief/tasks/t1/retry");
        // This must be an ASSERT, because the next check reads the first element.
        ASSERT_EQ(tried.size(), c.remote_called ? 1u : 0u) << c.name;
        if (c.remote_called) {
            // The "by" field tells who asked: "chef" here, "hote" for relaunches that follow a
            // host addition.
            EXPECT_EQ(tried[0].body, (Json{{"by", "chef"}})) << c.name;
        }
        EXPECT_EQ(link.calls_to("DELETE", "/chief/retry-requests/r1").size(), c.why ? 1u : 0u) << c.name;
        if (c.why) {
            EXPECT_EQ(logs.count(std::string("relance du chef retirée machine=\"") + c.retry["machine"].get<std::string>() +
                                 "\" id=\"t1\" n=\"r1\" why=\"" + c.why + "\" removed=true"),
                      1u)
                << c.name << "\n" << logs.text();
        }
    }
}

TEST(Retries, ARelaunchIsNoticedAsWaitingAndARefusalTellsWhy) {
    ScriptedLink link;
    // r1 will be relaunched and r2 refused. The third has a name unfit for a path and the fourth a
    // numeric id.
    link.on("local", "GET", "/chief/retry-requests",
            reply(200, Json::array({{{"n", "r1"}, {"machine", "m2"}, {"id", "t1"}}, {{"n", "r2"}, {"machine", "m2"}, {"id", "t2"}},
                                    {{"n", "../r"}, {"machine", "m2"}, {"id", "t3"}}, {{"n", "r4"}, {"machine", "m2"}, {"id", 4}}})));
    // The answer has no "etat", yet the notice below says "attente": the state announced does not
    // depend on the machine repeating it.
    link.on("m2", "POST", "/chief/tasks/t1/retry", reply(200, {{"id", "t1"}, {"relances", 1}, {"type", "calcul"}, {"demandeur_nom", "Bob"}}));
    // The body has no "error" text, so the warning falls back to the word "refus".
    link.on("m2", "POST", "/chief/tasks/t2/retry", reply(409, {{"pas", "de texte"}}));
    link.on("local", "DELETE", "/chief/retry-requests/*", unreachable("coupé"));
    link.on("local", "POST", "/chief/notices", reply(200, {{"new", true}}));
    test_support::LogCapture logs;
    chief_watch::retry_requested(link, {"local", "m2"});
    const auto noticed = link.calls_to("POST", "/chief/notices");
    // Only the relaunch gives a notice; the refusal of t2 is just logged.
    ASSERT_EQ(noticed.size(), 1u);
    EXPECT_EQ(noticed[0].body, (Json{{"machine", "m2"}, {"id", "t1"}, {"demandeur_nom", "Bob"}, {"type", "calcul"}, {"etat", "attente"},
                                     {"raison", "relance demandée par le Chef"}}));
    EXPECT_EQ(logs.count(info("tâche relancée à la demande du chef machine=\"m2\" id=\"t1\" relances=1")), 1u) << logs.text();
    EXPECT_EQ(logs.count(warn("relance du chef refusée par la machine machine=\"m2\" id=\"t2\" code=409 why=\"refus\"")), 1u);
    // A withdrawal that did not reach the Chief's daemon is told as not removed.
    EXPECT_EQ(logs.count("why=\"refusée\" removed=false"), 1u);
    // Unsafe or ill-typed retry requests are skipped without a call.
    EXPECT_TRUE(link.calls_to("POST", "/chief/tasks/t3").empty());
    // Both settled retries are withdrawn even though the first withdrawal fails, and the two
    // skipped ones are left where they are.
    EXPECT_EQ(link.calls_to("DELETE", "/chief/retry-requests").size(), 2u);
}

// --- relaunches on host additions ---

Json blocked(std::string id, Json updated, Json more = Json::object()) {
    // The update time is a Json so that a test can pass a wrongly typed one, such as the string
    // "10".
    Json t{{"id", std::move(id)}, {"etat", "bloquee"}, {"updated_ms", std::move(updated)}, {"type", "calcul"}};
    // Fields in "more" replace those set above when the names match.
    t.update(more);
    return t;
}

TEST(HostAdded, TaskCitesTheHostAsAWholeWord) {
    // The host list sits on an indented second line with trailing spaces, so a match also proves
    // that lines are split and trimmed before their prefix is compared.
    const auto refused = [](std::string list) { return Json{{"note", "⚠️ pas pu : réseau\n  hôtes refusés : " + list + "  \n"}}; };
    // A letter, a hyphen or a further label next to the host makes it another name, while a comma,
    // a parenthesis or one final full stop does not; two full stops do. The prefix must open the
    // line and be followed by a space. Entries of "hotes" are compared whole.
    const std::vector<std::tuple<Json, std::string, bool>> cases{
        {refused("g.test, h.test."), "h.test", true},
        {refused("g.test, h.test.org"), "h.test", false},
        {refused("xh.test"), "h.test", false},
        {refused("h.test-2"), "h.test", false},
        {refused("a.h.test"), "h.test", false},
        {refused("h.test"), "h.test", true},
        {refused("h.test.."), "h.test", false},
        {refused("(h.test)"), "h.test", true},
        {Json{{"hotes", Json::array({"h.test"})}}, "h.test", true},
        {Json{{"hotes", Json::array({"h.test.org"})}}, "h.test", false},
        {Json{{"note", "hôtes refusés :h.test"}}, "h.test", false},
        {Json{{"note", "note : hôtes refusés : h.test"}}, "h.test", false},
        {Json{{"note", "hôtes refusés : a.test\r\nhôtes refusés : h.test"}}, "h.test", true},
        // Two lines are joined with ", ": the end of one does not glue to the next.
        {Json{{"note", "hôtes refusés : a.test\nhôtes refusés : h.test"}}, "a.testhôtes", false},
        {Json{{"note", 5}}, "h.test", false},
        {Json::array(), "h.test", false},
    };
    for (const auto& [request, host, cited] : cases) EXPECT_EQ(chief_watch::task_cites(request, host), cited) << request.dump() << " " << host;
}

// The comparison with the last update is strict: with updated_ms at 1000, an addition at 1000 does
// nothing and one at 1001 relaunches.
TEST(HostAdded, OnlyAnAdditionAfterTheLastUpdateRelaunchesAndOnlyOnce) {
    const Json additions = Json::array({{{"host", "h.test"}, {"ms", 1000}}});
    const Json later = Json::array({{{"host", "h.test"}, {"ms", 1001}}});
    // Relaunches are remembered between calls, outside the link and the arguments. Tests in one
    // process share that memory, so each one needs request ids of its own, as with once-1,
    // notice-1 and mem-1.
    const Json request = blocked("once-1", 1000, {{"hotes", Json::array({"h.test"})}});
    // Each run gets a new link, so the calls counted belong to that run, while the memory of past
    // relaunches carries over.
    const auto run = [&](const Json& added, chief_test::Answer retry) {
        ScriptedLink link;
        link.on("local", "GET", "/chief/hosts-added", reply(200, added));
        link.on("m2", "POST", "/chief/tasks/once-1/retry", std::move(retry));
        link.on("local", "POST", "/chief/notices", reply(200));
        chief_watch::retry_on_host_added(link, {{"m2", Json::array({request})}});
        return link;
    };
    EXPECT_TRUE(run(additions, reply(200)).calls_to("POST", "/chief/tasks").empty());
    test_support::LogCapture logs;
    // The relaunch is made to fail on purpose: the addition must be remembered once tried, or a
    // machine that keeps refusing would be asked again at every pass.
    const auto first = run(later, reply(500, {{"error", "panne"}}));
    ASSERT_EQ(first.calls_to("POST", "/chief/tasks/once-1/retry").size(), 1u);
    EXPECT_EQ(first.calls_to("POST", "/chief/tasks/once-1/retry")[0].body, (Json{{"by", "hote"}}));
    EXPECT_EQ(logs.count(warn("relance sur ajout d'hôte refusée par la machine machine=\"m2\" id=\"once-1\" host=\"h.test\" code=500 error=\"panne\"")),
              1u)
        << logs.text();
    // Failed or not, that addition never relaunches that request again.
    EXPECT_TRUE(run(later, reply(200)).calls_to("POST", "/chief/tasks").empty());
}

TEST(HostAdded, ARelaunchIsNoticedWithTheHostAdded) {
    ScriptedLink link;
    link.on("local", "GET", "/chief/hosts-added",
            reply(200, Json::array({{{"host", "h.test"}, {"ms", 5000}}, {{"host", "H.TEST"}, {"ms", 6000}}, {{"host", "z.test"}, {"ms", 7000.0}}})));
    // With the wildcards, any unwanted relaunch would succeed and show up in the count, rather
    // than fail for lack of a route.
    link.on("*", "POST", "/chief/tasks/*", reply(200));
    link.on("local", "POST", "/chief/notices", reply(200, {{"new", true}}));
    // The request cites the three hosts exactly as spelled in the additions, so H.TEST and z.test
    // can be turned down only because of the additions themselves.
    const Json cites_both = blocked("notice-1", 10, {{"hotes", Json::array({"h.test", "H.TEST", "z.test"})}, {"demandeur_nom", "Bob"}});
    test_support::LogCapture logs;
    // The other three requests all cite h.test and fail on one point each: an update time given as
    // a string, an id unfit for a path, and a state other than "bloquee".
    chief_watch::retry_on_host_added(link, {{"m2", Json::array({cites_both, blocked("notice-2", "10", {{"hotes", Json::array({"h.test"})}}),
                                                                blocked("../x", 10, {{"hotes", Json::array({"h.test"})}}),
                                                                Json{{"id", "notice-3"}, {"etat", "attente"}, {"updated_ms", 1},
                                                                     {"hotes", Json::array({"h.test"})}}})}});
    // The upper-case and the floating-point additions do not count; h.test does, once.
    const auto tried = link.calls_to("POST", "/chief/tasks/");
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_EQ(tried[0].line(), "m2 POST /chief/tasks/notice-1/retry");
    const auto noticed = link.calls_to("POST", "/chief/notices");
    ASSERT_EQ(noticed.size(), 1u);
    EXPECT_EQ(noticed[0].body, (Json{{"machine", "m2"}, {"id", "notice-1"}, {"demandeur_nom", "Bob"}, {"type", "calcul"}, {"etat", "attente"},
                                     {"raison", "relance : h.test ajouté au Chef"}}));
    EXPECT_EQ(logs.count(info("tâche bloquée relancée : hôte ajouté au Chef machine=\"m2\" id=\"notice-1\" host=\"h.test\"")), 1u);
}

TEST(HostAdded, NothingIsAskedWithoutAdditionsOrLists) {
    // The second value is a single addition outside any array, which is treated as no additions.
    for (const Json& added : {Json::array(), Json{{"host", "h.test"}}}) {
        ScriptedLink link;
        link.on("local", "GET", "/chief/hosts-added", reply(200, added));
        chief_watch::retry_on_host_added(link, {{"m2", Json::array({blocked("empty-1", 1, {{"hotes", Json::array({"h.test"})}})})}});
        EXPECT_EQ(link.calls.size(), 1u);
    }
    ScriptedLink no_lists;
    no_lists.on("local", "GET", "/chief/hosts-added", reply(200, Json::array({{{"host", "h.test"}, {"ms", 5}}})));
    // The additions are still read when there are no task lists, but no relaunch follows.
    chief_watch::retry_on_host_added(no_lists, {});
    EXPECT_EQ(no_lists.calls.size(), 1u);
}

TEST(HostAdded, TheMemoryKeepsTheLatest256Relaunches) {
    // An update time of 0 makes every addition from 1 ms on count as later, so the memory alone
    // decides the results below.
    const Json request = blocked("mem-1", 0, {{"hotes", Json::array({"h.test"})}});
    const auto attempt = [&](std::int64_t ms) {
        ScriptedLink link;
        link.on("local", "GET", "/chief/hosts-added", reply(200, Json::array({{{"host", "h.test"}, {"ms", ms}}})));
        link.on("mem", "POST", "/chief/tasks/mem-1/retry", reply(500));
        chief_watch::retry_on_host_added(link, {{"mem", Json::array({request})}});
        return link.calls_to("POST", "/chief/tasks/mem-1/retry").size();
    };
    // The same host added at a new time is a new addition, so all 300 relaunch. The memory then
    // holds 45 to 300, which is 256 entries, and 1 to 44 have been dropped.
    for (std::int64_t ms = 1; ms <= 300; ++ms) ASSERT_EQ(attempt(ms), 1u) << ms;
    EXPECT_EQ(attempt(300), 0u); // still remembered
    EXPECT_EQ(attempt(45), 0u);  // among the latest 256
    // This check comes last because it relaunches and so adds an entry, which could push out one
    // that the checks above rely on. Those two relaunch nothing and leave the memory as it was.
    EXPECT_EQ(attempt(44), 1u);  // dropped, so it may relaunch again
}

// --- the delayed wake ---

TEST(Wake, OnlyAWakeThatHappenedIsLogged) {
    // The number is how many log lines are expected. A wake is logged only on an explicit "woke":
    // true; a bare 200, a refusal and a dead link all pass in silence.
    const std::vector<std::pair<chief_test::Answer, std::size_t>> cases{
        {reply(200, {{"woke", true}}), 1}, {reply(200, {{"woke", false}}), 0}, {reply(200), 0}, {reply(404), 0}, {unreachable(), 0}};
    for (const auto& [answer, lines] : cases) {
        ScriptedLink link;
        link.on("local", "POST", "/chief/wake", answer);
        test_support::LogCapture logs;
        chief_watch::wake(link);
        ASSERT_EQ(link.calls.size(), 1u);
        // The body is an empty object, not an absent one.
        EXPECT_EQ(link.calls[0].body, Json::object());
        EXPECT_EQ(logs.count(info("[chef-courrier] chef réveillé (réveil retardé)")), lines);
        // This also rules out any other line, such as a warning, in the silent cases.
        EXPECT_EQ(logs.text().empty(), lines == 0) << logs.text();
    }
}

// --- request notices ---

TEST(Notices, TheBodyCopiesTheRequestAndTheExtraReplaces) {
    ScriptedLink link;
    link.on("local", "POST", "/chief/notices", reply(200, {{"new", true}}));
    test_support::LogCapture logs;
    const Json request{{"id", "t1"}, {"demandeur_nom", "Bob"}, {"type", "rendu"}, {"besoin", "pas copié"}};
    // The extra fields are merged last, so their "etat" wins in the body. The log line below still
    // shows "faite", the state given as argument.
    chief_watch::notice_with(link, "m2", request, "faite", {{"livrable", "a.mp4"}, {"etat", "remplacé"}});
    // A request that is not an object gives null fields instead of an exception, and an extra that
    // is not an object is ignored.
    chief_watch::notice_with(link, "m2", Json("pas un objet"), "attente", Json::array({1}));
    ASSERT_EQ(link.calls.size(), 2u);
    EXPECT_EQ(link.calls[0].body,
              (Json{{"machine", "m2"}, {"id", "t1"}, {"demandeur_nom", "Bob"}, {"type", "rendu"}, {"etat", "remplacé"}, {"livrable", "a.mp4"}}));
    EXPECT_EQ(link.calls[1].body, (Json{{"machine", "m2"}, {"id", nullptr}, {"demandeur_nom", nullptr}, {"type", nullptr}, {"etat", "attente"}}));
    EXPECT_EQ(logs.count(info("étape notée machine=\"m2\" id=\"t1\" etat=\"faite\" new=true")), 1u) << logs.text();
}

TEST(Notices, OutcomesOfAPost) {
    // An accepted notice is logged only when the answer says it is new, so repeats at later passes
    // stay quiet. A refusal logs the code, and a broken link logs the link's error.
    const std::vector<std::pair<chief_test::Answer, std::string>> cases{
        {reply(200, {{"new", false}}), ""},
        {reply(200), ""},
        {reply(422, {{"error", "etat inconnu"}}), warn("étape refusée par dudove machine=\"m2\" id=\"t1\" etat=\"attente\" code=422")},
        {unreachable("coupé"), warn("étape non notée machine=\"m2\" id=\"t1\" etat=\"attente\" error=\"coupé\"")},
    };
    for (const auto& [answer, line] : cases) {
        ScriptedLink link;
        link.on("local", "POST", "/chief/notices", answer);
        test_support::LogCapture logs;
        chief_watch::notice(link, "m2", {{"id", "t1"}}, "attente", std::nullopt);
        // Without a reason the key is still sent, as null; at() would throw if it were missing.
        EXPECT_EQ(link.calls.at(0).body->at("raison"), nullptr);
        if (line.empty()) EXPECT_EQ(logs.text(), "");
        else EXPECT_EQ(logs.count(line), 1u) << logs.text();
    }
}

TEST(Notices, WaitingRequestsAndThoseClosedWithinADay) {
    // The time is read before the call, so an age measured inside can only be equal or slightly
    // larger. That is why r1 keeps a minute of margin, at 1439 of 1440 minutes, while r2, at
    // exactly 86,400,000 ms, is already out.
    const std::int64_t now = chief_watch::now_ms();
    const std::string accord = "accord acquis le 3 mai : rendu court";
    // The note becomes the reason only when "accord" is the boolean true and the text has the full
    // opening words: a2 lacks the last letter, a3 holds a string and a4 is false. Closed requests
    // need an integer update time, which rules out r3 and r4. The blocked, running and failed ones
    // give no notice here, however recent.
    const Json requests = Json::array({
        {{"id", "a1"}, {"etat", "attente"}, {"accord", true}, {"note", accord}},
        {{"id", "a2"}, {"etat", "attente"}, {"accord", true}, {"note", "accord acqui"}},
        {{"id", "a3"}, {"etat", "validation"}, {"accord", "true"}, {"note", accord}},
        {{"id", "a4"}, {"etat", "attente"}, {"accord", false}, {"note", accord}},
        {{"id", "r1"}, {"etat", "refusee"}, {"updated_ms", now - (24 * 60 - 1) * 60'000}},
        {{"id", "r2"}, {"etat", "refusee"}, {"updated_ms", now - 86'400'000}},
        {{"id", "r3"}, {"etat", "expiree"}, {"updated_ms", static_cast<double>(now)}},
        {{"id", "r4"}, {"etat", "expiree"}},
        {{"id", "r5"}, {"etat", "expiree"}, {"updated_ms", now}},
        {{"id", "b1"}, {"etat", "bloquee"}, {"updated_ms", now}},
        {{"id", "b2"}, {"etat", "en_cours"}},
        {{"id", "b3"}, {"etat", "echouee"}, {"updated_ms", now}},
    });
    ScriptedLink link;
    link.on("local", "POST", "/chief/notices", reply(200, {{"new", false}}));
    chief_watch::notices(link, "m2", requests);
    std::vector<std::string> seen;
    // Each notice is reduced to id:state:reason, with "-" for a null reason, so one comparison
    // checks the selection, the reasons and the order.
    for (const auto& c : link.calls) {
        const Json raison = c.body->at("raison");
        seen.push_back(c.body->at("id").get<std::string>() + ":" + c.body->at("etat").get<std::string>() + ":" +
                       (raison.is_null() ? "-" : raison.get<std::string>()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a1:attente:" + accord, "a2:attente:-", "a3:validation:-", "a4:attente:-", "r1:refusee:-",
                                              "r5:expiree:-"}));
}

} // namespace chief_decisions_test
