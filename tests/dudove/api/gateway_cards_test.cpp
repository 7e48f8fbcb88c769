// Approval cards, card buttons, action cards, the bot hand-over and the bot profile, in a real
// daemon against the loopback Bot API stand-in; the agents' claude is the scripted stand-in.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "common/clock.hpp"
#include "api/routes.hpp"
#include "botapi.hpp"
#include "browser/sites.hpp"
#include "chief/board.hpp"
#include "chief/cards.hpp"
#include "chief/hostcards.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "gateway/polling.hpp"
#include "gateway/site_card.hpp"
#include "log_capture.hpp"
#include "policy/approvals.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "telegram/format.hpp"
#include "telegram_daemon.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
namespace fs = std::filesystem;
using test_support::eventually;
using test_support::token_of;

constexpr std::int64_t U1 = 111;       // allowed, and the owner
constexpr std::int64_t U2 = 222;       // allowed, not the owner
constexpr std::int64_t STRANGER = 999; // not allowed
constexpr std::int64_t CARDS_GROUP = -1001;

// The line that ends a scripted turn successfully; the scenarios place it after the approvals they
// wait for.
const std::string RESULT = R"(out {"type":"result","subtype":"success","is_error":false,"result":"ok"})";

// Builds one scripted permission request. `id` is the name a later "await" step uses and the one
// the filed approval carries as its request_id. `dump` escapes the input, so the request stays on
// one line.
std::string request(std::string_view id, std::string_view tool, const Json& input) {
    Json line = {{"type", "control_request"},
                 {"request_id", std::string(id)},
                 {"request", {{"subtype", "can_use_tool"}, {"tool_name", std::string(tool)}, {"input", input}}}};
    return "out " + line.dump();
}

class GatewayCards : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        botapi = test_support::start_botapi();
        ASSERT_TRUE(botapi);
        env = telegram::TgEnv::with_base(botapi->base_url());
        stdin_ = dir_ / "stdin.txt";
        test_support::scripted_claude(dir_ / "claude-config", stdin_);
    }
    void TearDown() override {
        daemon.reset();
        botapi.reset();
        test_support::end_scripted_claude();
        HomeFixture::TearDown();
    }

    void scenario(const std::vector<std::string>& steps) { test_support::scripted_steps(dir_ / "scenario", steps); }

    // Agents with a bot each ("{id}_bot"); U1 (the owner) and U2 allowed; `group` configured.
    void agents(const std::vector<std::string>& names, bool group = false,
                const std::function<void(std::size_t, store::AgentConfig&)>& shape = {}) {
        // Bots follow the order of `names`: token_of(0) belongs to the first agent, which is why
        // tests address a bot by index.
        ids = test_support::agents_with_bots(home_, *botapi, names, shape);
        Json tg = {{"allowed_users", Json::array({{{"id", U1}, {"username", "u1"}}, {{"id", U2}, {"username", "u2"}}})},
                   {"owner_user_id", U1}};
        // With a group configured, the approvals raised through `ask` have their cards sent there;
        // the tests using them check for this chat.
        if (group) tg["group_chat_id"] = CARDS_GROUP;
        test_support::write_telegram(home_.root / "settings.json", tg);
    }

    // The default path names no program, so a test that needs an agent turn has to pass the
    // scripted claude explicitly.
    void start(const fs::path& claude = "/nonexistent/claude") {
        ctx = runner::Ctx::create(home_, claude, "/bin/true");
        ctx->clock = &clock;
        // Shortened so that stopping a scripted agent does not hold up the end of a test.
        ctx->runner_timing.kill_after = 300ms;
        ctx->runner_timing.kill_wait = 200ms;
        api::Timing timing;
        // Pushes each listed timer to 3,600,000 ms, one hour. Periodic work would otherwise add
        // requests and log lines to the ones the tests count.
        for (auto* t : {&timing.quota_first, &timing.quota_period, &timing.first_deadline, &timing.sweep_every,
                        &timing.team_every, &timing.scheduler_every, &timing.quota_wait, &timing.flush_every})
            *t = 3'600'000ms;
        daemon = api::Daemon::with_telegram(ctx, env, timing);
    }

    telegram::Gateway& gateway() { return *daemon->gateway(); }

    // A press with the presser's own username.
    void press(std::size_t bot, std::int64_t chat, std::int64_t user, std::int64_t message, std::string_view data) {
        // Presses are numbered from 1, so the first has the id "cb-1" and is looked up with
        // answer_of(1). The username follows from the user: 222 / 111 gives "u2". A positive chat
        // is sent as private, a negative one as a supergroup.
        const Json query = {{"id", "cb-" + std::to_string(++presses)},
                            {"from", {{"id", user}, {"is_bot", false}, {"first_name", "U"},
                                      {"username", "u" + std::to_string(user / 111)}}},
                            {"chat_instance", "1"},
                            {"data", std::string(data)},
                            {"message", {{"message_id", message}, {"date", 1}, {"chat", {{"id", chat},
                                          {"type", chat > 0 ? "private" : "supergroup"}}}}}};
        botapi->push_update(token_of(bot), {{"callback_query", query}});
    }
    // The text the press with this id was answered with, once answered.
    std::optional<std::string> answer_of(int id, std::chrono::milliseconds limit = 20s) {
        // Stays empty when no answer comes within the limit, which differs from an answer without
        // text: that one gives an empty string.
        std::optional<std::string> out;
        eventually([&] {
            for (const auto& r : botapi->requests("answerCallbackQuery"))
                if (r.json.value("callback_query_id", "") == "cb-" + std::to_string(id)) out = r.json.value("text", "");
            return out.has_value();
        }, limit);
        return out;
    }
    std::vector<fakes::BotRequest> cards() const {
        std::vector<fakes::BotRequest> out;
        for (auto& r : botapi->requests("sendMessage"))
            if (r.json.contains("reply_markup")) out.push_back(std::move(r));
        return out;
    }
    // Gives an empty string while the file does not exist, so it can be polled before the scripted
    // claude has received anything.
    std::string claude_stdin() const { return common::file::read(stdin_).value_or(""); }
    // An approval the runner would have filed, as the bus announces it.
    void ask(const std::string& id, const std::string& agent, const std::string& tool, const std::string& summary) {
        // Only the event is emitted; nothing is added to ctx->approvals. This lets a test drive
        // the gateway's cards without an agent turn behind them.
        permissions::Pending p;
        p.id = id;
        p.agent = agent;
        p.tool = tool;
        p.summary = summary;
        ctx->bus->emit(events::Event::ApprovalAsked{p.to_json()});
    }

    common::ManualClock clock;
    telegram::TgEnv env;
    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<runner::Ctx> ctx;
    std::shared_ptr<api::Daemon> daemon;
    std::vector<std::string> ids;
    fs::path stdin_;
    int presses = 0;
};

