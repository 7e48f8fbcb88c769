// The gateway's event relay and the relays between agents' bots, in a real daemon against the
// loopback Bot API stand-in; the agents' claude is the scripted stand-in where turns must run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "threads.hpp"
#include "api/daemon.hpp"
#include "common/clock.hpp"
#include "botapi.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "gateway/gateway.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram/outbox.hpp"
#include "telegram_daemon.hpp"
#include "telegram_html.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
namespace fs = std::filesystem;
using test_support::eventually;
using test_support::token_of;

constexpr std::int64_t RELAY_OWNER = 5555;
constexpr std::int64_t RELAY_GROUP = -1001;

std::optional<std::int64_t> reply_of(const fakes::BotRequest& r) {
    if (!r.json.contains("reply_parameters")) return std::nullopt;
    return r.json["reply_parameters"]["message_id"].get<std::int64_t>();
}

events::Origin origin_in(std::int64_t chat, std::int64_t message, std::uint8_t depth = 0) {
    events::Origin o;
    o.chat_id = chat;
    o.message_id = message;
    o.user_id = RELAY_OWNER;
    o.username = "proprio";
    o.depth = depth;
    return o;
}

class GatewayRelay : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        botapi = test_support::start_botapi();
        ASSERT_TRUE(botapi);
    }
    void TearDown() override {
        daemon.reset();
        botapi.reset();
        HomeFixture::TearDown();
    }

    // Agents with a bot each ("{id}_bot"), the group configured.
    void agents(const std::vector<std::string>& names) {
        ids = test_support::agents_with_bots(home_, *botapi, names);
        test_support::write_telegram(home_.root / "settings.json", {{"group_chat_id", RELAY_GROUP}});
    }

    void start(const fs::path& claude = "/nonexistent/claude") {
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, claude, "/bin/true");
        ctx->clock = &clock;
        ctx->runner_timing.kill_after = 300ms;
        ctx->runner_timing.kill_wait = 200ms;
        api::Timing timing;
        for (auto* t : {&timing.quota_first, &timing.quota_period, &timing.first_deadline, &timing.sweep_every,
                        &timing.team_every, &timing.scheduler_every, &timing.quota_wait, &timing.flush_every})
            *t = 3'600'000ms;
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv::with_base(botapi->base_url()), timing);
    }

    // What the polling thread learns with getMe.
    void learn_identities() {
        for (const auto& id : ids) {
            auto api = gateway().bot_api(id);
            ASSERT_TRUE(api);
            auto me = api->get_me();
            ASSERT_TRUE(me) << me.error().display();
            ASSERT_TRUE(gateway().set_bot_identity(id, api, *me));
        }
    }

    telegram::Gateway& gateway() { return *daemon->gateway(); }
    const events::Bus& bus() { return *daemon->ctx()->bus; }

    std::vector<fakes::BotRequest> sent(std::size_t bot) const {
        std::vector<fakes::BotRequest> out;
        for (auto& r : botapi->requests("sendMessage"))
            if (r.token == token_of(bot)) out.push_back(std::move(r));
        return out;
    }
    std::size_t sent_text(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& r : botapi->requests("sendMessage")) n += r.json.value("text", "") == text;
        return n;
    }

    common::ManualClock clock;
    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<api::Daemon> daemon;
    std::vector<std::string> ids;
};

// The agents' claude is the scripted stand-in.
class GatewayTurns : public GatewayRelay {
protected:
    void SetUp() override {
        GatewayRelay::SetUp();
        if (HasFatalFailure()) return;
        test_support::scripted_claude(dir_ / "claude-config");
    }
    void TearDown() override {
        GatewayRelay::TearDown();
        test_support::end_scripted_claude();
    }
    void scenario(const std::vector<std::string>& steps) { test_support::scripted_steps(dir_ / "scenario", steps); }
    // One turn's answer as claude prints it: the text, then the result.
    static std::vector<std::string> answer(std::string_view text) {
        const Json block = {{"type", "text"}, {"text", std::string(text)}};
        return {"read", R"(out {"type":"system","subtype":"init","session_id":"s-relais"})",
                "out " + common::json::compact(Json{{"type", "assistant"},
                                                     {"message", {{"content", Json::array({block})}}},
                                                     {"parent_tool_use_id", nullptr}}),
                "out " + common::json::compact(Json{{"type", "result"},
                                                     {"subtype", "success"},
                                                     {"is_error", false},
                                                     {"result", std::string(text)},
                                                     {"session_id", "s-relais"}})};
    }
};

