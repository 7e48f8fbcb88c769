// Messages to an agent through the real route table: who may write, how often, and what the
// sender gets back.
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "api/session_rate.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "fixed_clock.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;

using test_support::NOW;

// Messages go through the route table in process, without an owner key. Each test starts with a
// plain agent, alpha, and the Chief, whose conversation takes only the owner's messages. Since
// claude cannot be launched, accepted messages stay held and can be counted.
class ApiConversation : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        alpha = *store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
        chief = *store::create(home_, {"Chef", "chef", std::nullopt, std::nullopt});
        // alpha and chief are copies taken at creation, so this change shows in the store but not
        // in the member. The tests use only their ids.
        ASSERT_TRUE(store::update(home_, chief.id, [](store::AgentConfig& c) -> std::expected<void, std::string> {
            c.chief = true;
            return {};
        }));
        start();
    }
    void start() {
        // The old daemon is gone before a new one opens the same home, as happens when
        // set_paused() calls this a second time.
        daemon.reset();
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true") /* no launch: messages stay held */;
        // The context keeps this address. The clock is declared before the daemon and so outlives
        // it.
        ctx->clock = &clock;
        const milliseconds hour(3'600'000); // no timer fires during a test
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
    }
    void set_paused(bool paused) {
        ASSERT_TRUE(store::update(home_, alpha.id, [&](store::AgentConfig& c) -> std::expected<void, std::string> {
            c.paused = paused;
            return {};
        }));
        start(); // the runners read the pause from the record as they start
    }
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }

    api::Reply send(const std::string& agent, const Json& body) { return send_raw(agent, body.dump()); }
    // Takes the body as text, for requests that are not objects or whose exact number format
    // matters.
    api::Reply send_raw(const std::string& agent, std::string body) {
        return api::guarded(*daemon, api::Req{"POST", "/agents/" + agent + "/message", std::move(body)});
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string("<none>")); }

    common::ManualClock clock{NOW};
    store::AgentConfig alpha, chief;
    std::shared_ptr<api::Daemon> daemon;
};

// The body may contain LONG or LONGTEXT, which the loop replaces with a text just over the limit.
struct Refusal {
    const char* name;
    const char* body;
    std::uint16_t status;
    const char* error;
};