TEST_F(GatewayCards, OnlyTheAllowedPresserOnTheCardsOwnMessageDecidesOnce) {
    // The scripted turn asks to run a command and then waits for the answer to r1, so the approval
    // stays open until a press settles it.
    scenario({"read", R"(out {"type":"system","subtype":"init","session_id":"s1"})",
              request("r1", "Bash", {{"command", "sudo reboot"}}), "await r1", RESULT});
    agents({"Alpha"});
    start(FAKE_CLAUDE_BIN);
    test_support::LogCapture logs;
    // The user's own message is number 1 in this private chat, which makes the card number 2
    // below.
    const std::int64_t asked_in = 1;
    botapi->push_text(token_of(0), U1, U1, "redémarre");

    ASSERT_TRUE(eventually([&] { return !cards().empty(); }));
    const auto card = cards().front();
    const std::string text = card.json["text"];
    EXPECT_TRUE(text.starts_with("🔐 <b>Alpha</b> veut : <code>")) << text;
    EXPECT_EQ(card.json["chat_id"], U1);
    EXPECT_EQ(card.json["reply_parameters"]["message_id"], asked_in);
    auto pending = ctx->approvals->list();
    ASSERT_EQ(pending.size(), 1u);
    const std::string id = pending.front().id;
    const auto& row = card.json["reply_markup"]["inline_keyboard"][0];
    // The button carries the approval's id and the choice, "ap:<id>:allow". This is all a press
    // brings back, so the gateway has to check the presser and the message itself.
    EXPECT_EQ(row[0]["callback_data"], "ap:" + id + ":allow");
    EXPECT_EQ(row[1]["callback_data"], "ap:" + id + ":deny");
    // The card is followed once its send is confirmed.
    const std::int64_t card_message = 2;
    ASSERT_TRUE(logs.wait_for("telegram: message envoyé", 10s));
    EXPECT_EQ(botapi->message_text(token_of(0), U1, card_message), text);

    press(0, STRANGER, STRANGER, card_message, "ap:" + id + ":allow");
    EXPECT_EQ(answer_of(1), "⛔ non autorisé");
    // An allowed user and a valid id are not enough: message 9 is not the card, so the press is
    // refused.
    press(0, U1, U1, card_message + 7, "ap:" + id + ":allow");
    EXPECT_EQ(answer_of(2), "⛔ ce bouton n'appartient pas à ce message");
    // Neither refused press used up the approval or sent anything to claude; the real press below
    // still finds it open.
    EXPECT_EQ(ctx->approvals->list().size(), 1u);
    EXPECT_EQ(claude_stdin().find("control_response"), std::string::npos);

    press(0, U1, U1, card_message, "ap:" + id + ":allow");
    EXPECT_EQ(answer_of(3), "✅ autorisé par @u1");
    ASSERT_TRUE(eventually([&] { return !botapi->requests("editMessageText").empty(); }));
    const auto edit = botapi->requests("editMessageText").front();
    EXPECT_EQ(edit.json["message_id"], card_message);
    // The verdict is added below the original text, so the chat keeps a record of what was
    // allowed. The empty keyboard checked next removes the buttons.
    EXPECT_EQ(edit.json["text"], text + "\n\n<b>✅ autorisé par @u1</b>");
    EXPECT_EQ(edit.json["reply_markup"]["inline_keyboard"], Json::array());
    ASSERT_TRUE(eventually([&] { return claude_stdin().find(R"("behavior":"allow")") != std::string::npos; }));
    EXPECT_TRUE(ctx->approvals->list().empty());

    // The opposite choice after the decision changes nothing: claude receives no denial and the
    // card is not edited a second time.
    press(0, U1, U1, card_message, "ap:" + id + ":deny");
    EXPECT_EQ(answer_of(4), "déjà traité");
    EXPECT_EQ(claude_stdin().find(R"("behavior":"deny")"), std::string::npos);
    EXPECT_EQ(botapi->requests("editMessageText").size(), 1u);
}

// An approval settled in the app: its card still queued is never sent; one already sent is
// closed with the app's line.
TEST_F(GatewayCards, AnAppDecisionDropsAQueuedCardAndClosesASentOne) {
    agents({"Alpha"}, true);
    start();
    test_support::LogCapture logs;
    const auto asked = [&](const std::string& id) { ask(id, "alpha", "Bash", "sudo reboot"); };
    const auto resolved = [&](const std::string& id) {
        ctx->bus->emit(events::Event::ApprovalResolved{id, "alpha", "allowed"});
    };

    // The group's earlier message holds the card back in the outbox while it is settled.
    botapi->fail_next(token_of(0), "sendMessage", fakes::Fault::delayed(800ms));
    gateway().send_md("alpha", CARDS_GROUP, std::nullopt, "avant");
    ASSERT_TRUE(eventually([&] { return botapi->requests("sendMessage").size() == 1; }));
    asked("q-1");
    resolved("q-1");
    // Waiting for this line first matters: an empty card list alone could just mean that the card
    // has not gone out yet.
    ASSERT_TRUE(logs.wait_for("telegram: validation tranchée avant l'envoi — message non envoyé", 10s));
    EXPECT_TRUE(cards().empty());

    asked("q-2");
    ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
    // The second confirmed message is the card, after "avant". It must be confirmed before the
    // decision, as the gateway needs its message number to edit it.
    ASSERT_TRUE(logs.wait_for("telegram: message envoyé", 10s, 2));
    resolved("q-2");
    ASSERT_TRUE(eventually([&] { return botapi->requests("editMessageText").size() == 1; }));
    const auto edit = botapi->requests("editMessageText").front();
    EXPECT_EQ(edit.json["text"], cards().front().json["text"].get<std::string>() + "\n\n<b>✅ autorisé depuis l'app</b>");
    EXPECT_EQ(edit.json["chat_id"], CARDS_GROUP);
}

