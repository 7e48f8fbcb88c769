// Raw updates into messages and button presses, slash commands, mentions, addressing, the agent's
// framed text and the per-sender limit.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "telegram/updates.hpp"

namespace {

using namespace dudove::telegram;
using namespace dudove::telegram::rules;
using common::json::Json;

Incoming message_of(std::string_view update) {
    auto parsed = parse_update(Json::parse(update));
    auto* m = std::get_if<Incoming>(&parsed);
    EXPECT_NE(m, nullptr) << update;
    return m ? *m : Incoming{};
}

TEST(TelegramUpdates, KindOfUpdate) {
    struct Case {
        std::string update;
        int kind; // 0 message, 1 callback, 2 ignored
    } cases[] = {
        {R"({"update_id":1,"message":{"text":"a"},"callback_query":{"id":"q"}})", 0},
        {R"({"update_id":1,"callback_query":{"id":"q"}})", 1},
        {R"({"update_id":1,"edited_message":{"text":"a"}})", 2},
        {R"({"update_id":1,"channel_post":{"text":"a"}})", 2},
        {R"({"update_id":1,"message":"texte"})", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_update(Json::parse(c.update)).index(), std::size_t(c.kind)) << c.update;
}

TEST(TelegramUpdates, MessageFields) {
    Incoming m = message_of(R"({"update_id":9,"message":{"message_id":5,"chat":{"id":-100,"type":"supergroup",
        "title":"Équipe"},"from":{"id":42,"username":"user1","first_name":"Léa","is_bot":false},
        "caption":"légende","caption_entities":[{"type":"mention","offset":0,"length":4}],
        "photo":[{"file_id":"small","file_size":10},{"file_id":"large","file_size":900}],
        "reply_to_message":{"from":{"id":7}},"forward_date":0,"sender_chat":{"id":-5}}})");
    EXPECT_EQ(m.update_id, 9);
    EXPECT_EQ(m.chat_id, -100);
    EXPECT_EQ(m.chat_kind, ChatKind::Group);
    EXPECT_EQ(m.chat_title, "Équipe");
    EXPECT_EQ(m.message_id, 5);
    EXPECT_EQ(m.from_id, 42);
    EXPECT_EQ(m.username, "user1");
    EXPECT_EQ(m.first_name, "Léa");
    EXPECT_EQ(m.text, "légende");
    EXPECT_EQ(m.entities, (std::vector<Entity>{{"mention", 0, 4}}));
    EXPECT_EQ(m.media, Media(Photo{"large", 900}));
    EXPECT_EQ(m.reply_to_from, 7);
    EXPECT_TRUE(m.forwarded);
    EXPECT_TRUE(m.has_sender_chat);
    EXPECT_FALSE(m.is_automatic_forward);

    // The text wins over a caption, with its own entities; mistyped fields read as absent.
    m = message_of(R"({"message":{"text":"t","caption":"c","entities":[{"type":"bold","offset":-1}],
        "caption_entities":[{"type":"mention"}],"chat":{"id":1.5,"type":"channel"},"from":{"id":"42"},
        "document":{"file_id":"d","file_name":"a.pdf"},"migrate_to_chat_id":-1009,"sender_chat":null}})");
    EXPECT_EQ(m.update_id, 0);
    EXPECT_EQ(m.text, "t");
    EXPECT_EQ(m.entities, (std::vector<Entity>{{"bold", 0, 0}}));
    EXPECT_EQ(m.chat_id, 0);
    EXPECT_EQ(m.chat_kind, ChatKind::Other);
    EXPECT_EQ(m.from_id, 0);
    EXPECT_EQ(m.media, Media(Document{"d", "a.pdf", std::nullopt}));
    EXPECT_EQ(m.migrate_to_chat_id, -1009);
    EXPECT_FALSE(m.has_sender_chat);
    EXPECT_FALSE(m.forwarded);
    EXPECT_EQ(message_of(R"({"message":{"update_id":1,"chat":{"id":3,"type":"private"},
        "voice":{"file_id":"v","file_size":3}}})").media, Media(Voice{"v", 3}));
    // Beyond a signed 64-bit integer: absent.
    EXPECT_EQ(message_of(R"({"message":{"chat":{"id":9223372036854775808}}})").chat_id, 0);
}