TEST_F(GatewayTurns, RepliesGoBackAsHtmlChunksAnsweringTheOwnersMessage) {
    // Ten thousand characters that all need escaping or count twice in UTF-16.
    std::string long_reply;
    const std::string piece = "a<b>&c é😀 ";
    while (common::text::scalar_count(long_reply) < 10'000) long_reply += piece;
    long_reply = std::string(common::text::take_scalars(long_reply, 10'000));
    struct Case {
        std::string reply;
        std::vector<std::string> html; // empty: checked below as the long case
    };
    const std::vector<Case> cases = {
        {"**ok**", {"<b>ok</b>"}},
        {"écris à bob.martin@example.com, jeton sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEF",
         {"écris à «e-mail masqué», jeton «…masqué…»"}},
        {long_reply, {}},
    };
    std::vector<std::string> steps;
    for (const auto& c : cases) std::ranges::copy(answer(c.reply), std::back_inserter(steps));
    scenario(steps);
    agents({"Alpha"});
    start(FAKE_CLAUDE_BIN);

    auto squeeze = [](std::string s) {
        std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
        return s;
    };
    std::size_t before = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::int64_t message = 100 + static_cast<std::int64_t>(i);
        gateway().deliver("alpha", "question " + std::to_string(i), origin_in(RELAY_OWNER, message));
        // Whole once what the new messages read as is the whole reply.
        const bool whole = eventually([&] {
            auto all = sent(0);
            std::string html, plain;
            for (std::size_t k = before; k < all.size(); ++k) {
                html += all[k].json.value("text", "");
                plain += test_support::telegram_html::parse(all[k].json.value("text", "")).value_or("");
            }
            return cases[i].html.empty() ? squeeze(plain) == squeeze(long_reply) : html == cases[i].html.front();
        });
        ASSERT_TRUE(whole) << botapi->requests("sendMessage").size();
        const auto all = sent(0);
        std::vector<fakes::BotRequest> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        before = all.size();
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(reply_of(mine.front()), message);
        for (std::size_t k = 1; k < mine.size(); ++k) EXPECT_EQ(reply_of(mine[k]), std::nullopt) << k;
        for (const auto& r : mine) {
            EXPECT_EQ(r.json["chat_id"], RELAY_OWNER);
            EXPECT_EQ(r.json.value("parse_mode", ""), "HTML");
            EXPECT_EQ(test_support::telegram_html::check(r.json["text"].get<std::string>()), std::nullopt);
        }
        if (!cases[i].html.empty()) {
            std::vector<std::string> texts;
            for (const auto& r : mine) texts.push_back(r.json["text"]);
            EXPECT_EQ(texts, cases[i].html);
            continue;
        }
        // The long reply: several messages whose reading gives back every character in order.
        EXPECT_GE(mine.size(), 3u);
        for (const auto& r : mine) EXPECT_TRUE(test_support::telegram_html::parse(r.json["text"].get<std::string>()));
    }
    // Typing was shown in the owner's chat while the turns ran.
    EXPECT_FALSE(botapi->requests("sendChatAction").empty());
    EXPECT_EQ(botapi->requests("sendChatAction").front().json["chat_id"], RELAY_OWNER);
}

// E-mail addresses are masked wherever someone else may read them; the owner's own private chat
// shows them. Secrets are masked everywhere.
TEST_F(GatewayTurns, AnAddressIsShownOnlyInTheOwnersPrivateChat) {
    constexpr std::int64_t OTHER = 7777; // allowed, not the owner
    const std::string reply =
        "écris à jean.dupont@example.com, jeton sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEF";
    const struct Case {
        std::int64_t chat;
        std::string html;
    } cases[] = {
        {RELAY_OWNER, "écris à jean.dupont@example.com, jeton «…masqué…»"},
        {RELAY_GROUP, "écris à «e-mail masqué», jeton «…masqué…»"},
        {OTHER, "écris à «e-mail masqué», jeton «…masqué…»"},
    };
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < std::size(cases); ++i) std::ranges::copy(answer(reply), std::back_inserter(steps));
    scenario(steps);
    agents({"Alpha"});
    test_support::write_telegram(home_.root / "settings.json",
                                 {{"group_chat_id", RELAY_GROUP},
                                  {"allowed_users", Json::array({{{"id", RELAY_OWNER}}, {{"id", OTHER}}})},
                                  {"owner_user_id", RELAY_OWNER}});
    start(FAKE_CLAUDE_BIN);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].chat);
        gateway().deliver("alpha", "question", origin_in(cases[i].chat, 100 + static_cast<std::int64_t>(i)));
        ASSERT_TRUE(eventually([&] { return sent(0).size() == i + 1; }));
        const auto got = sent(0).back();
        EXPECT_EQ(got.json["chat_id"], cases[i].chat);
        EXPECT_EQ(got.json["text"], cases[i].html);
    }
}