// A card Telegram took only as plain text is closed as plain text: its bare "<" would make an HTML
// edit fail and leave the buttons of a decided card. A later press naming an unknown approval
// leaves that closed card alone, while any other message pressed that way is closed as expired.
TEST_F(GatewayCards, APlainTextCardClosesInPlainTextAndStaysClosed) {
    agents({"Alpha"}, true);
    start();
    test_support::LogCapture logs;
    // Refuses the first try as Telegram does with markup it cannot read; the gateway then sends
    // the same card again without a parse mode.
    botapi->fail_next(token_of(0), "sendMessage",
                      fakes::Fault::api(400, "Bad Request: can't parse entities: Unsupported start tag"));
    ask("q-1", "alpha", "Bash", "test 1 <2 && echo ok");
    ASSERT_TRUE(logs.wait_for("telegram: HTML refusé — renvoi en texte brut", 10s));
    ASSERT_TRUE(logs.wait_for("telegram: message envoyé", 10s));
    // The refused try received no number, so the card that got through is message 1 although two
    // requests were recorded.
    const std::int64_t card = 1;
    const auto plain = botapi->message_text(token_of(0), CARDS_GROUP, card);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("test 1 <2 && echo ok"), std::string::npos) << *plain;
    ASSERT_EQ(cards().size(), 2u);
    EXPECT_FALSE(cards().back().json.contains("parse_mode"));
    EXPECT_FALSE(botapi->message_buttons(token_of(0), CARDS_GROUP, card)->empty());

    ctx->bus->emit(events::Event::ApprovalResolved{"q-1", "alpha", "allowed"});
    ASSERT_TRUE(eventually([&] { return botapi->requests("editMessageText").size() == 1; }));
    const auto edit = botapi->requests("editMessageText").front();
    EXPECT_FALSE(edit.json.contains("parse_mode"));
    // The verdict comes without bold tags here, since in plain text they would be shown literally.
    EXPECT_EQ(edit.json["text"], *plain + "\n\n✅ autorisé depuis l'app");
    ASSERT_TRUE(logs.wait_for("telegram: message modifié", 10s));
    EXPECT_EQ(botapi->message_text(token_of(0), CARDS_GROUP, card), *plain + "\n\n✅ autorisé depuis l'app");
    EXPECT_EQ(botapi->message_buttons(token_of(0), CARDS_GROUP, card), Json::array());
    EXPECT_EQ(logs.count("telegram: envoi abandonné"), 0u);

    // A press naming an approval this daemon never knew, on the closed card, then on another message.
    gateway().send_md("alpha", CARDS_GROUP, std::nullopt, "autre");
    ASSERT_TRUE(logs.wait_for("telegram: message envoyé", 10s, 2));
    // The closed card already shows its verdict; an edit to "expired" would overwrite the record
    // of the decision.
    press(0, CARDS_GROUP, U1, card, "ap:inconnue:allow");
    EXPECT_EQ(answer_of(1), "⌛ demande expirée ou déjà traitée");
    press(0, CARDS_GROUP, U1, card + 1, "ap:inconnue:allow");
    EXPECT_EQ(answer_of(2), "⌛ demande expirée ou déjà traitée");
    // Edits of one chat go out in order: one of the closed card would come before this one.
    ASSERT_TRUE(eventually([&] {
        auto edits = botapi->requests("editMessageText");
        return !edits.empty() && edits.back().json["message_id"] == card + 1;
    }));
    // One edit closed q-1's card and one closed message 2; the press on the closed card added
    // none.
    EXPECT_EQ(botapi->requests("editMessageText").size(), 2u);
    EXPECT_EQ(botapi->message_text(token_of(0), CARDS_GROUP, card), *plain + "\n\n✅ autorisé depuis l'app");
}

