/*
 * Checks how a message origin is written to JSON, read back and labelled, and how the text helpers
 * clean strings. One MsgOrigin has three JSON forms: its own, which reads back as an equal value,
 * the event form, and the shorter stored form. Nearly all tests loop over a table of cases, with
 * SCOPED_TRACE naming the row that failed. JSON is compared as compact text, so key order counts
 * as well as content.
 */
#include "events/msg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace dudove::events;
using common::json::compact;

// Dereferences the result without a check, so the text passed in must be valid JSON.
Json parse(std::string_view text) { return *common::json::parse(text); }

// Sets the text, voice and file fields to values other than their defaults, so the round trip
// below can show that the event form leaves them out. The depth is not set, which is why the
// expected events carry "depth":0.
Origin telegram(std::int64_t chat_id, std::optional<std::string> username, bool owner = false, bool app = false) {
    Origin o;
    o.chat_id = chat_id;
    o.message_id = 7;
    o.user_id = 99;
    o.username = std::move(username);
    o.owner = owner;
    o.app = app;
    o.shown = "bonjour";
    o.voice = true;
    o.files = {FileRef{"/tmp/a.png", "a.png", 12, "image/png"}};
    return o;
}

// The sign of the chat id picks the chat kind: 42 is private, while 0 and -100 are groups. The
// derived "from" keeps only part of the user name, so "jo.hn-doe" becomes "@johndoe", and the key
// is absent when nothing is left, as with "éé". The raw name stays in "username". An app origin is
// stored as its kind alone, without chat, sender or owner.
TEST(Origins, DerivedFormsOfATelegramOrigin) {
    struct Case {
        const char* what;
        Origin origin;
        const char* event;
        const char* stored;
        const char* label;
    };
    const Case cases[] = {
        {"private chat, owner, username with punctuation", telegram(42, "jo.hn-doe", true),
         R"({"chat":"private","chat_id":42,"depth":0,"from":"@johndoe","kind":"telegram","message_id":7,"owner":true,"user_id":99,"username":"jo.hn-doe"})",
         R"({"chat":"private","from":"@johndoe","kind":"telegram","owner":true})", "telegram-prive"},
        {"group chat (id 0), user name with nothing kept", telegram(0, "éé", false),
         R"({"chat":"group","chat_id":0,"depth":0,"kind":"telegram","message_id":7,"owner":false,"user_id":99,"username":"éé"})",
         R"({"chat":"group","kind":"telegram","owner":false})", "telegram-groupe"},
        {"negative chat id, no user name", telegram(-100, std::nullopt),
         R"({"chat":"group","chat_id":-100,"depth":0,"kind":"telegram","message_id":7,"owner":false,"user_id":99,"username":null})",
         R"({"chat":"group","kind":"telegram","owner":false})", "telegram-groupe"},
        {"from the app", telegram(5, "bob", true, true),
         R"({"app":true,"chat_id":5,"depth":0,"kind":"app","message_id":7,"owner":true,"user_id":99,"username":"bob"})",
         R"({"kind":"app"})", "app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MsgOrigin origin(c.origin);
        EXPECT_EQ(compact(origin.event_form()), c.event);
        EXPECT_EQ(compact(origin.stored_form()), c.stored);
        EXPECT_EQ(origin_kind(origin), c.label);

        // The event form reads back as the Telegram origin, without text, voice or files.
        auto back = telegram_origin(parse(c.event));
        // ASSERT and not EXPECT, because the comparison below dereferences the result.
        ASSERT_TRUE(back.has_value());
        // Comparing with the input proves that the name is read from "username": "jo.hn-doe" could
        // not be rebuilt from "@johndoe".
        Origin expected = c.origin;
        expected.shown.reset();
        expected.voice = false;
        expected.files.clear();
        EXPECT_EQ(*back, expected);
    }
}

// The limit does not count the leading "@": 80 characters in give 65 out.
TEST(Origins, UserNameIsCutTo64Characters) {
    Origin o = telegram(1, std::string(80, 'x'));
    EXPECT_EQ(o.shown_origin().from, "@" + std::string(64, 'x'));
}

// For the relayed kinds the event form equals the own form, with "kind" and "name" first, while
// the stored form has the same keys sorted. The display form differs: its event and stored forms
// both lose the text, voice flag and files. Fields that are not set are left out, so the system
// origin has no "msg".
TEST(Origins, RelayedAndDisplayForms) {
    struct Case {
        const char* what;
        MsgOrigin origin;
        const char* own;
        const char* event;
        const char* stored;
        const char* label;
    };
    ShownOrigin shown{.kind = ShownKind::telegram,
                      .chat = ChatKind::group,
                      .shown = "texte",
                      .voice = true,
                      .files = {FileRef{"p", "n", 1, "m"}},
                      .from = "@bob",
                      .owner = false};
    const Case cases[] = {
        {"system", MsgOrigin::system(), R"({"kind":"system","name":"dudove"})", R"({"kind":"system","name":"dudove"})",
         R"({"kind":"system","name":"dudove"})", "system"},
        {"mail", MsgOrigin::mail("chef"), R"({"kind":"mail","name":"dudove","agent":"chef"})",
         R"({"kind":"mail","name":"dudove","agent":"chef"})", R"({"agent":"chef","kind":"mail","name":"dudove"})",
         "mail"},
        {"peer", MsgOrigin::peer_msg("Léa", "lea", 12, 2), R"({"kind":"peer","name":"Léa","msg":12,"agent":"lea","hops":2})",
         R"({"kind":"peer","name":"Léa","msg":12,"agent":"lea","hops":2})",
         R"({"agent":"lea","hops":2,"kind":"peer","msg":12,"name":"Léa"})", "peer"},
        {"team", MsgOrigin::team_msg("Chef", "boss", 5), R"({"kind":"team","name":"Chef","msg":5,"lead":"boss"})",
         R"({"kind":"team","name":"Chef","msg":5,"lead":"boss"})", R"({"kind":"team","lead":"boss","msg":5,"name":"Chef"})",
         "team"},
        {"member", MsgOrigin::member_point("M", "m", 3), R"({"kind":"member","name":"M","msg":3,"agent":"m"})",
         R"({"kind":"member","name":"M","msg":3,"agent":"m"})", R"({"agent":"m","kind":"member","msg":3,"name":"M"})",
         "member"},
        {"display form", shown,
         R"({"kind":"telegram","chat":"group","shown":"texte","voice":true,"files":[{"path":"p","name":"n","size":1,"mime":"m"}],"from":"@bob","owner":false})",
         R"({"kind":"telegram","chat":"group","from":"@bob","owner":false})",
         R"({"chat":"group","from":"@bob","kind":"telegram","owner":false})", "telegram-groupe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compact(c.origin.to_json()), c.own);
        EXPECT_EQ(compact(c.origin.event_form()), c.event);
        EXPECT_EQ(compact(c.origin.stored_form()), c.stored);
        EXPECT_EQ(origin_kind(c.origin), c.label);
        // Reads the own form, since for the display origin it is the only one of the three that
        // still has the text and files needed for equality.
        auto back = MsgOrigin::from_json(parse(c.own));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, c.origin);
    }
    // A message without an origin still has a label of its own.
    EXPECT_EQ(origin_kind(std::nullopt), "aucune");
}

TEST(Origins, ReadingTriesTheFormsInOrder) {
    // The order must match the order of the alternatives in the variant, because the value is cast
    // and compared with index() below. The last entry, none, marks input that must be refused and
    // is never compared with an index.
    enum Form { session, shown, telegram_form, none };
    struct Case {
        const char* json;
        Form form;
    };
    // An extra key decides several rows. A telegram object with only display keys reads as the
    // shown form, but with the three ids added it falls through to the Telegram form, which also
    // accepts an unknown key. The session form refuses "extra" yet takes a null "msg". A hops
    // value of 256 is one more than eight bits can hold, and an object without "user_id" matches
    // nothing.
    const Case cases[] = {
        {R"({"kind":"session","name":"S","msg":null})", session},
        {R"({"kind":"telegram"})", shown},
        {R"({"kind":"app","owner":true})", shown},
        {R"({"chat_id":1,"message_id":2,"user_id":3,"unknown":true})", telegram_form},
        {R"({"kind":"telegram","chat":"private","chat_id":1,"message_id":2,"user_id":3})", telegram_form},
        {R"({"kind":"session","name":"S","extra":1})", none},
        {R"({"kind":"bogus","name":"S"})", none},
        {R"({"kind":"peer","name":"S","hops":256})", none},
        {R"({"chat_id":1,"message_id":2})", none},
        {R"([1,2])", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto origin = MsgOrigin::from_json(parse(c.json));
        if (c.form == none) {
            ASSERT_FALSE(origin.has_value());
            // The error is the same general text whichever form came closest.
            EXPECT_EQ(origin.error(), "data did not match any variant of untagged enum MsgOrigin");
            continue;
        }
        ASSERT_TRUE(origin.has_value()) << origin.error();
        EXPECT_EQ(origin->form().index(), static_cast<std::size_t>(c.form));
    }
    EXPECT_FALSE(telegram_origin(Json(nullptr)));
    EXPECT_FALSE(telegram_origin(parse(R"({"kind":"system","name":"dudove"})")));
}

// Reading one type directly names the field at fault, a detail that is lost when MsgOrigin tries
// its forms in turn.
TEST(Origins, FieldErrorsNameTheField) {
    EXPECT_EQ(SessionOrigin::from_json(parse(R"({"kind":"team"})")).error(), "missing field `name`");
    EXPECT_EQ(SessionOrigin::from_json(parse(R"({"kind":"team","name":"a","x":1})")).error(),
              "unknown field `x`, expected one of `kind`, `name`, `msg`, `lead`, `agent`, `hops`");
    EXPECT_EQ(FileRef::from_json(parse(R"({"path":"p","name":"n","mime":"m"})")).error(), "missing field `size`");
}

// Text made only of white space counts as no text, but text with content comes back untrimmed,
// outer spaces included.
TEST(Origins, CarriedText) {
    Origin o = telegram(1, "a");
    EXPECT_EQ(MsgOrigin(o).carried_text(), "bonjour");
    o.shown = " \n\t";
    EXPECT_EQ(MsgOrigin(o).carried_text(), std::nullopt);
    o.shown = "  garde les espaces ";
    EXPECT_EQ(MsgOrigin(o).carried_text(), "  garde les espaces ");
    EXPECT_EQ(MsgOrigin(ShownOrigin{.kind = ShownKind::app, .shown = "vu"}).carried_text(), "vu");
    EXPECT_EQ(MsgOrigin::system().carried_text(), std::nullopt);
}

TEST(Origins, NoticeAndTelegramAccessor) {
    Msg m = Msg::notice("fait", MsgOrigin::system());
    EXPECT_EQ(m.role, "agent");
    EXPECT_TRUE(m.is_notice);
    EXPECT_FALSE(m.is_voice);
    EXPECT_TRUE(m.files.empty());
    EXPECT_FALSE(tg_of(m.origin));
    // The 99 is the fixed user id set by the telegram helper.
    EXPECT_EQ(tg_of(MsgOrigin(telegram(1, "a")))->user_id, 99);
}

// The origin is passed as raw JSON, so incomplete objects must work too. The role "agent" wins
// over any origin. Names are cleaned again here: "@b.o-b" shows as "@bob" and "[Bob]" as "Bob". A
// name with nothing left, "@@", shows as "?", whereas a peer with no name at all falls back to
// plain "user".
TEST(IndexRole, Labels) {
    struct Case {
        const char* role;
        const char* origin;
        const char* label;
    };
    const Case cases[] = {
        {"agent", R"({"kind":"telegram","owner":false})", "agent"},
        {"user", "null", "user"},
        {"user", R"({"kind":"telegram","chat":"group","owner":true})", "user (groupe Telegram)"},
        {"user", R"({"kind":"telegram","chat":"private","owner":true})", "user"},
        {"user", R"({"kind":"telegram","chat":"group","from":"@b.o-b","owner":false})",
         "utilisateur @bob (groupe Telegram), pas le propriétaire"},
        {"user", R"({"kind":"telegram","chat":"private","owner":false})",
         "utilisateur compte inconnu (Telegram privé), pas le propriétaire"},
        {"user", R"({"kind":"optimizer","name":"x"})", "optimiseur"},
        {"user", R"({"kind":"mail","name":"dudove"})", "dudove"},
        {"user", R"({"kind":"system"})", "dudove"},
        {"user", R"({"kind":"session","name":"[Bob]"})", "relais session « Bob »"},
        {"user", R"({"kind":"team","name":"@@"})", "sous-chef « ? »"},
        {"user", R"({"kind":"peer","name":"Léa"})", "collègue « Léa »"},
        {"user", R"({"kind":"peer"})", "user"},
        {"user", R"({"kind":"agent","name":"A"})", "agent « A » (relais)"},
        {"user", R"({"kind":"member","name":"M"})", "membre « M »"},
        {"user", R"({"kind":"app"})", "user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(index_role(c.role, parse(c.origin)), c.label);
    }
    // The 64 character cut applies here as well, and a missing "chat" reads as private.
    const std::string long_from = "@" + std::string(80, 'a');
    EXPECT_EQ(index_role("user", Json{{"kind", "telegram"}, {"from", long_from}}),
              "utilisateur @" + std::string(64, 'a') + " (Telegram privé), pas le propriétaire");
}

// CRLF and a lone CR both end a line. Empty lines at either end are dropped and inner ones keep a
// bare bar with no trailing space, so "a\r\n\r\nb\n" gives three lines. Input that is empty after
// cleaning still gives one bar.
TEST(TextHelpers, QuoteLines) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "│"},
        {"a\r\n\r\nb\n", "│ a\n│\n│ b"},
        {"\n\nx\n\n", "│ x"},
        {"  indent\ttab", "│   indent\ttab"},
        {"a\rb", "│ a\n│ b"},
        {"zero\u200Bwidth\x01", "│ zerowidth"},
        {"\u2060\n", "│"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quote_lines(c.in), c.out);
    }
}