// Each request is refused, in the order the route checks, with its exact text.
TEST_F(ApiConversation, RefusesEachMalformedMessageWithItsText) {
    // One character over the 64 allowed in an id, and below it one byte over the 8192 allowed in
    // an agent's text.
    const std::string long_id(65, 'a');
    const std::string too_long_agent_text(8'193, 'a');
    // For a client_msg_id the mere presence of from_agent counts, even as the number 3. Text is
    // not required when there are attachments: the blank text next to inbox/a.txt gets the error
    // about the file, while an empty list falls back to "text requis".
    const Refusal table[] = {
        {"id too long", R"({"text":"x","client_msg_id":"LONG"})", 422, "client_msg_id : 1 à 64 caractères [A-Za-z0-9_-]"},
        {"id with a dot", R"({"text":"x","client_msg_id":"a.b"})", 422, "client_msg_id : 1 à 64 caractères [A-Za-z0-9_-]"},
        {"empty id", R"({"text":"x","client_msg_id":""})", 422, "client_msg_id : 1 à 64 caractères [A-Za-z0-9_-]"},
        {"id as a number", R"({"text":"x","client_msg_id":7})", 422, "client_msg_id : 1 à 64 caractères [A-Za-z0-9_-]"},
        {"id from a session", R"({"text":"x","client_msg_id":"m1","from_session":"ok"})", 422,
         "client_msg_id : seulement pour un message de l'app"},
        {"id from an agent of any type", R"({"text":"x","client_msg_id":"m1","from_agent":3})", 422,
         "client_msg_id : seulement pour un message de l'app"},
        {"attachments not a list", R"({"text":"x","attachments":"inbox/a"})", 422, "attachments : liste attendue"},
        {"eleven attachments", R"({"attachments":["1","2","3","4","5","6","7","8","9","10","11"]})", 422,
         "attachments : 10 au plus"},
        {"attachment not a path", R"({"attachments":["inbox/a",1]})", 422, "attachments : chemins inbox/… attendus"},
        {"attachments from a session", R"({"attachments":["inbox/a"],"from_session":"s"})", 422,
         "attachments : seulement pour un message de l'app"},
        {"attachment outside the inbox", R"({"attachments":["../a"]})", 422,
         "pièce jointe : chemin inbox/<fichier> attendu"},
        {"attachment in a subfolder", R"({"attachments":["inbox/a/b"]})", 422,
         "pièce jointe : chemin inbox/<fichier> attendu"},
        {"attachment never uploaded", R"({"attachments":["inbox/a.txt"],"text":"  "})", 422,
         "pièce jointe inconnue : envoie d'abord le fichier (inbox/upload)"},
        {"empty attachments, blank text", R"({"attachments":[],"text":" \n "})", 422, "text requis"},
        {"no text", R"({})", 422, "text requis"},
        {"text not a string", R"({"text":5})", 422, "text requis"},
        {"body not an object", R"(["text"])", 422, "text requis"},
        {"session cleans to nothing", R"({"text":"x","from_session":"@[]"})", 422,
         "from_session : nom de session vide ou invalide"},
        {"session not a text", R"({"text":"x","from_session":3})", 422, "from_session : texte attendu"},
        {"four hops", R"({"text":"x","from_agent":"bob","hops":4})", 422, "message d'agent hors bornes"},
        {"agent text over the bound", R"({"text":"LONGTEXT","from_agent":"bob"})", 422, "message d'agent hors bornes"},
        {"sender cleans to nothing", R"({"text":"x","from_agent":" @ "})", 422, "from_agent invalide"},
        {"agent to the Chief", R"({"text":"x","from_agent":"bob"})", 409, "conversation réservée au propriétaire"},
        {"session to the Chief", R"({"text":"x","from_session":"s"})", 409,
         "la conversation du chef est réservée au propriétaire : dépose une demande (ask_chief)"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::string body = row.body;
        // LONGTEXT has to be replaced first because it begins with LONG. The other way round it
        // would become 65 letters followed by TEXT, and the length limit would not be reached.
        if (auto at = body.find("LONGTEXT"); at != std::string::npos) body.replace(at, 8, too_long_agent_text);
        if (auto at = body.find("LONG"); at != std::string::npos) body.replace(at, 4, long_id);
        // The recipient is chosen by the end of the row's name, so renaming a row can send its
        // message to another agent.
        const std::string& agent = std::string_view(row.name).ends_with("Chief") ? chief.id : alpha.id;
        auto r = send_raw(agent, body);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(error_of(r), row.error);
    }
}

TEST_F(ApiConversation, AnswersUnknownAndUnreadableAgentsByTheStoreFailure) {
    // A plain message and one with attachments must report the same failure, so both are sent here
    // and again for the unreadable record.
    for (const char* body : {R"({"text":"x"})", R"({"attachments":["inbox/a"]})"}) {
        SCOPED_TRACE(body);
        auto missing = send_raw("nobody", body);
        EXPECT_EQ(missing.status, 404);
        EXPECT_THAT(error_of(missing), StartsWith("agent nobody introuvable"));
    }
    // A record stored after the daemon started has no runner.
    auto late = *store::create(home_, {"Tard", "aide", std::nullopt, std::nullopt});
    // The record is in the store, but the answer is the same 404 as for an agent that does not
    // exist.
    auto no_runner = send(late.id, {{"text", "x"}});
    EXPECT_EQ(no_runner.status, 404);
    EXPECT_EQ(error_of(no_runner), "agent tard introuvable");

    // Decided by the kind of failure, not its words: a missing agent whose id reads "illisible"
    // is still unknown.
    EXPECT_EQ(send("illisible", {{"text", "x"}}).status, 404);
    // Opening the stream empties the file, and the temporary closes at the end of the statement,
    // so the broken record is on disk before the next request. The daemon has been running since
    // before the damage, so the 500 shows that the record is read again for each message.
    std::ofstream(home_.agent_dir(alpha.id) / "agent.json") << "{";
    for (const char* body : {R"({"text":"x"})", R"({"attachments":["inbox/a"]})"}) {
        SCOPED_TRACE(body);
        auto unreadable = send_raw(alpha.id, body);
        EXPECT_EQ(unreadable.status, 500);
        EXPECT_THAT(error_of(unreadable), StartsWith("agent.json de alpha illisible"));
    }
}

TEST_F(ApiConversation, AppMessageIsAcceptedWithItsTimeAndHasNoSizeBound) {
    // A from_agent that is not a text does not make this an agent's message. It is taken as the
    // app's, so neither the 8192-byte limit nor the agent rules apply.
    auto r = send(alpha.id, {{"text", std::string(8'193, 'a')}, {"from_agent", 12}});
    ASSERT_EQ(r.status, 202) << error_of(r);
    // Comparing the whole text also shows that the app's reply has no "msg" number, which session
    // and agent replies do carry.
    EXPECT_EQ(common::json::compact(r.body), R"({"from_session":null,"queued":true,"sent_ms":1700000000000})");
    // The Chief's own conversation takes the owner's messages.
    EXPECT_EQ(send(chief.id, {{"text", "bonjour"}}).status, 202);
}

TEST_F(ApiConversation, ResentAppMessageGetsTheFirstReplyMarkedDuplicate) {
    test_support::LogCapture logs;
    const Json body{{"text", "salut"}, {"client_msg_id", "m-1"}};
    auto first = send(alpha.id, body);
    ASSERT_EQ(first.status, 202) << error_of(first);
    // One millisecond short of the ten minutes for which an id is remembered.
    clock.advance_ms(599'999);
    auto again = send(alpha.id, body);
    ASSERT_EQ(again.status, 202);
    // sent_ms is the time of the first send, not of this one: the stored reply comes back with
    // only "duplicate" added.
    EXPECT_EQ(common::json::compact(again.body),
              R"({"duplicate":true,"from_session":null,"queued":true,"sent_ms":1700000000000})");
    EXPECT_EQ(logs.count("[fil] message de l'app en double (même client_msg_id) — ignoré, même réponse"), 1u);

    // The same id to another agent is another message.
    EXPECT_FALSE(send(chief.id, body).body.contains("duplicate"));

    // Ten minutes after the first reply the id is new again.
    clock.advance_ms(1);
    // Now 600000 ms after the first send. The duplicate 1 ms earlier did not prolong the memory,
    // which counts from the first reply.
    auto later = send(alpha.id, body);
    ASSERT_EQ(later.status, 202);
    EXPECT_FALSE(later.body.contains("duplicate"));
    EXPECT_EQ(later.body["sent_ms"], NOW + 600'000);
}

// Resends that race the first delivery wait for its reply: one message is queued, whichever
// thread comes first, and every other send of the id gets that reply marked duplicate.
TEST_F(ApiConversation, RacingResendsQueueTheMessageOnce) {
    // Each round uses a fresh id sent by four threads at once, 40 sends in all, of which 10 may be
    // queued.
    constexpr int ROUNDS = 10, SENDERS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        const Json body{{"text", "course " + std::to_string(round)}, {"client_msg_id", "r-" + std::to_string(round)}};
        // Sized in advance so that each thread writes only its own slot and no lock is needed.
        std::vector<api::Reply> replies(SENDERS);
        {
            // A jthread joins when it is destroyed, so the end of this block waits for all four
            // sends before the replies are read.
            std::vector<std::jthread> senders;
            for (int i = 0; i < SENDERS; ++i) senders.emplace_back([&, i] { replies[i] = send(alpha.id, body); });
        }
        int first = 0;
        for (const auto& r : replies) {
            ASSERT_EQ(r.status, 202) << error_of(r);
            // Counts the replies without the mark. Which thread gets it is left open, but there
            // must be exactly one.
            first += r.body.contains("duplicate") ? 0 : 1;
        }
        EXPECT_EQ(first, 1) << "round " << round;
    }
    auto runner = daemon->runner(alpha.id);
    ASSERT_TRUE(runner);
    // The worker must have settled before the count is read. Nothing can be launched, so each
    // queued message is still held.
    ASSERT_TRUE((*runner)->wait_worker(std::chrono::seconds(10)));
    EXPECT_EQ((*runner)->held_count(), static_cast<std::size_t>(ROUNDS));
}

TEST_F(ApiConversation, RefusedAppMessageIsNotRemembered) {
    set_paused(true);
    const Json body{{"text", "salut"}, {"client_msg_id", "m-2"}};
    // The refusal must not be stored as the reply to m-2. If it were, the retry after the pause
    // would get a duplicate or the old 409 instead of a delivery.
    auto refused = send(alpha.id, body);
    ASSERT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(refused), "paused");
    EXPECT_EQ(refused.body.value("reason", std::string()), "paused");
    set_paused(false);
    auto retried = send(alpha.id, body);
    ASSERT_EQ(retried.status, 202) << error_of(retried);
    EXPECT_FALSE(retried.body.contains("duplicate"));
}

TEST_F(ApiConversation, SessionMessageIsBoundTo8192Bytes) {
    // Exactly at the limit, which is still accepted. The name is cleaned: brackets and outer
    // spaces go and double quotes become single, so the reply shows Revue 'web'.
    auto at_bound = send(alpha.id, {{"text", std::string(8'192, 'a')}, {"from_session", "  [Revue] \"web\" "}});
    ASSERT_EQ(at_bound.status, 202) << error_of(at_bound);
    EXPECT_EQ(at_bound.body["from_session"], "Revue 'web'");
    EXPECT_EQ(at_bound.body["queued"], true);
    EXPECT_EQ(at_bound.body["sent_ms"], NOW);
    // The number given to a session's message, which grows from one message to the next as the
    // shared-limit test checks.
    EXPECT_TRUE(at_bound.body["msg"].is_number_unsigned());

    // One byte more is refused. The same 8193 bytes from the app are accepted.
    auto over = send(alpha.id, {{"text", std::string(8'193, 'a')}, {"from_session", "Revue"}});
    EXPECT_EQ(over.status, 422);
    EXPECT_EQ(error_of(over), "text : 8192 octets au plus pour un message de session");
}

TEST_F(ApiConversation, SessionsAndAgentsOfOneCleanedNameShareThirtyPerMinute) {
    std::uint64_t last_msg = 0;
    // "[bob]" and "@bob" both clean to bob, so 15 rounds of two messages fill the 30 places. The
    // rounds are 1 second apart, at NOW, NOW + 1000 and so on up to NOW + 14000.
    for (int i = 0; i < 15; ++i) {
        auto s = send(alpha.id, {{"text", "x"}, {"from_session", "[bob]"}});
        ASSERT_EQ(s.status, 202) << error_of(s);
        auto a = send(alpha.id, {{"text", "x"}, {"from_agent", "@bob"}});
        ASSERT_EQ(a.status, 202) << error_of(a);
        // An agent gets a shorter reply than a session, with just two fields.
        EXPECT_EQ(a.body.size(), 2u);
        // Numbers rise across both kinds of sender, so they come from one sequence for the
        // recipient.
        EXPECT_GT(a.body["msg"].get<std::uint64_t>(), s.body["msg"].get<std::uint64_t>());
        EXPECT_GT(s.body["msg"].get<std::uint64_t>(), last_msg);
        last_msg = a.body["msg"].get<std::uint64_t>();
        clock.advance_ms(1'000);
    }
    // Only 15 s after the first pair, so all 30 messages still count. The limit is shared but each
    // kind of sender has its own wording.
    auto session = send(alpha.id, {{"text", "x"}, {"from_session", "bob"}});
    EXPECT_EQ(session.status, 429);
    EXPECT_EQ(error_of(session), "trop de messages de cette session : 30 par minute au plus");
    auto agent = send(alpha.id, {{"text", "x"}, {"from_agent", "bob"}});
    EXPECT_EQ(agent.status, 429);
    EXPECT_EQ(error_of(agent), "trop de messages");
    // Another name has its own count, so bob's full window does not hold alice back.
    EXPECT_EQ(send(alpha.id, {{"text", "x"}, {"from_session", "alice"}}).status, 202);

    // 60 s after the first two messages their places are free again, and only theirs.
    clock.set_ms(NOW + 60'000);
    // At NOW + 60000 the pair sent at NOW has left the window, while the pair from NOW + 1000 is
    // 59 s old and still counts. That frees two places: these two messages take them and the third
    // is refused.
    EXPECT_EQ(send(alpha.id, {{"text", "x"}, {"from_session", "bob"}}).status, 202);
    EXPECT_EQ(send(alpha.id, {{"text", "x"}, {"from_agent", "bob"}}).status, 202);
    EXPECT_EQ(send(alpha.id, {{"text", "x"}, {"from_session", "bob"}}).status, 429);
}

TEST(SessionRate, RefusedMessagesTakeNoPlaceInTheWindow) {
    api::SessionRate rate;
    // 29 places at NOW and one at NOW + 30000 make the full 30, so the two tries that follow are
    // refused.
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(rate.allow("s", NOW));
    ASSERT_TRUE(rate.allow("s", NOW + 30'000));
    EXPECT_FALSE(rate.allow("s", NOW + 30'000));
    EXPECT_FALSE(rate.allow("s", NOW + 59'999));
    // The 29 of the first instant are gone; 29 places, not 28, are free.
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(rate.allow("s", NOW + 60'000)) << i;
    // The message from NOW + 30000 still counts, and with the 29 just added the window is full
    // again. Had the two refusals been recorded as well, the loop above would have stopped at 27.
    EXPECT_FALSE(rate.allow("s", NOW + 60'000));
}

TEST(SessionRate, ANewSenderBeyond512PushesOutTheStalest) {
    api::SessionRate rate;
    // Fills the table to exactly 512 senders, each with a last message 1 ms after the one before
    // it. s0 and s1 are at their limit of 30, so being allowed again later proves that they were
    // forgotten.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(rate.allow("s0", NOW));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(rate.allow("s1", NOW + 1));
    for (int i = 2; i < 512; ++i) ASSERT_TRUE(rate.allow("s" + std::to_string(i), NOW + i));
    // Known senders at their limit replace nobody.
    EXPECT_FALSE(rate.allow("s0", NOW + 600));
    // Both are refused while the table is full. If a refusal made room by dropping a sender, the
    // order checked next would be different.
    EXPECT_FALSE(rate.allow("s1", NOW + 600));
    EXPECT_TRUE(rate.allow("new", NOW + 600)); // forgets s0, whose last message is the oldest
    EXPECT_TRUE(rate.allow("s0", NOW + 600));  // a fresh budget; forgets s1
    // s1 was dropped when s0 came back, so it returns as a new sender. The second call shows that
    // it has a whole budget and not a single free place.
    EXPECT_TRUE(rate.allow("s1", NOW + 600));
    EXPECT_TRUE(rate.allow("s1", NOW + 600));
}

TEST_F(ApiConversation, AgentMessageHopsCountAsOneUnlessANonNegativeInteger) {
    test_support::LogCapture logs;
    // The values are put into the body as raw JSON because their written form matters: 3.0 is a
    // float and counts as 1, while the integer 3 further down is kept.
    for (const char* hops : {"-1", "2.5", "3.0", "\"2\"", "null"}) {
        SCOPED_TRACE(hops);
        // Emptied for each value, so the single matching line belongs to the message just sent.
        logs.clear();
        auto r = send_raw(alpha.id, std::string(R"({"text":"x","from_agent":"bob","hops":)") + hops + "}");
        ASSERT_EQ(r.status, 202) << error_of(r);
        EXPECT_EQ(logs.count("message d'un autre agent reçu agent=\"alpha\" hops=1"), 1u);
    }
    logs.clear();
    // Three hops is the most that is accepted. Four is in the table of refusals.
    EXPECT_EQ(send(alpha.id, {{"text", "x"}, {"from_agent", "bob"}, {"hops", 3}}).status, 202);
    EXPECT_EQ(logs.count("hops=3"), 1u);
}

TEST_F(ApiConversation, PausedAgentRefusesBeforeAnyRateTime) {
    set_paused(true);
    for (const char* body : {R"({"text":"x"})", R"({"text":"x","from_session":"s"})"}) {
        SCOPED_TRACE(body);
        auto refused = send_raw(alpha.id, body);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(error_of(refused), "paused");
        EXPECT_EQ(refused.body.value("reason", std::string()), "paused");
    }
    // The pause is noticed before the attachments are looked at: inbox/a.txt was never uploaded,
    // yet the answer speaks of the pause, in a wording of its own.
    auto attached = send(alpha.id, {{"attachments", {"inbox/a.txt"}}});
    EXPECT_EQ(attached.status, 409);
    EXPECT_EQ(error_of(attached), "message non accepté (en pause)");
    // The refused session message above used the same name "s" at the same time. Had it taken a
    // place, the last of these 30 would be refused.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(daemon->session_rate().allow("s", NOW));
}

// The turn controls answer at once; what they ask of the runner is its own to carry out.
TEST_F(ApiConversation, TurnControlsAnswerFromTheRunner) {
    // A null body means that only the status is compared.
    struct Case {
        const char* path;
        std::uint16_t status;
        const char* body;
    };
    // The rows run in order on one daemon. Nothing has been said to alpha, so stop and new succeed
    // with nothing to act on, while renew is refused for lack of a conversation to sum up.
    const Case table[] = {
        {"/agents/alpha/stop", 200, R"({"ok":true})"},
        {"/agents/alpha/new", 200, R"({"ok":true})"},
        {"/agents/alpha/renew", 409, R"({"error":"pas encore de conversation à résumer"})"},
        {"/agents/ghost/stop", 404, nullptr},
        {"/agents/ghost/new", 404, nullptr},
        {"/agents/ghost/renew", 404, nullptr},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.path);
        auto r = api::guarded(*daemon, api::Req{"POST", c.path, ""});
        EXPECT_EQ(r.status, c.status);
        if (c.body) {
            EXPECT_EQ(r.body.dump(), c.body);
        }
    }
    // There is still no conversation, but the answer to renew changes, so the pause is checked
    // before that.
    set_paused(true);
    auto paused = api::guarded(*daemon, api::Req{"POST", "/agents/alpha/renew", ""});
    EXPECT_EQ(paused.status, 409);
    EXPECT_EQ(error_of(paused), "agent en pause");
}

} // namespace
