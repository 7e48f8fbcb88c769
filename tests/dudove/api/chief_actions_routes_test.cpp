// The Chief's outbox and action routes in a real daemon, with the owner's cards on the loopback
// Bot API stand-in: posting, the owner's decision in the app, leases, the watcher's extra gate and
// the sweep of the outbox the app fetches.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/routes.hpp"
#include "botapi.hpp"
#include "chief/board.hpp"
#include "chief/mail.hpp"
#include "common/clock.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram/format.hpp"
#include "telegram_daemon.hpp"

// Named: the test sources of a layer are compiled together.
namespace actions_routes_test {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
namespace fs = std::filesystem;
namespace actions = chief::actions;
using test_support::eventually;

// Sends requests straight into a daemon's handler and checks three places for the effect: the
// reply, the files under the home directory, and the calls recorded by a fake Bot API. The fixture
// builds the fake first, then the agents and settings, then the daemon that reads them, with a
// manual clock shared by all. An action moves from posting to the owner's decision, then to a
// lease and delivery, so each step in a test needs the id, card or lease returned by an earlier
// one. The later tests age the outbox by rewriting its file, or gate an action after it was
// posted.
constexpr std::int64_t OWNER = 111;
// Must be registered through the owner-key route before a decision that carries it is accepted.
const std::string KEY(32, 'K');

class ChiefActionRoutes : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // here before home_ is used.
        if (HasFatalFailure()) return;
        botapi = test_support::start_botapi();
        ASSERT_TRUE(botapi);
        telegram::TgEnv env = telegram::TgEnv::with_base(botapi->base_url());
        // Failed card sends are retried; the gate test queues three failures in a row and would
        // wait out the normal delay without this.
        env.card_retry = 1ms;
        // Index 0 is the Chief, so token_of(0) names the Chief's bot when a test injects send
        // failures. Bob has a bot too but no rights on the outbox.
        ids = test_support::agents_with_bots(home_, *botapi, {"Chef", "Bob"}, [](std::size_t i, store::AgentConfig& c) {
            if (i == 0) c.chief = true;
        });
        // The owner's user id doubles as the chat id that the cards are sent to.
        test_support::write_telegram(home_.root / "settings.json",
                                     {{"allowed_users", Json::array({{{"id", OWNER}, {"username", "u1"}}})},
                                      {"owner_user_id", OWNER}});
        ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // A raw pointer into the fixture: it must be set before the daemon starts using the
        // context, and the clock must outlive both.
        ctx->clock = &clock;
        api::Timing timing;
        // One hour for each of these periods keeps background passes out of a test, so a sweep or
        // an edit seen in a test comes from the request it made.
        for (auto* t : {&timing.quota_first, &timing.quota_period, &timing.first_deadline, &timing.sweep_every,
                        &timing.team_every, &timing.scheduler_every, &timing.quota_wait, &timing.flush_every})
            *t = 3'600'000ms;
        daemon = api::Daemon::with_telegram(ctx, env, timing);
    }
    // The daemon goes first because it may still be talking to the fake Bot API, and the home
    // directory goes last because the daemon works in it. Both resets are harmless when SetUp
    // stopped early.
    void TearDown() override {
        daemon.reset();
        botapi.reset();
        HomeFixture::TearDown();
    }

    // Calls the handler in process, with no socket; a GET also carries the default empty object as
    // its body.
    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)});
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }
    // The agent is written after the copy, so it replaces any agent already in the request.
    api::Reply post(const Json& request, const std::string& agent = "chef") {
        Json body = request;
        body["agent"] = agent;
        return call("POST", "/chief/outbox", body);
    }
    fs::path outbox() const { return actions::Board::chief().path(home_); }
    // A missing file reads as an empty inbox, so a test can count mails before the first one is
    // written.
    std::vector<Json> inbox() const {
        auto bytes = common::file::read(home_.root / "chief-inbox.json");
        return bytes ? common::json::parse(*bytes)->get<std::vector<Json>>() : std::vector<Json>{};
    }
    // The cards sent with buttons, in order.
    std::vector<fakes::BotRequest> cards() const {
        std::vector<fakes::BotRequest> out;
        for (auto& r : botapi->requests("sendMessage"))
            if (r.json.contains("reply_markup")) out.push_back(std::move(r));
        return out;
    }
    // The text the card's message was edited to, once edited.
    std::string edited(std::int64_t message) const {
        // The edit may arrive after the reply that caused it, hence the polling. Later matches
        // overwrite earlier ones, so the latest edit wins; after ten seconds without one the
        // result is empty and the caller's comparison fails.
        std::string out;
        eventually([&] {
            for (const auto& r : botapi->requests("editMessageText"))
                if (r.json["message_id"] == message) out = r.json["text"];
            return !out.empty();
        }, 10s);
        return out;
    }
    actions::TgCard tg_of(const std::string& card) const {
        return actions::card_tg_on(actions::Board::chief(), home_, card).value_or(actions::TgCard{});
    }
    // A closed card keeps its whole original text and gains a blank line and the escaped note in
    // bold, so the expected text depends on the html stored when the card was sent.
    static std::string closed(const actions::TgCard& tg, std::string_view note) {
        return tg.html + "\n\n<b>" + telegram::format::escape(note) + "</b>";
    }

    // Declared before the context and the daemon, so it is destroyed after them.
    common::ManualClock clock;
    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<runner::Ctx> ctx;
    std::shared_ptr<api::Daemon> daemon;
    std::vector<std::string> ids;
};