// A member without a bot: the first request its lead may decide wakes the lead, with no card;
// the day's wake once used, the next one goes to the owner through the lead's bot, in private.
TEST_F(GatewayCards, ABotlessMembersRequestWakesItsLeadOnceADay) {
    // A message to the team, made sensitive for this member: an internal send its lead may decide.
    const Json send = {{"to", "lead"}, {"text", "fini"}};
    // Both requests are sent before the script waits, so they are pending together and compete for
    // the one wake of the day.
    scenario({"read", R"(out {"type":"system","subtype":"init","session_id":"s1"})",
              request("r1", "mcp__kestrune-agent__team_send", send),
              request("r2", "mcp__kestrune-agent__team_send", send), "await r1", RESULT});
    // The pattern makes the member's team_send need approval, and the team name makes "lead" the
    // one who may decide it.
    agents({"Lead", "Membre"}, false, [](std::size_t i, store::AgentConfig& c) {
        if (i == 0) c.lead = true;
        if (i == 1) {
            c.team = "lead";
            c.sensitive_patterns.push_back("mcp__*team_send*");
        }
    });
    // `agents` gave both of them a bot. Rewriting the secrets with the lead's token alone takes
    // the member's away, and it has to happen before the daemon starts.
    test_support::write_telegram(home_.root / "secrets.json", {{"bots", {{"lead", token_of(0)}}}});
    start(FAKE_CLAUDE_BIN);
    test_support::LogCapture logs;
    ASSERT_EQ(api::guarded(*daemon, api::Req{"POST", "/agents/membre/message", R"({"text":"au travail"})"}).status, 202);

    // Finds the approval by the scripted request id and gives an empty string until it is filed,
    // so it can be polled.
    const auto member_request = [&](std::string_view request_id) -> std::string {
        for (const auto& p : ctx->approvals->list())
            if (p.agent == "membre" && p.request_id == request_id) return p.id;
        return {};
    };
    ASSERT_TRUE(eventually([&] { return !member_request("r1").empty() && !member_request("r2").empty(); }))
        << logs.text();

    const std::string first = member_request("r1"), second = member_request("r2");
    ASSERT_TRUE(logs.wait_for("[team] demande d'un membre sans bot laissée à son sous-chef (pas de carte Telegram)", 10s));
    EXPECT_TRUE(eventually([&] {
        return claude_stdin().find("[dudove] demande de permission d'un membre de ton équipe (id " + first + ")") !=
               std::string::npos;
    }));
    ASSERT_TRUE(logs.wait_for("[team] réveil du jour déjà fait pour ce membre : demande laissée au propriétaire", 10s));
    // Searches the whole message for "ap:<id>:". The closing colon keeps one id from matching
    // another that merely begins with it.
    const auto card_for = [&](const std::string& id) -> std::optional<fakes::BotRequest> {
        for (auto& c : cards())
            if (c.json.dump().find("ap:" + id + ":") != std::string::npos) return c;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return card_for(second).has_value(); }));
    // The second request reaches the owner privately through the lead's token, since the member
    // has no bot to send it with.
    EXPECT_EQ(card_for(second)->json["chat_id"], U1);
    EXPECT_EQ(card_for(second)->token, token_of(0));
    EXPECT_FALSE(card_for(first));
}

// A site request known to the browser manager gets its own card; one it lost (a restart) falls
// back to the generic card with a warning.
TEST_F(GatewayCards, ASiteRequestCardWhileTheRequestIsKnownElseTheGenericOne) {
    agents({"Alpha"}, true);
    start();
    test_support::LogCapture logs;
    const auto asked = [&](const std::string& id) {
        ask(id, "alpha", "mcp__kestrune-agent__browser_request_site", "example.org");
    };
    // Registered before the event, because the gateway looks the request up when the approval is
    // announced. "site-2" below is left unregistered on purpose, which gives the generic card.
    ctx->browser->register_request("site-1", {"alpha", "example.org", "https://www.example.org/x", "lire", 1});
    asked("site-1");
    ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
    // The expected text is built with the same function and the same copies value, so this checks
    // which card is chosen and with what data, not its wording.
    EXPECT_EQ(cards()[0].json["text"], telegram::texts::browser_site_request_html_for(
                                           "Alpha", "example.org", "https://www.example.org/x", "lire",
                                           ctx->browser->copies()));
    EXPECT_EQ(cards()[0].json["chat_id"], CARDS_GROUP);
    EXPECT_EQ(logs.count("demande de site inconnue"), 0u);

    asked("site-2");
    ASSERT_TRUE(eventually([&] { return cards().size() == 2; }));
    const std::string generic = cards()[1].json["text"];
    EXPECT_TRUE(generic.starts_with("🔐 <b>Alpha</b> veut : <code>example.org</code>")) << generic;
    const auto warned = logs.matching("telegram: demande de site inconnue (redémarrage ?) — message générique");
    ASSERT_EQ(warned.size(), 1u);
    // The captured line begins with its level, so this also checks that the fallback is logged as
    // a warning, along with the id that was not found.
    EXPECT_TRUE(warned[0].starts_with("warning ")) << warned[0];
    EXPECT_NE(warned[0].find("site-2"), std::string::npos) << warned[0];
}

TEST_F(GatewayCards, HandOverConfirmsTheSavedOffsetThenStopsPolling) {
    agents({"Alpha"});
    start();
    // Two updates, so the next offset to ask for is 3. The sender is not allowed, yet these
    // updates are counted as handled all the same.
    botapi->push_text(token_of(0), STRANGER, STRANGER, "bonjour");
    botapi->push_text(token_of(0), STRANGER, STRANGER, "encore");
    const fs::path offset = telegram::offset_file(home_, "alpha");
    ASSERT_TRUE(eventually([&] { return telegram::read_offset(offset, 100001, clock.now_ms()) == 3; }));
    // The poll that follows is held by the stand-in: only then is every poll sent so far counted.
    ASSERT_TRUE(eventually([&] {
        const auto polls = botapi->requests("getUpdates");
        return !polls.empty() && polls.back().json["offset"] == 3 && polls.back().json["timeout"] != 0;
    }));

    auto handed = gateway().handoff_bot_to("alpha", std::nullopt);
    ASSERT_TRUE(handed) << handed.error().text;
    ASSERT_TRUE(*handed);
    EXPECT_EQ((*handed)->token, token_of(0));
    const std::size_t polls = botapi->requests("getUpdates").size();
    const auto confirm = botapi->requests("getUpdates").back();
    // This last poll takes no messages for itself. In the Bot API an offset confirms all earlier
    // updates, so asking for 3 at once, without waiting, keeps 1 and 2 from being delivered again
    // to whoever polls next.
    EXPECT_EQ(confirm.json["timeout"], 0);
    EXPECT_EQ(confirm.json["limit"], 1);
    EXPECT_EQ(confirm.json["offset"], 3);
    // Leaves time for a poll loop that had not stopped to show itself; the count must stay the
    // same.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(botapi->requests("getUpdates").size(), polls);

    // The hand-over has to survive a restart. If the new daemon started the bot, two pollers would
    // compete for one token.
    daemon.reset();
    {
        test_support::LogCapture logs;
        start();
        EXPECT_EQ(logs.count("telegram: remise en cours au démarrage — bot non démarré ici"), 1u);
    }
    EXPECT_FALSE(gateway().bot_api("alpha"));
    // Counted first: the restarted bot's thread may ask who it is before the cancel returns.
    const std::size_t identities = botapi->requests("getMe").size();
    auto cancelled = gateway().handoff_cancel("alpha");
    // The first test says the call did not fail, the second that there was a hand-over to cancel.
    ASSERT_TRUE(cancelled && *cancelled);
    ASSERT_TRUE(eventually([&] { return botapi->requests("getMe").size() > identities; }));

    // Goes through the hand-over again, this time to its end: confirming removes the token from
    // the secrets file, so this daemon can no longer start the bot.
    ASSERT_TRUE(gateway().handoff_bot_to("alpha", std::nullopt));
    auto confirmed = gateway().handoff_confirm("alpha");
    ASSERT_TRUE(confirmed && *confirmed);
    const std::string secrets = common::file::read(home_.root / "secrets.json").value_or("");
    EXPECT_EQ(secrets.find(token_of(0)), std::string::npos);
}

