#include "relay/bots.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "link/link_state.hpp"
#include "link/machines.hpp"
#include "relay/proxy.hpp"
#include "relay/reconcile.hpp"
#include "relay/relay_state.hpp"
#include "relay/timing.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "stub_daemon.hpp"

namespace bots_test {

using namespace app::link;
using namespace app::relay;
using namespace std::chrono_literals;
using nlohmann::json;
using Request = test_support::ApiStub::Request;

// A daemon stand-in that takes the app's launch key (or refuses it, as one that holds another
// app's) before the test's own answers; `requests` leaves those presentations out.
class StubDaemon : public link_test::StubDaemon {
public:
    // A test that sets no route still gets a parsable empty object with status 200 for its calls.
    StubDaemon() { route([](const Request&) { return std::pair{200, std::string("{}")}; }); }
    void route(Route r) {
        // The key check wraps the test's own handler and reads refuse_key at each request, so a
        // test can switch refusal on and off after its route is set. A refused presentation
        // answers 409, and the handler never sees a presentation either way.
        link_test::StubDaemon::route([this, r = std::move(r)](const Request& q) {
            if (q.target == "/chief/owner-key")
                return refuse_key ? std::pair{409, std::string(R"({"error":"non"})")} : std::pair{200, std::string(R"({"set":true})")};
            return r(q);
        });
    }
    // Indexes and counts taken from this list cover the test's own calls alone. Use all() where
    // the place of a key presentation matters, as carries_the_key does.
    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (auto& q : link_test::StubDaemon::requests())
            if (q.target != "/chief/owner-key") out.push_back(q);
        return out;
    }
    std::vector<Request> all() const { return link_test::StubDaemon::requests(); }
    std::atomic<bool> refuse_key{false};
};

// Every request but a view carries `machine`'s own key, presented just before.
void carries_the_key(const StubDaemon& d, const std::string& machine) {
    const auto sent = d.all();
    std::size_t owned = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Views are read without a key, and a presentation is what is being looked for, so neither
        // counts as an owned request.
        if (sent[i].method == "GET" || sent[i].target == "/chief/owner-key") continue;
        ++owned;
        // An owned request at index 0 would have nothing before it, and sent[i - 1] would read out
        // of bounds; the ASSERT leaves the function first.
        ASSERT_GT(i, 0u) << sent[i].target;
        EXPECT_EQ(sent[i - 1].target, "/chief/owner-key") << sent[i].target;
        EXPECT_EQ(json::parse(sent[i - 1].body)["key"], proxy::owner_key_for(machine)) << sent[i].target;
        EXPECT_EQ(json::parse(sent[i].body)["owner_key"], proxy::owner_key_for(machine)) << sent[i].target;
    }
    // Without this count, a list holding nothing but views would pass with no key ever compared.
    EXPECT_GT(owned, 0u) << machine;
}

TEST(BotIds, OnlyTheNumberBeforeTheColonIsPublic) {
    // The whole text before the colon must be one signed 64-bit number: an optional sign, at least
    // one digit, nothing else. INT64_MAX passes and one more gives no id instead of wrapping; a
    // letter, a leading space, a lone sign or a missing colon gives no id either.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"123:abc", 123},        {"+7:x", 7},       {"-9:x", -9},  {"9223372036854775807:x", INT64_MAX},
        {"-9223372036854775808:x", INT64_MIN},      {"9223372036854775808:x", std::nullopt},
        {"12a:x", std::nullopt}, {":x", std::nullopt}, {"123", std::nullopt}, {"+:x", std::nullopt}, {" 1:x", std::nullopt}};
    for (const auto& [token, id] : cases) EXPECT_EQ(bots::public_bot_id(token), id) << token;
    // An integer bot_id wins over the token, so 5 is kept against "6:x". With 1.5 the field is not
    // an integer and the token decides, giving 6; an entry with neither has no identity.
    EXPECT_EQ(bots::entry_identity(json{{"bot_id", 5}, {"token", "6:x"}}), 5);
    EXPECT_EQ(bots::entry_identity(json{{"bot_id", 1.5}, {"token", "6:x"}}), 6);
    EXPECT_EQ(bots::entry_identity(json{{"agent", "a"}}), std::nullopt);
}