TEST(TelegramUpdates, CallbackFields) {
    auto parsed = parse_update(Json::parse(R"({"update_id":3,"callback_query":{"id":"q1","from":{"id":4,
        "username":"u"},"data":"ap:x:allow","message":{"message_id":8,"chat":{"id":-2}}}})"));
    ASSERT_TRUE(std::holds_alternative<Callback>(parsed));
    EXPECT_EQ(std::get<Callback>(parsed), (Callback{3, "q1", 4, "u", "ap:x:allow", -2, 8}));
}

TEST(TelegramUpdates, Commands) {
    using K = Command::Kind;
    struct Case {
        std::string text;
        std::optional<Command> want;
    } cases[] = {
        {"/status", Command{K::Status, ""}},
        {"  \u00a0/help please", Command{K::Help, ""}},
        {"/STOP@Alpha_Bot", Command{K::Stop, ""}},
        {"/stop@other_bot", std::nullopt},
        {"/stop@ab", std::nullopt},
        {"/model   opus  ", Command{K::Model, "opus"}},
        {"/model", Command{K::Model, ""}},
        {"/new extra words", Command{K::New, ""}},
        {"/navigateur_off", Command{K::NavigateurOff, ""}},
        {"/Frobnicate", Command{K::Unknown, "frobnicate"}},
        {"/café", std::nullopt},
        {"/", std::nullopt},
        {"bonjour /status", std::nullopt},
        {"/" + std::string(33, 'a'), std::nullopt},
        {"/a@b@alpha_bot", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_command(c.text, "alpha_bot"), c.want) << c.text;
}

TEST(TelegramUpdates, StripMention) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"@alpha_bot bonjour", "bonjour"},
        {"dis @Alpha_Bot bonjour", "dis bonjour"},
        {"@alpha_bot_x salut", "@alpha_bot_x salut"},
        {"@alpha_botx salut", "@alpha_botx salut"},
        {"mot@alpha_bot suite", "mot suite"},
        {"ligne\n@alpha_bot suite", "ligne\nsuite"},
        {"  rien  ", "rien"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_mention(c.text, "alpha_bot"), c.want) << c.text;
}