TEST_F(GatewayCards, ProfileChangesSurviveARateLimitAndTheNewestNameWins) {
    agents({"Alpha"});
    env.profile_second = 10s; // only a newer value ends the wait early
    start();
    test_support::LogCapture logs;
    // The first name is refused with a rate limit, which makes the gateway wait before trying
    // again; the second name is pushed during that wait.
    botapi->fail_next(token_of(0), "setMyName", fakes::Fault::too_many(3));
    gateway().push_profile("alpha", telegram::profile::Name{"Premier"});
    ASSERT_TRUE(logs.wait_for("telegram: profil — 429, nouvel essai après l'attente", 10s));
    gateway().push_profile("alpha", telegram::profile::Name{"Second"});
    ASSERT_TRUE(logs.wait_for("telegram: profil du bot mis à jour", 10s));
    EXPECT_EQ(logs.count("telegram: profil — valeur plus récente, essai remplacé"), 1u);
    const auto names = botapi->requests("setMyName");
    // Two requests in all: the older name is dropped, not retried after or before the newer one,
    // so it cannot end up as the bot's name.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].json["name"], "Premier"); // the one refused with 429
    EXPECT_EQ(names[1].json["name"], "Second");

    // A photo without a value means removal, and that call takes no parameters.
    gateway().push_profile("alpha", telegram::profile::Photo{std::nullopt});
    ASSERT_TRUE(eventually([&] { return botapi->requests("removeMyProfilePhoto").size() == 1; }));
    EXPECT_EQ(botapi->requests("removeMyProfilePhoto").front().json, Json::object());
}

// A lead's or the Chief's action waiting on card `card`, its Telegram card recorded.
Json gated_action(const std::string& id, const std::string& card, const Json& args, const std::string& text,
                  std::int64_t at_ms, const chief::actions::TgCard& tg) {
    // `accept` null with `decided_ms` 0 is an undecided card. `at_ms` is when its lifetime starts,
    // and `tg` is the message to edit once it is closed.
    return {{"id", id}, {"kind", "agent_edit"}, {"machine", nullptr}, {"to", args.value("agent", "")},
            {"text", text}, {"args", args}, {"at_ms", at_ms},
            {"gate", {{"card", card}, {"why", "réglage sensible d'un agent"}, {"accept", nullptr}, {"decided_ms", 0},
                      {"tg", {{"chat_id", tg.chat_id}, {"message_id", tg.message_id}, {"html", tg.html}}}}}};
}