// The held list shows where a token goes and what went wrong, never the token: a token with no
// public id and a move with no target show null.
TEST(BotIds, TheHeldListShowsNullForAnUnknownIdAndNoTarget) {
    bots::HeldTokens held;
    // "secret" has no colon, hence no public id, and no target is given: both show as null in the
    // first entry. The second entry has both, which covers the other side.
    held.keep("kt", "a1", "secret", std::nullopt);
    held.keep("kt", "a2", "12:secret", std::pair<std::string, std::string>{"vb", "b1"});
    held.problem("kt", "a1", "pas de réponse");
    const auto list = held.list();
    ASSERT_EQ(list.size(), 2u);
    // The keep time depends on the clock, so it is read back from the list and spliced into the
    // expected text. The comparison is on the dumped string, so the order of the keys counts as
    // well.
    const auto since = [&](std::size_t i) { return std::to_string(list[i]["since_ms"].get<std::int64_t>()); };
    EXPECT_EQ(list[0].dump(), R"({"machine":"kt","agent":"a1","bot_id":null,"since_ms":)" + since(0) +
                                  R"(,"problem":"pas de réponse","target":null})");
    // problem() was called for a1 alone. a2 therefore still shows the text an entry has before a
    // failure is recorded, which proves the update finds its entry by machine and agent.
    EXPECT_EQ(list[1].dump(), R"({"machine":"kt","agent":"a2","bot_id":12,"since_ms":)" + since(1) +
                                  R"(,"problem":"remise en cours","target":"vb/b1"})");
}

TEST(BotIds, PlacesAndAgentIdsHaveOneShape) {
    EXPECT_EQ(bots::parse_target("local/a-1"), (std::pair<std::string, std::string>{"local", "a-1"}));
    // A target is exactly one machine and one agent around a single slash, neither of them empty.
    // "kt/a/b" has a slash too many, "kt/A" an upper-case letter and "k_t/a" an underscore in the
    // machine part.
    for (const char* bad : {"kt/a/b", "/a", "kt/", "kt/A", "kt", "k_t/a"}) EXPECT_EQ(bots::parse_target(bad), std::nullopt) << bad;
    // 64 characters is the longest id accepted; the list below starts with 65 to hold the limit
    // from the other side.
    EXPECT_TRUE(bots::agent_id_ok(std::string(64, 'a')));
    for (const std::string& bad : {std::string(65, 'a'), std::string("A"), std::string("a_b"), std::string("a/b"), std::string()})
        EXPECT_FALSE(bots::agent_id_ok(bad)) << bad;
}