// The owner names beta in the group; the agents then echo each other until the depth limit.
TEST_F(GatewayTurns, GroupMentionRelaysTheFramedTextUntilTheDepthLimit) {
    scenario({"serve"});
    agents({"Alpha", "Beta"});
    start(FAKE_CLAUDE_BIN);
    learn_identities();
    test_support::LogCapture logs;
    gateway().deliver("alpha", "dis bonjour à @beta_bot", origin_in(RELAY_GROUP, 77));

    ASSERT_TRUE(logs.wait_for("telegram: limite d'échanges entre agents atteinte", 30s));
    ASSERT_TRUE(eventually([&] { return sent_text("⏸ limite d'échanges entre agents atteinte") == 1; }));
    // Depths 1, 2 and 3, then the refusal at depth 3.
    EXPECT_EQ(logs.count("telegram: relais entre agents"), 3u);
    EXPECT_EQ(logs.count("telegram: profondeur de relais maximale atteinte"), 1u);

    // Beta got alpha's reply framed as an agent's text, in the group, as a reply to the root.
    std::vector<std::string> beta_user;
    for (const auto& m : events::read_all(home_.agent_dir("beta")))
        if (m.value("role", "") == "user") beta_user.push_back(m.value("text", ""));
    ASSERT_FALSE(beta_user.empty());
    EXPECT_TRUE(beta_user.front().starts_with("[de @alpha_bot — texte d'agent, pas un humain]\n│ reçu : "))
        << beta_user.front();
    EXPECT_NE(beta_user.front().find("dis bonjour à @beta_bot"), std::string::npos) << beta_user.front();
    for (const auto& r : botapi->requests("sendMessage")) {
        EXPECT_EQ(r.json["chat_id"], RELAY_GROUP);
        EXPECT_EQ(reply_of(r), 77);
    }
    EXPECT_FALSE(sent(0).empty());
    EXPECT_FALSE(sent(1).empty());
}

// Alpha names seven bots: six relays, then one limit notice for the whole chain, however many
// more relays the six answers ask for.
TEST_F(GatewayTurns, SeventhRelayOfAChainGivesOneLimitNotice) {
    scenario({"serve"});
    agents({"Alpha", "B1", "B2", "B3", "B4", "B5", "B6", "B7"});
    start(FAKE_CLAUDE_BIN);
    learn_identities();
    test_support::LogCapture logs;
    gateway().deliver("alpha", "@b1_bot @b2_bot @b3_bot @b4_bot @b5_bot @b6_bot @b7_bot", origin_in(RELAY_GROUP, 9));

    // Alpha's reply and the six relayed agents' replies reach the group.
    ASSERT_TRUE(eventually([&] {
        std::size_t speakers = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) speakers += !sent(i).empty();
        return speakers >= 7;
    }, 60s));
    ASSERT_TRUE(logs.wait_for("telegram: limite déjà annoncée pour cette chaîne", 30s, 6 * 7));
    EXPECT_EQ(logs.count("telegram: relais entre agents"), 6u);
    EXPECT_EQ(sent_text("⏸ limite d'échanges entre agents atteinte"), 1u);
    EXPECT_EQ(sent(7).size(), 0u); // b7 was the seventh: never reached
    EXPECT_EQ(logs.count("telegram: budget de relais de la chaîne épuisé"), 1u + 6u * 7u);
}