TEST_F(GatewayCards, TheOwnersPressesDecideTheChiefsAndTheLeadsActionCardsAndCloseThem) {
    agents({"Lead", "Chef", "Bob"}, true, [](std::size_t i, store::AgentConfig& c) {
        if (i == 0) c.lead = true;
        if (i == 1) c.chief = true;
        if (i == 2) c.team = "lead";
    });
    start();
    // `old` is exactly one lifetime ago, so the expired answers below also settle the boundary: a
    // card is dead when its age equals the limit.
    const std::int64_t young = clock.now_ms() - 1000, old = clock.now_ms() - chief::actions::LIFETIME_MS;
    const auto sent = [](auto card) {
        EXPECT_TRUE(card && *card);
        return card && *card ? **card : chief::actions::TgCard{};
    };
    // The cards go out before the outbox files are written, because each record needs the chat,
    // number and text of its sent message.
    const auto k1 = sent(gateway().chief_action_card("k1", "carte du chef"));
    const auto k2 = sent(gateway().chief_action_card("k2", "vieille carte du chef"));
    const auto c1 = sent(gateway().team_action_card("lead", "c1", "renommer bob"));
    const auto c2 = sent(gateway().team_action_card("lead", "c2", "vieille carte"));
    const auto c4 = sent(gateway().team_action_card("lead", "c4", "skill"));
    const auto c3 = sent(gateway().team_action_card("lead", "c3", "carte d'avant"));
    const auto c5 = sent(gateway().team_action_card("lead", "c5", "créer Neo"));
    // A creation has no existing target, so the kind, recipient and arguments that gated_action
    // derives from an edited agent are replaced.
    Json create = gated_action("t5", "c5", Json::object(), "", young, c5);
    create["kind"] = "agent_create";
    create["to"] = "Neo";
    create["args"] = {{"nom", "Neo"}};
    const Json edit_nom = {{"agent", "bob"}, {"champ", "nom"}};
    // The Chief's actions live in a file at the home root, a lead's in its own team folder. Both
    // are written while the daemon runs, so a press has to read them fresh.
    std::ofstream(home_.root / "chief-outbox.json")
        << Json::array({gated_action("a1", "k1", edit_nom, "Robert", young, k1),
                        gated_action("a2", "k2", edit_nom, "Robert", old, k2)}).dump();
    fs::create_directories(team::dir(home_, "lead"));
    std::ofstream(team::dir(home_, "lead") / "outbox.json")
        << Json::array({gated_action("t1", "c1", edit_nom, "Robert", young, c1),
                        gated_action("t2", "c2", edit_nom, "Bobby", old, c2),
                        gated_action("t4", "c4", {{"agent", "bob"}, {"champ", "skills"}, {"skill", "revue"}}, "# r", young, c4),
                        gated_action("t3", "c3", edit_nom, "Bobby", young, c3), create})
               .dump();

    constexpr std::size_t LEAD = 0, CHIEF = 1;
    struct Press {
        std::size_t bot;
        std::int64_t chat, user;
        std::string data;
        std::string answer;
    };
    // The rows run in order and depend on each other. c1 is first pressed with a bad choice, from
    // the group and by another user; all three must leave it open for the owner's press that
    // follows. After that the opposite choice is too late. c4's change cannot be applied, which
    // the answer says.
    const std::vector<Press> presses = {
        {CHIEF, U1, U1, "ca:k1:y", "✅ noté"},
        {CHIEF, U1, U1, "ca:k1:y", "déjà décidé"},
        {CHIEF, U1, U1, "ca:k2:Y", "⌛ expirée"},
        {CHIEF, U1, U1, "ca:zz:n", "déjà décidé"},
        {CHIEF, U1, U1, "ca:k1", "bouton inconnu"},
        {CHIEF, CARDS_GROUP, U1, "ca:k1:y", "⛔ non autorisé"},
        {LEAD, U1, U1, "tm:c1:Y", "bouton inconnu"},
        {LEAD, CARDS_GROUP, U1, "tm:c1:y", "⛔ non autorisé"},
        {LEAD, U2, U2, "tm:c1:y", "⛔ non autorisé"},
        {LEAD, U1, U1, "tm:c1:y", "✅ noté"},
        {LEAD, U1, U1, "tm:c1:n", "déjà décidé"},
        {LEAD, U1, U1, "tm:c2:n", "⌛ expirée"},
        {LEAD, U1, U1, "tm:zz:y", "carte inconnue ou déjà traitée"},
        {LEAD, U1, U1, "tm:c4:y", "⚠️ noté, mais non appliqué (le sous-chef est prévenu)"},
        {LEAD, U1, U1, "tm:c5:y", "✅ noté"},
    };
    int n = 0;
    for (const auto& p : presses) {
        SCOPED_TRACE(p.data);
        // The pressed message is 40, 41 and so on, not the card's own number. The edits checked at
        // the end must therefore come from the recorded `tg`.
        press(p.bot, p.chat, p.user, 40 + n, p.data);
        EXPECT_EQ(answer_of(++n), p.answer);
    }
    // The lead's accepted actions take effect during the press: bob is renamed, and Neo joins the
    // team of the lead who asked for it.
    EXPECT_EQ(store::get(home_, "bob")->name, "Robert");
    EXPECT_EQ(store::get(home_, "neo")->team, "lead");
    EXPECT_TRUE(daemon->runner("neo")); // a new member starts at once
    // One line for the one action that could not be applied; it tells the lead what its accepted
    // card failed to do.
    ASSERT_EQ(team::inbox::load(home_, "lead")->items.size(), 1u);
    EXPECT_TRUE(team::inbox::load(home_, "lead")->items[0].text.starts_with("action t4 (écrire le skill commun « revue »)"));

    // The lead lost its flag since its card went out: the card is closed, nothing applied.
    ASSERT_TRUE(store::update(home_, "lead", [](store::AgentConfig& c) { c.lead = false; }));
    // The first press finds the card and closes it for good. The next one has nothing left to
    // close and gets the plain refusal.
    press(LEAD, U1, U1, 60, "tm:c3:y");
    EXPECT_EQ(answer_of(++n), "⛔ plus sous-chef : carte fermée");
    press(LEAD, U1, U1, 61, "tm:c3:y");
    EXPECT_EQ(answer_of(++n), "⛔ non autorisé");
    // c3 would have renamed bob to "Bobby"; the name shows that the owner's yes was not applied
    // for a former lead.
    EXPECT_EQ(store::get(home_, "bob")->name, "Robert");
    auto left = chief::mail::read_outs(chief::actions::Board::of_lead("lead").path(home_));
    ASSERT_TRUE(left);
    for (const auto& e : *left) EXPECT_NE(e.id, "t3");

    const std::map<std::int64_t, std::pair<chief::actions::TgCard, std::string>> closed = {
        {k1.message_id, {k1, "✅ décidé : accepté"}},
        {k2.message_id, {k2, "⌛ expirée, rien n'a été fait"}},
    };
    const std::map<std::int64_t, std::pair<chief::actions::TgCard, std::string>> closed_by_lead = {
        {c1.message_id, {c1, "✅ décidé : accepté"}},
        {c2.message_id, {c2, "⌛ expirée, rien n'a été fait"}},
        {c4.message_id, {c4, "✅ décidé : accepté"}},
        {c3.message_id, {c3, "⛔ plus sous-chef : rien n'a été fait"}},
        {c5.message_id, {c5, "✅ décidé : accepté"}},
    };
    // Two edits on the Chief's cards and five on the lead's. Refused, repeated and unknown presses
    // edit nothing.
    ASSERT_TRUE(eventually([&] { return botapi->requests("editMessageText").size() == 7; }));
    // Keyed by token as well as number, because each bot numbers its own chat: the Chief's and the
    // lead's first cards are both message 1.
    std::map<std::pair<std::string, std::int64_t>, std::string> edits;
    for (const auto& r : botapi->requests("editMessageText")) {
        EXPECT_EQ(r.json["chat_id"], U1);
        EXPECT_EQ(r.json["reply_markup"]["inline_keyboard"], Json::array());
        edits[{r.token, r.json["message_id"].get<std::int64_t>()}] = r.json["text"];
    }
    // The verdict follows the text recorded at sending, in bold and escaped, as these cards are
    // sent as HTML.
    const auto expect_closed = [&](std::size_t bot, const auto& cards) {
        for (const auto& [id, card] : cards)
            EXPECT_EQ(edits[std::pair(token_of(bot), id)],
                      card.first.html + "\n\n<b>" + telegram::format::escape(card.second) + "</b>");
    };
    expect_closed(CHIEF, closed);
    expect_closed(LEAD, closed_by_lead);
}