// Two stand-in daemons as the registered machines kt and vb.
class Moves : public ::testing::Test {
protected:
    void SetUp() override {
        timing::set_instant(true); // the pauses between attempts
        // Each host needs both halves: the runner's info, asked of the stub when it is wanted, and
        // the entry in the machines file. Without the entry the name would not be a registered
        // machine.
        for (auto [host, stub] : {std::pair<std::string, StubDaemon*>{"kt", &kt}, std::pair<std::string, StubDaemon*>{"vb", &vb}}) {
            runner->info[host] = [stub] { return stub->info_json(); };
            ASSERT_TRUE(machines::add(ctx.machines_path, host, host, std::nullopt, 1));
        }
    }
    void TearDown() override {
        // The instant mode belongs to the timing module, not to this fixture, so left on it would
        // change the tests that run afterwards.
        timing::set_instant(false);
        // kt and vb are declared after ctx and so are destroyed before it. Closing the tunnels
        // here ends them while the daemons at their far end still exist.
        ctx.tunnels->close_all();
    }
    // The source hands bot 321 over and answers the finishing calls with `finish`.
    void source(int finish) {
        kt.route([this, finish](const Request& r) {
            if (r.target == "/agents/a1/telegram/handoff")
                return std::pair{200, json{{"token", "321:secret"}, {"queued", 2}}.dump()};
            // The trailing slash makes this match confirm and cancel but not the handoff itself,
            // which has been answered above. One status serves both finishing calls, so a test
            // picks the outcome without saying which of the two will come.
            if (r.target.starts_with("/agents/a1/telegram/handoff/")) return std::pair{finish, std::string(R"({"error":"non"})")};
            // source_view is read through this at each request, so a test can change what the
            // source shows between two moves without setting the route again.
            if (r.target == "/telegram") return std::pair{200, source_view.dump()};
            return std::pair{404, std::string("{}")};
        });
    }
    std::vector<std::string> targets(const StubDaemon& d) {
        std::vector<std::string> out;
        for (const auto& r : d.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    test_support::TempDir dir;
    std::shared_ptr<RelayState> relay = std::make_shared<RelayState>();
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    // Counts the follow-up passes asked for with a delay of exactly 121 s: the comparison adds 1
    // when it holds and 0 otherwise, so a pass asked for with another delay would not show here.
    std::atomic<int> scheduled{0};
    // The initializer uses dir and runner and its callback writes scheduled, so these three must
    // stay declared above it.
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "sync.json", dir.path() / "none",
                    std::make_shared<Tunnels>(runner, std::make_shared<link_test::LoopForwarder>(),
                                              TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
                    std::make_shared<remote::Seen>(), [this](std::chrono::milliseconds d) { scheduled += d == 121s; }};
    StubDaemon kt, vb;
    json source_view = json::object();
};

TEST_F(Moves, ABotGoesToTheTargetAndTheSourceConfirms) {
    source(200);
    vb.route([](const Request&) { return std::pair{200, std::string(R"({"username":"kt_bot"})")}; });
    test_support::LogCapture logs;
    auto moved = bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1");
    ASSERT_TRUE(moved) << moved.error();
    // queued is the 2 from the source's handoff and username comes from the target's answer to the
    // PUT. That answer says nothing of approvals, hence the null.
    EXPECT_EQ(*moved, nlohmann::ordered_json::parse(
                          R"({"confirmed":true,"moved":true,"pending_approvals":null,"queued":2,"username":"kt_bot"})"));
    EXPECT_EQ(targets(kt), (std::vector<std::string>{"POST /agents/a1/telegram/handoff", "POST /agents/a1/telegram/handoff/confirm"}));
    // The source is told where its bot is going, in the same machine/agent form parse_target
    // reads, so that a later pass can still find the target if the move is cut short.
    EXPECT_EQ(json::parse(kt.requests()[0].body), (json{{"to", "vb/b1"}, {"owner_key", proxy::owner_key_for(std::string("kt"))}}));
    // Another machine: no from_handoff.
    EXPECT_EQ(json::parse(vb.requests().at(0).body),
              (json{{"token", "321:secret"}, {"owner_key", proxy::owner_key_for(std::string("vb"))}}));
    carries_the_key(kt, "kt");
    carries_the_key(vb, "vb");
    // After a confirmed move nothing is left to recover: the token is no longer held, no log line
    // contains it, and no follow-up pass is asked for.
    EXPECT_TRUE(relay->moves.held.list().empty());
    EXPECT_EQ(logs.count("secret"), 0u);
    EXPECT_EQ(scheduled, 0);
}

TEST_F(Moves, ARefusedPutPutsTheBotBackOnTheSource) {
    source(200);
    // The target answers and refuses, so the bot is known not to be there and the source can
    // safely be told to cancel. The status and the error field of the body both end up in the
    // message, as "500 : boom".
    vb.route([](const Request&) { return std::pair{500, std::string(R"({"error":"boom"})")}; });
    auto moved = bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, "bot non posé (500 : boom) — remis sur l'agent d'origine");
    EXPECT_EQ(targets(kt).back(), "POST /agents/a1/telegram/handoff/cancel");
    EXPECT_TRUE(relay->moves.held.list().empty());
    // Even with the bot put back, a failed move asks for one pass 121 s later to look at the
    // machines again.
    EXPECT_EQ(scheduled, 1);
}

TEST_F(Moves, ACancelThatFailsKeepsTheTokenAndSaysSo) {
    source(503);
    vb.route([](const Request&) { return std::pair{500, std::string(R"({"error":"boom"})")}; });
    auto moved = bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, "bot non posé (500 : boom) ET pas encore remis (503 : non) : jeton gardé par l'app, nouvel essai automatique");
    // A 503 on the cancel is retried up to three attempts in all; the instant mode set in SetUp
    // keeps the pauses between them from costing real time.
    EXPECT_EQ(std::ranges::count(targets(kt), "POST /agents/a1/telegram/handoff/cancel"), 3);
    const auto held = relay->moves.held.list();
    // The source has given the token away and the target did not take it, so the app's copy must
    // survive. Its entry names the source agent, the intended target and the last failure.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].dump(), R"({"machine":"kt","agent":"a1","bot_id":321,"since_ms":)" + std::to_string(held[0]["since_ms"].get<std::int64_t>()) +
                                  R"(,"problem":"annulation impossible : 503 : non","target":"vb/b1"})");
}