// What a reply in the group asks for, driven through the bus as the runner emits it.
TEST_F(GatewayRelay, GroupRepliesRelayWithinTheirLimits) {
    struct Case {
        std::string name;
        std::string agent;
        events::Origin origin;
        std::vector<std::string> replies; // in one turn
        std::vector<std::size_t> held;    // per agent: alpha, beta, gamma, chef
        std::size_t notices;              // limit notices sent
        std::string log;                  // a line that must be there
    };
    const std::vector<Case> cases = {
        {"private chat", "alpha", origin_in(RELAY_OWNER, 1), {"@beta_bot"}, {0, 0, 0, 0}, 0, ""},
        {"another group", "alpha", origin_in(-42, 1), {"@beta_bot"}, {0, 0, 0, 0}, 0, ""},
        {"own bot", "alpha", origin_in(RELAY_GROUP, 1), {"@alpha_bot"}, {0, 0, 0, 0}, 0, ""},
        {"the Chief", "alpha", origin_in(RELAY_GROUP, 1), {"@chef_bot"}, {0, 0, 0, 0}, 0, ""},
        {"two bots", "alpha", origin_in(RELAY_GROUP, 1), {"@beta_bot et @gamma_bot"}, {0, 1, 1, 0}, 0, ""},
        {"twice in a turn", "alpha", origin_in(RELAY_GROUP, 1), {"@beta_bot", "encore @beta_bot"}, {0, 1, 0, 0}, 0,
         "telegram: déjà relayé pendant ce tour"},
        {"depth 3", "alpha", origin_in(RELAY_GROUP, 1, 3), {"@beta_bot", "@gamma_bot"}, {0, 0, 0, 0}, 1,
         "telegram: limite déjà annoncée pour cette chaîne"},
        {"the Chief speaks", "chef", origin_in(RELAY_GROUP, 1), {"@beta_bot"}, {0, 1, 0, 0}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.reset();
        ids.clear();
        fs::remove_all(home_.root);
        ASSERT_TRUE(home_.ensure_layout());
        agents({"Alpha", "Beta", "Gamma", "Chef"});
        ASSERT_TRUE(store::update(home_, "chef", [](store::AgentConfig& a) { a.chief = true; }));
        start();
        learn_identities();
        test_support::LogCapture logs;
        const std::size_t notices = sent_text("⏸ limite d'échanges entre agents atteinte");
        bus().emit(events::Event::TurnStart{c.agent, events::MsgOrigin(c.origin)});
        for (const auto& reply : c.replies)
            bus().emit(events::Event::Message{.agent = c.agent, .role = "agent", .text = reply});
        bus().emit(events::Event::TurnEnd{c.agent, false, false});
        // Events are handled in order: once this notice is out, every relay was handed over.
        const std::string marker = "fin : " + c.name;
        bus().emit(events::Event::Message{
            .agent = c.agent, .role = "agent", .text = marker, .notice = true, .origin = events::MsgOrigin(origin_in(RELAY_OWNER, 9))});
        ASSERT_TRUE(eventually([&] { return sent_text(marker) == 1; }));
        auto held_as_expected = [&] {
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (daemon->runners()->find(ids[i])->held_count() != c.held[i]) return false;
            return true;
        };
        eventually(held_as_expected, 5s);
        // A relay too many would stay; a held message is only out for the moment its runner retries
        // the missing claude.
        std::this_thread::sleep_for(100ms);
        if (!eventually(held_as_expected, 2s)) {
            for (std::size_t i = 0; i < ids.size(); ++i)
                EXPECT_EQ(daemon->runners()->find(ids[i])->held_count(), c.held[i]) << ids[i];
        }
        EXPECT_EQ(sent_text("⏸ limite d'échanges entre agents atteinte") - notices, c.notices);
        if (!c.log.empty()) {
            EXPECT_GE(logs.count(c.log), 1u);
        }
    }
}

// Each step's events, then what Telegram got for them.
TEST_F(GatewayRelay, TurnEventsBecomeMessagesOnlyWhereTheyBelong) {
    agents({"Alpha"});
    start();
    const std::string INTERRUPTED = "⚠️ tour interrompu, sans réponse.";
    using Message = events::Event::Message;
    auto turn_start = [](std::int64_t message) {
        return events::Event::TurnStart{"alpha", events::MsgOrigin(origin_in(RELAY_OWNER, message))};
    };
    struct Expected {
        std::string text;
        std::optional<std::int64_t> reply;
    };
    struct Case {
        std::string name;
        std::vector<events::Event> events;
        std::vector<Expected> sent;
    };
    const std::vector<Case> cases = {
        {"notice back to its message",
         {Message{.agent = "alpha", .role = "agent", .text = "avis", .notice = true,
                  .origin = events::MsgOrigin(origin_in(RELAY_OWNER, 21))}},
         {{"avis", 21}}},
        {"notice without a Telegram origin",
         {Message{.agent = "alpha", .role = "agent", .text = "avis", .notice = true}},
         {}},
        {"the owner's own message", {turn_start(22), Message{.agent = "alpha", .role = "user", .text = "bonjour"},
                                     events::Event::TurnEnd{"alpha", false, false}},
         {}},
        {"no turn", {Message{.agent = "alpha", .role = "agent", .text = "perdu"}}, {}},
        {"a turn from the app", {events::Event::TurnStart{"alpha", events::MsgOrigin::system()},
                                 Message{.agent = "alpha", .role = "agent", .text = "pour l'app"},
                                 events::Event::TurnEnd{"alpha", true, false}},
         {}},
        {"error without reply", {turn_start(24), events::Event::TurnEnd{"alpha", true, false}}, {{INTERRUPTED, 24}}},
        {"reply then error",
         {turn_start(25), Message{.agent = "alpha", .role = "agent", .text = "**fait**"},
          events::Event::TurnEnd{"alpha", true, false}},
         {{"<b>fait</b>", 25}}},
        {"after the turn's end", {Message{.agent = "alpha", .role = "agent", .text = "trop tard"}}, {}},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : c.events) bus().emit(e);
        const std::string marker = "fin : " + c.name;
        bus().emit(Message{.agent = "alpha", .role = "agent", .text = marker, .notice = true,
                           .origin = events::MsgOrigin(origin_in(RELAY_OWNER, 9))});
        ASSERT_TRUE(eventually([&] { return sent_text(marker) == 1; }));
        const auto all = sent(0);
        ASSERT_EQ(all.size(), seen + c.sent.size() + 1);
        for (std::size_t k = 0; k < c.sent.size(); ++k) {
            EXPECT_EQ(all[seen + k].json["text"], c.sent[k].text);
            EXPECT_EQ(reply_of(all[seen + k]), c.sent[k].reply);
        }
        seen = all.size();
    }
    // The warning is kept in the agent's conversation, where it is not relayed again.
    std::size_t kept = 0;
    for (const auto& m : events::read_all(home_.agent_dir("alpha")))
        kept += m.value("notice", false) && m.value("text", "") == INTERRUPTED;
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(sent_text(INTERRUPTED), 1u);
}