// In the first row the ends are trimmed, trailing spaces go from each line, and the run of blank
// lines shrinks to one, but the space before "ventes" stays because it is inside the text. The
// limit is in bytes and inclusive: 4096 passes, 4097 fails.
TEST(TextHelpers, CleanMission) {
    struct Case {
        std::string in;
        std::string out; // the error text when `ok` is false
        bool ok = true;
    };
    const Case cases[] = {
        {"  Suivre\r\nles   \r\n\r\n\r\n\n ventes \u200B\x07 \n", "Suivre\nles\n\n ventes"},
        {"a\tb", "a\tb"},
        {std::string(4096, 'x'), std::string(4096, 'x')},
        {std::string(4097, 'x'), "mission : 4 Ko au plus (4097 octets)", false},
        {" \r\n\n \t\u2028", "mission : texte vide", false},
    };
    for (const Case& c : cases) {
        // Shortened so that a failure does not print a 4 KB input.
        SCOPED_TRACE(c.in.substr(0, 40));
        auto r = clean_mission(c.in);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.out);
        }
    }
}

// Brackets and "@" are removed, in their fullwidth forms too, double quotes and backticks become
// "'", and runs of white space become one space. Trimming also follows the cut: 63 letters plus "
// b" is cut to 64 characters ending in a space, which then goes, leaving 63.
TEST(TextHelpers, CleanSessionName) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"  [Bob]   «le chef» ", "Bob 'le chef'"},
        {"@@@", std::nullopt},
        {"\uFF20\uFF3Bx\uFF3D", "x"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + " b", std::string(63, 'a')},
        {"a\u00A0\u2003b\tc\nd", "a b c d"},
        {"\"x\" `y` \u201Cz\u201D", "'x' 'y' 'z'"},
        {"in\u200Bvisible\u00AD", "invisible"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(clean_session_name(c.in), c.out);
    }
}

TEST(TextHelpers, SessionInvisible) {
    // Many values sit on the edge of a range, paired with a neighbour in the list below: 0x0605
    // here and 0x0606 there, 0xE01EF here and 0xE01F0 there.
    for (char32_t c : {0x00AD, 0x061C, 0x0600, 0x0605, 0x115F, 0x200B, 0x200F, 0x2028, 0x202E, 0x2060, 0x206F,
                       0xFE00, 0xFE0E, 0xFEFF, 0xFFF9, 0x110BD, 0x1D173, 0xE0001, 0xE007F, 0xE0100, 0xE01EF})
        EXPECT_TRUE(session_invisible(c)) << std::hex << static_cast<std::uint32_t>(c);
    // 0xFE0F stays visible although 0xFE00 and 0xFE0E do not; it is the selector that asks for
    // emoji display, so a range check must stop just before it.
    for (char32_t c : {0x0041, 0x0020, 0x00A0, 0x0606, 0x2027, 0x202F, 0xFE0F, 0xFFFC, 0x1D17B, 0xE0080, 0xE01F0})
        EXPECT_FALSE(session_invisible(c)) << std::hex << static_cast<std::uint32_t>(c);
}

} // namespace