TEST_F(Moves, NothingToCancelButTheBotBackOnTheSourceIsAnEnd) {
    source(404);
    // A 404 on the cancel leaves open whether the bot is back or lost, so the source's view
    // settles it. Here a1 is listed with bot 321, the very one that was handed over, and the move
    // ends as restored with nothing held.
    source_view = {{"bots", {{{"agent", "a1"}, {"bot_id", 321}}}}};
    vb.route([](const Request&) { return std::pair{409, std::string(R"({"error":"pris"})")}; });
    auto moved = bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text, "bot non posé (409 : pris) — remis sur l'agent d'origine");
    EXPECT_EQ(std::ranges::count(targets(kt), "POST /agents/a1/telegram/handoff/cancel"), 1); // a 404 is not retried
    EXPECT_TRUE(relay->moves.held.list().empty());
    // With an empty view the same 404 proves nothing, since the bot is seen nowhere on the source.
    // The token is then kept, with the 404 as its problem.
    source_view = json::object();
    ASSERT_FALSE(bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1"));
    EXPECT_EQ(relay->moves.held.list().at(0)["problem"], "aucune remise à annuler sur la source (404 : non)");
}

TEST_F(Moves, AnUnansweredPutIsASuccessWhenTheTargetShowsTheBot) {
    source(200);
    std::atomic<bool> listed{false};
    vb.route([&](const Request& r) {
        // Status 0 stands for a PUT that gets no answer, so the app cannot tell whether the target
        // took the bot and has to look at its view.
        if (r.method == "PUT") return std::pair{0, std::string()};
        // The entry has a token but no bot_id, so the match with 321 goes through the number
        // before the colon.
        return std::pair{200, listed ? json{{"bots", {{{"agent", "b1"}, {"token", "321:x"}, {"username", "u"}}}}}.dump() : "{}"};
    });
    auto stalled = bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1");
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().text.starts_with("pose du bot sans réponse (")) << stalled.error();
    // rfind with a start of 0 can match only at the beginning, which makes this a prefix check;
    // the rest of the text depends on the transport error.
    EXPECT_EQ(relay->moves.held.list().at(0)["problem"].get<std::string>().rfind("pose sans réponse : ", 0), 0u);
    listed = true;
    auto moved = bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1");
    ASSERT_TRUE(moved) << moved.error();
    // The unanswered PUT gave no username, so "u" can only come from the target's view. The
    // success also clears the token held since the stalled move of the same agent.
    EXPECT_EQ((*moved)["username"], "u");
    EXPECT_TRUE(relay->moves.held.list().empty());
}

// A daemon that holds another app's key takes no step of a move: the bot stays where it runs.
TEST_F(Moves, AKeyRefusedByEitherMachineStopsTheMoveBeforeAnything) {
    source(200);
    // Each machine refuses in turn while the other accepts. If the target's key were tried only
    // after the handoff, the second round would leave the bot taken off its source.
    for (StubDaemon* refusing : {&kt, &vb}) {
        refusing->refuse_key = true;
        auto moved = bots::move_bot(relay->moves, ctx, "kt", "a1", "vb", "b1");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().kind, common::ErrorKind::conflict);
        EXPECT_TRUE(moved.error().text.ends_with("— rien n'a été fait")) << moved.error();
        refusing->refuse_key = false;
    }
    // requests() leaves out key presentations, so an empty list means that no handoff and no PUT
    // was sent, even though keys were offered.
    EXPECT_TRUE(kt.requests().empty());
    EXPECT_TRUE(vb.requests().empty());
    EXPECT_TRUE(relay->moves.held.list().empty());
}

TEST_F(Moves, OneMachineSendsFromHandoffAndRefusalsComeFirst) {
    source(200);
    kt.route([](const Request& r) {
        if (r.target == "/agents/a1/telegram/handoff") return std::pair{200, std::string(R"({"token":"5:x"})")};
        return std::pair{200, std::string("{}")};
    });
    ASSERT_TRUE(bots::move_bot(relay->moves, ctx, "kt", "a1", "kt", "a2"));
    // Index 0 is the handoff and index 1 the PUT on the same daemon. from_handoff names the agent
    // giving the bot up, so that the daemon can link the two halves itself.
    EXPECT_EQ(json::parse(kt.requests().at(1).body),
              (json{{"from_handoff", "a1"}, {"token", "5:x"}, {"owner_key", proxy::owner_key_for(std::string("kt"))}}));
    const auto before = kt.requests().size();
    // An empty machine name and "local" are the same place, so this is a move of a1 onto itself.
    // The comparison has to be made on the resolved names, not on the text given.
    EXPECT_EQ(bots::move_bot(relay->moves, ctx, "", "a1", "local", "a1").error(), common::Error::invalid("même agent : rien à déplacer"));
    EXPECT_EQ(bots::move_bot(relay->moves, ctx, "kt", "a1", "kt", "a1").error(), common::Error::invalid("même agent : rien à déplacer"));
    EXPECT_EQ(bots::move_bot(relay->moves, ctx, "kt", "A1", "vb", "b1").error(), common::Error::invalid("identifiant d'agent invalide"));
    // The three refusals above are settled from the arguments alone, so the source's request count
    // must not move.
    EXPECT_EQ(kt.requests().size(), before);
    EXPECT_EQ(scheduled, 1); // only the malformed id asks for a pass
}