// A part Telegram refused is sent again after a pause; the bot's stop cuts that pause, and the
// card gives up at once instead of holding its caller for the rest of it.
TEST_F(GatewayCards, AStoppedBotCutsTheActionCardsPauseBetweenTries) {
    agents({"Lead"}, false, [](std::size_t, store::AgentConfig& c) { c.lead = true; });
    // A pause far longer than the 10 s allowed below, so a pause that was not cut makes the test
    // fail.
    env.card_retry = 60s;
    start();
    botapi->fail_next(token_of(0), "sendMessage", fakes::Fault::server_error());
    // Runs on its own thread because the call blocks until the card is delivered or given up. A
    // future from std::async also waits when destroyed, so an uncut pause would delay the end of
    // the test too.
    auto card = std::async(std::launch::async, [&] { return gateway().team_action_card("lead", "c1", "renommer bob"); });
    // The failed send has to be seen first, otherwise the bot could stop before the card was tried
    // at all.
    ASSERT_TRUE(botapi->wait_requests("sendMessage", 1, 10s));
    EXPECT_TRUE(gateway().stop_bot("lead"));
    ASSERT_EQ(card.wait_for(10s), std::future_status::ready);
    const auto sent = card.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "partie 1/1 non remise");
    // Still the one failed try: once stopped, the bot does not send the part again.
    EXPECT_EQ(botapi->requests("sendMessage").size(), 1u);
}

TEST_F(GatewayCards, ALongTeamCardComesInPartsAndTheChiefsBotHearsOnlyTheOwner) {
    agents({"Lead", "Chef"}, false, [](std::size_t i, store::AgentConfig& c) {
        if (i == 0) c.lead = true;
        if (i == 1) c.chief = true;
    });
    start();
    std::string text;
    // Fifty lines of 100 characters, less the last newline, make 4999 characters. Telegram takes
    // at most 4096 in one message, so the card needs two parts.
    for (int i = 0; i < 50; ++i) text += std::string(99, 'a' + i % 26) + "\n";
    text.pop_back();

    auto card = gateway().team_action_card("lead", "c1", text);
    ASSERT_TRUE(card) << card.error();
    ASSERT_TRUE(*card);
    const auto sent = botapi->requests("sendMessage");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].json["text"].get<std::string>().starts_with("(1/2)\n"));
    EXPECT_TRUE(sent[1].json["text"].get<std::string>().starts_with("(2/2)\n"));
    // Only the last part carries the buttons, so the owner reaches them after the whole text and
    // there is one message to close.
    EXPECT_FALSE(sent[0].json.contains("reply_markup"));
    EXPECT_EQ(sent[1].json["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "tm:c1:y");
    EXPECT_EQ(sent[1].json["reply_markup"]["inline_keyboard"][0][1]["callback_data"], "tm:c1:n");
    EXPECT_EQ((*card)->chat_id, U1);
    // The recorded card is the second part: its number and text are what a later edit needs.
    EXPECT_EQ((*card)->message_id, 2);
    EXPECT_EQ((*card)->html, sent[1].json["text"]);
    // Not a lead: nothing goes out.
    auto refused = gateway().team_action_card("chef", "c2", "x");
    // Refusing an agent that is not a lead is not an error: the call succeeds and returns no card.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);

    // On the Chief's bot an allowed user who is not the owner decides nothing.
    press(1, U2, U2, 5, "ct:card:y");
    EXPECT_EQ(answer_of(1), "⛔ non autorisé");
    press(1, U2, U2, 5, "ap:x:allow");
    EXPECT_EQ(answer_of(2), "⛔ non autorisé");
    // A lead's card pressed by the owner outside the private chat is refused.
    press(0, CARDS_GROUP, U1, 2, "tm:c1:y");
    EXPECT_EQ(answer_of(3), "⛔ non autorisé");
    // The capital letter is not a valid choice, and the owner in the right chat is told so instead
    // of having it read as a yes.
    press(0, U1, U1, 2, "tm:c1:Y");
    EXPECT_EQ(answer_of(4), "bouton inconnu");
}

TEST_F(GatewayCards, TheOwnerDecidesTheChiefsCardsOnceAndOnlyOnTheChiefsBot) {
    agents({"Chef", "Other"}, false, [](std::size_t i, store::AgentConfig& c) { c.chief = i == 0; });
    const std::string chief = ids[0];
    // The cards are written as files before the start, so the presses decide records that no call
    // of this test sent out.
    std::ofstream(home_.root / "chief-cards.json")
        << R"([{"card": "c1", "machine": "m", "id": "1"}, {"card": "c2", "machine": "m", "id": "2"}])";
    // h0 names no host: it is covered as soon as the executor's list is rewritten.
    std::ofstream(home_.root / "chief-hostcards.json") << R"([
  {"card": "h0", "machine": "m", "id": "0", "hosts": [], "etat": "attente"},
  {"card": "h1", "machine": "m", "id": "1", "hosts": ["nothing.invalid"], "etat": "attente"},
  {"card": "h2", "machine": "m", "id": "2", "hosts": ["nothing.invalid"], "etat": "attente"},
  {"card": "h3", "machine": "m", "id": "3", "hosts": ["nothing.invalid"], "etat": "attente"}
])";
    start();
    test_support::LogCapture logs;

    // Rows are pressed in order. The second row on c1 and on h2 shows that the first decision
    // stands; c2 and h3 are pressed through the wrong bot and must stay open.
    const struct {
        std::size_t bot;
        const char* data;
        const char* answer;
    } presses_made[] = {
        {0, "ct:c1:y", "✅ noté"},
        {0, "ct:c1:n", "déjà décidé"},
        {0, "ct:c2", "déjà décidé"},   // no choice: nothing decided
        {1, "ct:c2:y", "déjà décidé"}, // not the Chief's bot
        {0, "ch:h1:y", "✅ noté"},
        {0, "ch:h2:n", "✅ noté"},
        {0, "ch:h2:y", "déjà décidé"},
        {0, "ch:nope:y", "déjà décidé"},
        {1, "ch:h3:y", "déjà décidé"},
    };
    for (const auto& p : presses_made) {
        press(p.bot, U1, U1, 7, p.data);
        // `presses` is the fixture's counter, which the press just raised, so it names the press
        // made in this round.
        EXPECT_EQ(answer_of(presses), p.answer) << p.data;
    }
    auto cards = chief::mail::read_cards(home_);
    ASSERT_TRUE(cards) << cards.error();
    // c1 keeps the yes despite the later no, and c2 has no decision at all, which is kept apart
    // from a refusal.
    EXPECT_EQ((*cards)[0].accept, true);
    EXPECT_EQ((*cards)[1].accept, std::nullopt);
    EXPECT_EQ(logs.count("chief: bouton de décision"), 4u);

    // An accepted card that would take the executor past its cap stays accepted, adds nothing,
    // and the press is not reported as noted.
    std::vector<std::string> full;
    // Fills the list with 33 hosts, h0.example.com to h32.example.com, so that h3's host has no
    // room.
    for (int i = 0; i < 33; ++i) full.push_back("h" + std::to_string(i) + ".example.com");
    ASSERT_TRUE(store::update(home_, chief, [&](store::AgentConfig& c) { c.pass_hosts = full; }));
    press(0, U1, U1, 7, "ch:h3:y");
    EXPECT_EQ(answer_of(presses), "déjà décidé");
    // The list is left exactly as it was: hosts that do not fit are not added in part.
    EXPECT_EQ(store::get(home_, chief)->pass_hosts, full);
    EXPECT_EQ(logs.count("chief: hôtes refusés, plafond dépassé"), 1u);

    auto hostcards = chief::mail::hostcards(home_);
    ASSERT_TRUE(hostcards) << hostcards.error();
    std::vector<std::string> states;
    for (const auto& c : *hostcards) states.push_back(c.etat);
    // In file order: h0 accepted without a press, h1 accepted, h2 refused, and h3 accepted
    // although its host was not added.
    EXPECT_EQ(states, (std::vector<std::string>{"acceptee", "acceptee", "refusee", "acceptee"}));
}