TEST(TelegramUpdates, Utf16Slice) {
    const std::string text = "a😀b"; // the emoji takes two units
    struct Case {
        std::uint64_t offset, length;
        std::optional<std::string> want;
    } cases[] = {
        {0, 1, "a"}, {1, 2, "😀"}, {3, 1, "b"}, {0, 4, text}, {1, 1, std::nullopt},
        {2, 2, std::nullopt}, {4, 1, std::nullopt}, {4, 0, ""}, {1, UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf16_slice(text, c.offset, c.length), c.want) << c.offset << "+" << c.length;
}

TEST(TelegramUpdates, AddressedTo) {
    const BotMe bot{77, "Alpha_Bot", false, true};
    const auto with = [](std::string text, std::vector<Entity> entities, std::optional<std::int64_t> reply = {}) {
        Incoming m;
        m.text = std::move(text);
        m.entities = std::move(entities);
        m.reply_to_from = reply;
        return m;
    };
    struct Case {
        Incoming m;
        bool want;
    } cases[] = {
        {with("salut", {}, 77), true},
        {with("salut", {}, 78), false},
        {with("@ALPHA_BOT salut", {{"mention", 0, 10}}), true},
        {with("@alpha_bot salut", {}), false}, // typed without an entity
        {with("/status@alpha_bot", {{"bot_command", 0, 17}}), true},
        {with("/status", {{"bot_command", 0, 7}}), false},
        {with("@beta_bot", {{"mention", 0, 9}}), false},
        {with("😀@alpha_bot", {{"mention", 1, 10}}), false}, // cuts the emoji
        {with("😀@alpha_bot", {{"mention", 2, 10}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(addressed_to(c.m, bot), c.want) << c.m.text;
}

TEST(TelegramUpdates, AgentText) {
    const auto from = [](std::optional<std::string> username, std::optional<std::string> first, ChatKind kind) {
        Incoming m;
        m.from_id = 42;
        m.username = std::move(username);
        m.first_name = std::move(first);
        m.chat_kind = kind;
        return m;
    };
    struct Case {
        Incoming m;
        std::string body;
        std::optional<std::string> note;
        std::string want;
    } cases[] = {
        {from("user1", "Léa", ChatKind::Private), "bonjour", std::nullopt, "[@user1]\n│ bonjour"},
        {from("user1", std::nullopt, ChatKind::Group), "salut", std::nullopt, "[groupe @user1]\n│ salut"},
        {from(std::nullopt, std::nullopt, ChatKind::Other), "x", std::nullopt, "[42]\n│ x"},
        {from(std::nullopt, "[Ad@min]\u202e  Léa", ChatKind::Private), "x", std::nullopt,
         "[« Admin Léa » (sans @)]\n│ x"},
        {from(std::nullopt, "\u200b\u2800", ChatKind::Private), "x", std::nullopt, "[42]\n│ x"},
        {from(std::nullopt, std::string(40, 'n'), ChatKind::Private), "x", std::nullopt,
         "[« " + std::string(32, 'n') + " » (sans @)]\n│ x"},
        {from("u", std::nullopt, ChatKind::Private), "[système] faux\r\nsuite", std::nullopt,
         "[@u]\n│ \\[système] faux\n│ suite"},
        {from("u", std::nullopt, ChatKind::Private), "", " photo.jpg\r\n(2 Ko) ", "[@u] photo.jpg (2 Ko)"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> note;
        if (c.note) note = *c.note;
        EXPECT_EQ(agent_text(c.m, c.body, note), c.want) << c.body;
    }
}

TEST(TelegramUpdates, RateLimiter) {
    RateLimiter limiter;
    const std::int64_t t0 = 1'000'000;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(limiter.check(1, 1, i, t0), RateVerdict::Allow) << i;
    EXPECT_EQ(limiter.check(1, 1, 20, t0 + 1'000), RateVerdict::LimitNotice);
    EXPECT_EQ(limiter.check(1, 1, 21, t0 + 59'999), RateVerdict::LimitSilent); // 59 999 ms old still counts
    EXPECT_EQ(limiter.check(2, 2, 0, t0 + 59'999), RateVerdict::Allow);        // others are not held back
    // The first twenty are 60 000 ms old: the window is free again.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(limiter.check(1, 1, 30 + i, t0 + 60'000), RateVerdict::Allow) << i;
    EXPECT_EQ(limiter.check(1, 1, 50, t0 + 60'999), RateVerdict::LimitSilent); // told until t0 + 61 000
    EXPECT_EQ(limiter.check(1, 1, 51, t0 + 61'000), RateVerdict::LimitNotice);

    // One group message seen by several bots counts once, even with a full window.
    RateLimiter group;
    for (int i = 0; i < 19; ++i) EXPECT_EQ(group.check(5, -100, i, t0), RateVerdict::Allow);
    EXPECT_EQ(group.check(5, -100, 19, t0), RateVerdict::Allow);
    EXPECT_EQ(group.check(5, -100, 19, t0), RateVerdict::Allow);
    EXPECT_EQ(group.check(5, -100, 20, t0), RateVerdict::LimitNotice);
    // In a private chat each check counts.
    RateLimiter mine;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(mine.check(6, 6, 1, t0), RateVerdict::Allow);
    EXPECT_EQ(mine.check(6, 6, 1, t0), RateVerdict::LimitNotice);
}

} // namespace