// Passes over stand-in views.
class Passes : public ::testing::Test {
protected:
    std::vector<std::shared_ptr<remote::Peer>> peers() { return {here.peer("local"), kt.peer("kt")}; }
    static std::pair<int, std::string> view(const json& v) { return {200, v.dump()}; }
    // kt hands its bot 9 off to local/a1 and answers the finishing calls.
    void pending(json handoff) {
        kt.route([handoff](const Request& r) {
            if (r.target == "/telegram") return view({{"handoffs", {handoff}}});
            return std::pair{200, std::string("{}")};
        });
    }
    // Passes are given the same clock that timing::advance moves, so a test ages a handoff without
    // waiting.
    std::int64_t now() const { return timing::clock().now_ms(); }

    std::shared_ptr<RelayState> relay = std::make_shared<RelayState>();
    StubDaemon here, kt;
};

TEST_F(Passes, ABotOnItsTargetIsConfirmedEvenWithAMachineDown) {
    here.route([](const Request&) { return view({{"bots", {{{"agent", "a1"}, {"bot_id", 9}}}}}); });
    pending({{"agent", "b1"}, {"bot_id", 9}, {"to", "local/a1"}});
    StubDaemon down;
    // Seeing the bot on its target is proof enough to confirm, whatever the other machines say. A
    // view that fails with 500 therefore goes to unreachable and does not hold the confirmation
    // back.
    down.route([](const Request&) { return std::pair{500, std::string("{}")}; });
    auto report = reconcile::reconcile(*relay, {here.peer("local"), kt.peer("kt"), down.peer("vb")}, now());
    EXPECT_EQ(report.confirmed, std::vector<std::string>{"kt/b1"});
    EXPECT_EQ(report.unreachable, std::vector<std::string>{"vb"});
    EXPECT_EQ(kt.requests().back().target, "/agents/b1/telegram/handoff/confirm");
    carries_the_key(kt, "kt");
}

TEST_F(Passes, NothingIsCancelledWhileAMachineIsUnseenOrTooRecent) {
    // The target machine itself gives no answer, so the bot might already be running there.
    // Cancelling would then put it in two places, hence undecided.
    here.route([](const Request&) { return std::pair{0, std::string()}; });
    pending({{"agent", "b1"}, {"bot_id", 9}, {"to", "local/a1"}});
    auto blind = reconcile::reconcile(*relay, peers(), now());
    ASSERT_EQ(blind.undecided.size(), 1u);
    EXPECT_EQ(blind.undecided[0], (std::pair<std::string, std::string>{
                                      "kt/b1", "une machine ne répond pas : impossible d'affirmer que le bot n'est posé nulle part"}));
    // Now every machine answers and the bot is nowhere, but a PUT may still be on its way. The
    // handoff counts as settling until it is old enough, and the relay state must be the same
    // object across the passes.
    here.route([](const Request&) { return view(json::object()); });
    auto early = reconcile::reconcile(*relay, peers(), now());
    EXPECT_EQ(early.settling, 1u);
    // The first two passes may read views and nothing else; a confirm, a cancel or even a key
    // presentation to kt would show here.
    for (const auto& r : kt.requests()) EXPECT_EQ(r.target, "/telegram");
    timing::advance(121s);
    auto late = reconcile::reconcile(*relay, peers(), now());
    EXPECT_EQ(late.cancelled, std::vector<std::string>{"kt/b1"});
    EXPECT_EQ(kt.requests().back().target, "/agents/b1/telegram/handoff/cancel");
    carries_the_key(kt, "kt");
    EXPECT_EQ(late.to_json().dump(),
              R"({"confirmed":[],"cancelled":["kt/b1"],"undecided":[],"settling":0,"unreachable":[],"held":[],"duplicates":[]})");
}