TEST_F(GatewayCards, AChiefCardGoesToTheOwnerThroughTheChiefsBotOnly) {
    agents({"Chef"}, false, [](std::size_t, store::AgentConfig& c) { c.chief = true; });
    start();
    // The need and the reason contain <, > and &, which must arrive escaped or the HTML message
    // would be malformed.
    const Json request = {{"demandeur_nom", "Léa"},
                          {"type", "rendu"},
                          {"besoin", "une vidéo <4K>"},
                          {"raison", "démo & test"},
                          {"fichiers", Json::array({{{"sha256", "ab"}}})}};
    test_support::LogCapture logs;
    ASSERT_TRUE(gateway().chief_card("c9", request));
    ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
    const Json sent = cards().front().json;
    EXPECT_EQ(sent["chat_id"], U1);
    EXPECT_EQ(sent["parse_mode"], "HTML");
    EXPECT_EQ(sent["text"], "🛠 Demande de Léa (rendu), à toi de décider\n│ une vidéo &lt;4K&gt;\n\nRaison :\n"
                            "│ démo &amp; test\n\n1 fichier(s)");
    // The callback data ties both buttons to card c9, the same "ct:" form that the owner's presses
    // send back.
    EXPECT_EQ(sent["reply_markup"], Json::parse(R"({"inline_keyboard": [[
        {"text": "✅ Accepter", "callback_data": "ct:c9:y"}, {"text": "❌ Refuser", "callback_data": "ct:c9:n"}]]})"));
    EXPECT_FALSE(sent.contains("reply_to_message_id"));
    EXPECT_EQ(logs.count("chief: carte envoyée au propriétaire"), 1u);

    // No owner: nothing goes out.
    using Change = telegram::Change;
    // The third setting is a value inside a change: holding an empty value clears the owner, while
    // the plain nullopt of the first two leaves those settings as they are.
    ASSERT_TRUE(gateway().update_settings(std::nullopt, std::nullopt, Change(std::in_place, std::nullopt)));
    EXPECT_FALSE(gateway().chief_card("c10", request));
    EXPECT_EQ(logs.count("warning chief: carte non envoyée, propriétaire non renseigné"), 1u);

    // The Chief without a bot: the card is left to the app.
    ASSERT_TRUE(gateway().update_settings(std::nullopt, std::nullopt, Change(std::in_place, U1)));
    // Moves the role to an agent without a bot. The flag is taken from the first agent before the
    // second gets it, so there are not two Chiefs at once.
    ASSERT_TRUE(store::update(home_, ids[0], [](store::AgentConfig& c) { c.chief = false; }));
    auto botless = store::create(home_, {"Chef bis", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(botless);
    ASSERT_TRUE(store::update(home_, botless->id, [](store::AgentConfig& c) { c.chief = true; }));
    EXPECT_FALSE(gateway().chief_card("c11", request));
    EXPECT_EQ(logs.count("info chief: carte laissée à l'app, le chef n'a pas de bot"), 1u);

    // No Chief at all: nothing said.
    ASSERT_TRUE(store::update(home_, botless->id, [](store::AgentConfig& c) { c.chief = false; }));
    // Earlier lines also begin with "chief:", so they are cleared before counting that none is
    // written when there is no Chief.
    logs.clear();
    EXPECT_FALSE(gateway().chief_card("c12", request));
    EXPECT_EQ(logs.count("chief:"), 0u);
    // Still the first card alone: none of the three later calls sent one.
    EXPECT_EQ(cards().size(), 1u);
}

} // namespace