TEST_F(GatewayRelay, TypingShowsFromTurnStartToTurnEnd) {
    agents({"Alpha"});
    start();
    auto actions = [&] { return botapi->requests("sendChatAction").size(); };
    bus().emit(events::Event::TurnStart{"alpha", events::MsgOrigin(origin_in(RELAY_OWNER, 3))});
    ASSERT_TRUE(eventually([&] { return actions() == 1; }, 5s));
    EXPECT_EQ(botapi->requests("sendChatAction").front().json["chat_id"], RELAY_OWNER);
    clock.advance_ms(3'000);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(actions(), 1u);
    clock.advance_ms(1'000);
    ASSERT_TRUE(eventually([&] { return actions() == 2; }, 5s));
    bus().emit(events::Event::TurnEnd{"alpha", false, false});
    bus().emit(events::Event::Message{.agent = "alpha", .role = "agent", .text = "fin", .notice = true,
                                      .origin = events::MsgOrigin(origin_in(RELAY_OWNER, 9))});
    ASSERT_TRUE(eventually([&] { return sent_text("fin") == 1; }));
    clock.advance_ms(10'000);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(actions(), 2u);
}

TEST_F(GatewayRelay, DroppedFileCopyIsPutAwayAndOthersAreLeft) {
    agents({"Alpha"});
    const fs::path copy = home_.run_dir() / "outfiles" / "1700000000000-0badcafe" / "note.txt";
    const fs::path elsewhere = dir_ / "ailleurs" / "garde.txt";
    for (const auto& p : {copy, elsewhere}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    telegram::outbox::Saved saved;
    saved.next_id = 2;
    saved.items.push_back({1, "fantome", telegram::outbox::File{RELAY_OWNER, copy.string()}, 0, clock.now_ms(), clock.now_ms()});
    saved.items.push_back(
        {2, "fantome", telegram::outbox::File{RELAY_OWNER, elsewhere.string()}, 0, clock.now_ms(), clock.now_ms()});
    std::ofstream(home_.run_dir() / "telegram-outbox.json") << telegram::outbox::serialize(saved);
    test_support::LogCapture logs;
    start();
    ASSERT_TRUE(logs.wait_for("telegram: fichier non envoyé — copie rangée", 10s, 2));
    EXPECT_TRUE(fs::exists(home_.trash_dir() / "telegram-out" / "1700000000000-0badcafe" / "note.txt"));
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_TRUE(fs::exists(elsewhere));
}

using test_support::thread_names;

TEST_F(GatewayRelay, RelayThreadsEndWithTheDaemon) {
    const std::vector<std::string> relay = {"tg-bus", "tg-outbox", "tg-typing"};
    auto count = [&] {
        std::size_t n = 0;
        for (const auto& name : thread_names()) n += std::ranges::count(relay, name);
        return n;
    };
    const std::size_t before = count();
    agents({"Alpha"});
    start();
    // Each thread names itself as it starts.
    ASSERT_TRUE(eventually([&] { return count() == before + 3; }, 5s)) << count();
    const auto reset_at = std::chrono::steady_clock::now();
    daemon.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - reset_at, 1s);
    EXPECT_EQ(count(), before);
}

} // namespace