TEST_F(Passes, UnknownBotsAndDuplicatesAreOnlyReported) {
    // One entry gives bot_id 4 and the other only the token "4:x". Both resolve to 4, so the bot
    // is reported once with its two places and neither is touched.
    here.route([](const Request&) { return view({{"bots", {{{"agent", "a1"}, {"bot_id", 4}}, {{"agent", "a2"}, {"token", "4:x"}}}}}); });
    pending({{"agent", "b1"}});
    test_support::LogCapture logs;
    auto report = reconcile::reconcile(*relay, peers(), now());
    EXPECT_EQ(report.undecided, (std::vector<std::pair<std::string, std::string>>{{"kt/b1", "bot sans identité"}}));
    ASSERT_EQ(report.duplicates.size(), 1u);
    EXPECT_EQ(report.duplicates[0].dump(), R"({"bot_id":4,"places":["local/a1","local/a2"]})");
    // The handoff now has an identity but no target, while bot 4 is seen on local. With no "to" it
    // cannot be said that the bot arrived where it should, so it is neither confirmed nor
    // cancelled.
    pending({{"agent", "b1"}, {"bot_id", 4}});
    auto elsewhere = reconcile::reconcile(*relay, peers(), now());
    EXPECT_EQ(elsewhere.undecided.at(0).second, "cible du déplacement inconnue et bot vu ailleurs : rien n'est confirmé ni annulé");
    EXPECT_EQ(kt.requests().size(), 2u); // views only
}

TEST_F(Passes, AHeldTokenGoesOnceItsBotIsSeenAndItsSourceListsNothing) {
    auto& held = relay->moves.held;
    // While bot 9 is seen nowhere the token may be the last copy, so the first pass keeps it. Once
    // local/a1 lists the bot and kt shows no handoff, the next pass drops it.
    held.keep("kt", "b1", "9:x", std::nullopt);
    kt.route([](const Request&) { return view(json::object()); });
    here.route([](const Request&) { return view(json::object()); });
    EXPECT_EQ(reconcile::reconcile(*relay, peers(), now()).held.size(), 1u);
    here.route([](const Request&) { return view({{"bots", {{{"agent", "a1"}, {"bot_id", 9}}}}}); });
    EXPECT_TRUE(reconcile::reconcile(*relay, peers(), now()).held.empty());
}

TEST_F(Passes, ADelayedPassAbsorbsTheRequestsMadeWhileItWaits) {
    test_support::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("KESTRUNE_AGENTS_HOME", (home.path() / "none").c_str(), 1);
    test_support::LogCapture logs;
    // Both variables must point to the temporary directory before the links are made, so that the
    // passes work on an empty home.
    const auto links = LinkState::make();
    reconcile::spawn_reconcile(relay, links, 121s);
    // This second request finds a pass already waiting with the same delay and joins it. Three
    // requests thus give two passes: the one asked for at 0 s and the shared one.
    reconcile::spawn_reconcile(relay, links, 121s);
    reconcile::spawn_reconcile(relay, links, 0s); // at once, whatever waits
    ASSERT_TRUE(test_support::eventually([&] { return logs.count("demandée") == 1; }));
    // The clock moves only once the immediate pass has been logged, so the second line can be put
    // down to the delayed pass alone.
    timing::advance(121s);
    ASSERT_TRUE(test_support::eventually([&] { return logs.count("demandée") == 2; }));
    // A real pause gives a wrongly queued third pass time to log; checking at once could miss it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs.count("demandée"), 2u); // one line per pass
    // The background work is closed before the log capture and the temporary home, both locals of
    // this test, are destroyed.
    links->background->close();
    EXPECT_EQ(reconcile::bot_pending_view(*relay).dump(), R"({"duplicates":[],"held":[]})");
}

} // namespace bots_test

namespace bots_test {

TEST(ReconcileRecord, EveryFieldIsWrittenInItsOrderAnUndecidedOneAsAPair) {
    reconcile::ReconcileReport r;
    r.confirmed = {"kt/a"};
    // An undecided entry is written as a two-element array, place then reason, not as an object.
    // Fields left unset still appear as empty lists, so a reader of the record can count on every
    // key.
    r.undecided = {{"kt/b", "injoignable"}};
    r.settling = 2;
    r.held = {nlohmann::ordered_json{{"machine", "kt"}, {"agent", "c"}}};
    EXPECT_EQ(r.to_json().dump(),
              R"({"confirmed":["kt/a"],"cancelled":[],"undecided":[["kt/b","injoignable"]],"settling":2,"unreachable":[],)"
              R"("held":[{"machine":"kt","agent":"c"}],"duplicates":[]})");
}

} // namespace bots_test