// Follows one gated action through its whole life. The order of the calls matters, as each refusal
// is checked just before the step that makes the same call succeed.
TEST_F(ChiefActionRoutes, OnlyTheChiefPostsAndAGatedActionGoesToTheOwnerWhoDecidesInTheApp) {
    // An unknown name and an empty one get the same answer as an existing agent that is not the
    // Chief.
    for (const std::string agent : {"bob", "nobody", ""}) {
        auto refused = post(Json{{"kind", "sessions"}}, agent);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(error_of(refused), "réservé au chef");
    }
    // The refusal comes before any write: not even an empty outbox file is created.
    EXPECT_FALSE(fs::exists(outbox()));

    auto mail = post(Json{{"kind", "send"}, {"to", "bob"}, {"text", "salut"}});
    EXPECT_EQ(mail.status, 200);
    EXPECT_EQ(mail.body.size(), 1u);
    EXPECT_EQ(mail.body["id"].get<std::string>().size(), 16u);
    EXPECT_EQ(error_of(post(Json::object())), "kind : send, read ou look");
    // Refused for its arguments, and not stored: the count at the end of the test would otherwise
    // be three.
    auto bad = post(Json{{"kind", "session_read"}, {"args", {{"session", "x"}}}});
    EXPECT_EQ(bad.status, 422);

    // Listing sessions needs no approval, so the reply has only the id and the flag, with no card
    // fields.
    auto free = post(Json{{"kind", "sessions"}});
    EXPECT_EQ(free.status, 200);
    EXPECT_EQ(free.body["attente_accord"], false);
    EXPECT_EQ(free.body.size(), 2u);

    auto gated = post(Json{{"kind", "agent_create"}, {"args", {{"nom", "Nova"}, {"role", "aide"}}}});
    ASSERT_EQ(gated.status, 200) << gated.body.dump();
    const std::string id = gated.body["id"], card = gated.body["card"];
    EXPECT_EQ(gated.body, (Json{{"id", id}, {"attente_accord", true}, {"card", card}, {"sent", true},
                                {"card_error", nullptr}, {"why", "création d'un agent"}}));
    // No polling is needed, since the reply already reported the card as sent. The mail and the
    // free action produced no message with buttons.
    ASSERT_EQ(cards().size(), 1u);
    const auto sent = cards()[0];
    EXPECT_EQ(sent.json["chat_id"], OWNER);
    // The button data carries the card's id, not the action's; the "ca" prefix differs from the
    // "ct" used for request cards.
    EXPECT_EQ(sent.json["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "ca:" + card + ":y");
    EXPECT_TRUE(sent.json["text"].get<std::string>().starts_with("🧭 Le Chef veut créer l'agent « Nova »"));
    const actions::TgCard tg = tg_of(card);
    EXPECT_EQ(tg.chat_id, OWNER);
    // The stored html must equal what was sent, because the closing edit is built from it.
    EXPECT_EQ(tg.html, sent.json["text"]);

    auto pending = call("GET", "/chief/actions");
    ASSERT_EQ(pending.status, 200);
    // Only the action awaiting a decision is listed, although the free one is in the outbox as
    // well.
    ASSERT_EQ(pending.body.size(), 1u);
    EXPECT_EQ(pending.body[0]["card"], card);
    EXPECT_EQ(pending.body[0]["resume"], "créer l'agent « Nova »");

    auto early = call("POST", "/chief/outbox/" + id + "/take");
    EXPECT_EQ(early.status, 403);
    EXPECT_EQ(error_of(early), "action sans accord du propriétaire");

    // Only the app's launch key decides, and only once.
    const std::string decide = "/chief/actions/" + card + "/decide";
    EXPECT_EQ(error_of(call("POST", decide, Json{{"accept", true}})), "décision réservée à la page Chef de l'app");
    ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", KEY}}).status, 200);
    // A string is not converted to a boolean, and the failed call does not use up the decision:
    // the next one succeeds.
    auto not_bool = call("POST", decide, Json{{"accept", "oui"}, {"owner_key", KEY}});
    EXPECT_EQ(not_bool.status, 422);
    EXPECT_EQ(error_of(not_bool), "accept : vrai ou faux");
    auto done = call("POST", decide, Json{{"accept", true}, {"owner_key", KEY}});
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, (Json{{"done", true}}));
    EXPECT_EQ(edited(tg.message_id), closed(tg, "✅ décidé dans l'app : accepté"));
    // The opposite answer comes too late and changes nothing; the action can still be taken below.
    auto again = call("POST", decide, Json{{"accept", false}, {"owner_key", KEY}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_of(again), "déjà décidée");
    auto unknown = call("POST", "/chief/actions/zz/decide", Json{{"accept", false}, {"owner_key", KEY}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error_of(unknown), "action inconnue");

    // One lease at a time; only it is handed back or delivered.
    auto taken = call("POST", "/chief/outbox/" + id + "/take");
    ASSERT_EQ(taken.status, 200);
    const std::string lease = taken.body["lease"];
    EXPECT_EQ(lease.size(), 32u);
    EXPECT_EQ(taken.body["taken"], true);
    EXPECT_EQ(call("POST", "/chief/outbox/" + id + "/take").status, 409);
    // A failed release leaves the current lease valid, as the next call shows by using it.
    auto wrong = call("POST", "/chief/outbox/" + id + "/untake", Json::object());
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(error_of(wrong), "bail inconnu : seule la prise en cours se rend");
    EXPECT_EQ(call("POST", "/chief/outbox/" + id + "/untake", Json{{"lease", lease}}).body, (Json{{"released", true}}));
    // Taking again issues a different lease, so a holder that gave its lease back cannot report
    // the delivery with the old one.
    const std::string lease2 = call("POST", "/chief/outbox/" + id + "/take").body["lease"];
    EXPECT_EQ(error_of(call("POST", "/chief/outbox/" + id + "/delivered", Json{{"lease", lease}})), "bail inconnu");
    EXPECT_EQ(call("POST", "/chief/outbox/" + id + "/delivered", Json{{"lease", lease2}}).body,
              (Json{{"delivered", true}}));

    EXPECT_EQ(call("DELETE", "/chief/outbox/" + id).body, (Json{{"ok", true}}));
    // Deleting an entry that is already gone gives the same answer, so a client may repeat the
    // call.
    EXPECT_EQ(call("DELETE", "/chief/outbox/" + id).body, (Json{{"ok", true}}));
    auto left = chief::mail::read_outs(outbox());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 2u); // the mail and the free action
}

// The fetch itself does the sweep. The first action expires undecided, the second is refused at
// decision time, and each path closes its card with its own note.
TEST_F(ChiefActionRoutes, TheAppsFetchSweepsOldActionsClosesTheirCardsAndTellsTheChiefOnce) {
    auto old = post(Json{{"kind", "agent_create"}, {"args", {{"nom", "Vieux"}}}});
    auto late = post(Json{{"kind", "session_open"}, {"args", {{"projet", "p"}, {"text", "go"}}}});
    ASSERT_EQ(old.status, 200);
    ASSERT_EQ(late.status, 200);
    // Read before the entries are aged, since the expected closing texts need the original html
    // and message ids.
    const actions::TgCard old_tg = tg_of(old.body["card"]), late_tg = tg_of(late.body["card"]);
    ASSERT_NE(old_tg.message_id, 0);
    post(Json{{"kind", "send"}, {"to", "bob"}});
    // Both actions posted a day ago.
    auto list = chief::mail::read_outs(outbox());
    ASSERT_TRUE(list);
    // The clock stands still, so each entry becomes exactly LIFETIME_MS old: that age already
    // counts as expired. The mail is aged as well, yet survives the sweep below because the limit
    // applies to actions only.
    for (auto& e : *list) e.at_ms -= actions::LIFETIME_MS;
    ASSERT_TRUE(chief::mail::write_records(outbox(), *list, actions::entry_json));

    // A decision a day after posting is too late: the card says so.
    ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", KEY}}).status, 200);
    auto expired = call("POST", "/chief/actions/" + late.body["card"].get<std::string>() + "/decide",
                        Json{{"accept", true}, {"owner_key", KEY}});
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(error_of(expired), "expirée");
    EXPECT_EQ(edited(late_tg.message_id), closed(late_tg, "⌛ expirée, rien n'a été fait"));

    auto listed = call("GET", "/chief/outbox");
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    ASSERT_EQ(listed.body.size(), 1u);
    EXPECT_EQ(listed.body[0]["kind"], "send");
    EXPECT_EQ(edited(old_tg.message_id), closed(old_tg, "⌛ expirée (24 h sans décision), rien n'a été fait"));
    const auto mails = inbox();
    // Both actions left the outbox and two mails arrived; the one about the first posted action
    // comes first.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0]["from"], "veilleur");
    EXPECT_EQ(mails[0]["text"], "action " + old.body["id"].get<std::string>() +
                                    " (créer l'agent « Vieux ») expirée (24 h sans accord ni distribution) : rien "
                                    "n'a été fait");

    // Replacing a file by renaming a new one over it changes the inode. An equal inode shows that
    // a fetch with nothing to sweep does not replace the outbox.
    struct stat before {};
    ASSERT_EQ(::stat(outbox().c_str(), &before), 0);
    EXPECT_EQ(call("GET", "/chief/outbox").body, listed.body);
    struct stat after {};
    ASSERT_EQ(::stat(outbox().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(inbox().size(), 2u);

    std::ofstream(outbox(), std::ios::trunc) << "{";
    auto unreadable = call("GET", "/chief/outbox");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_TRUE(error_of(unreadable).starts_with(home::quoted(outbox()) + " illisible : "));
    // The damaged file must stay as it is; writing an empty list over it would lose whatever it
    // still holds.
    EXPECT_EQ(common::file::read(outbox()).value_or(""), "{");
}

// Starts from an action that needs no approval and adds reasons to it one at a time. A new reason
// replaces the card, while a repeated one changes nothing.
TEST_F(ChiefActionRoutes, TheWatchersGateSendsANewCardClosesTheOldOneAndMailsTheChief) {
    const std::string id = post(Json{{"kind", "sessions"}}).body["id"];
    const std::string gate = "/chief/outbox/" + id + "/gate";
    // None of these three refusals sets the gate, since the first valid call below still answers
    // that it is new.
    EXPECT_EQ(error_of(call("POST", gate, Json{{"why", 3}})), "why requis");
    EXPECT_EQ(error_of(call("POST", gate, Json{{"why", "autre"}})), "raison inconnue");
    EXPECT_EQ(error_of(call("POST", "/chief/outbox/zz/gate", Json{{"why", "bypass"}})), "action inconnue");

    // A base_sha of the wrong type does not make the call fail.
    auto first = call("POST", gate, Json{{"why", "bypass"}, {"base_sha", 12}});
    ASSERT_EQ(first.status, 200) << first.body.dump();
    const std::string card = first.body["card"];
    EXPECT_EQ(first.body, (Json{{"card", card}, {"gate", true}, {"new", true}, {"sent", true}}));
    // The same reason again makes no card and no second mail, so the watcher can repeat its call.
    EXPECT_EQ(call("POST", gate, Json{{"why", "bypass"}}).body, (Json{{"gate", true}, {"new", false}}));
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_EQ(inbox()[0], (Json{{"machine", "local"}, {"from", "veilleur"},
                                {"text", "action " + id + " (lister les sessions) : en attente du tap du propriétaire "
                                                          "(la session visée tourne sans demande de permissions)"}}));
    // Must be read before the next gate call, which replaces this card.
    const actions::TgCard old_tg = tg_of(card);

    // The card cannot reach Telegram: the gate stays and the Chief learns why.
    for (int i = 0; i < 3; ++i)
        botapi->fail_next(test_support::token_of(0), "sendMessage", fakes::Fault::api(400, "Bad Request: nope"));
    // The call succeeds without Telegram: the reply says the card was not sent, but it has a new
    // id and the action still needs approval.
    auto second = call("POST", gate, Json{{"why", "skill_existant"}, {"base_sha", std::string(64, 'b')}});
    ASSERT_EQ(second.status, 200) << second.body.dump();
    EXPECT_EQ(second.body["sent"], false);
    EXPECT_NE(second.body["card"], card);
    EXPECT_EQ(edited(old_tg.message_id), closed(old_tg, "↪️ remplacée par une nouvelle carte (raison ajoutée)"));
    ASSERT_EQ(inbox().size(), 2u);
    // Reasons add up: the text names the first and the second, separated by a semicolon, and
    // points to the page where the owner can still decide.
    EXPECT_EQ(inbox()[1]["text"], "action " + id +
                                      " (lister les sessions) : accord du propriétaire exigé (la session visée tourne "
                                      "sans demande de permissions ; remplace un skill existant) ; carte non remise, "
                                      "valide sur la page Chef");
}

} // namespace actions_routes_test
