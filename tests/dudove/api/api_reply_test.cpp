/*
 * Calls the request parsing and reply building helpers directly, with no server or socket, so a
 * failure points at one function. Raw query and body text goes in and comes out as values or as a
 * ready error reply; errors go in by kind and come out as a status with a JSON body. Further tests
 * fix the exact bytes of a reply and the secret comparison. The tests share no state and can run
 * in any order.
 */
#include "api/reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/secret.hpp"

namespace dudove::api {
namespace {

using common::json::Json;

// The first pair that has both the name and an equals sign wins, so "a&a=3" gives "3". Only the
// value is decoded: "a%61" does not match "aa". Bytes that are not UTF-8 after decoding become
// U+FFFD.
TEST(ApiReplyTest, QueryParamTable) {
    struct Case {
        const char* query;
        const char* name;
        // nullopt means no such pair; an empty string means the parameter is there with an empty
        // value, as in "a=".
        std::optional<std::string> want;
    } cases[] = {
        {"a=1&a=2", "a", "1"},
        {"a", "a", std::nullopt},
        {"a&a=3", "a", "3"},
        {"a=", "a", ""},
        {"a=x+y", "a", "x y"},
        {"a=%zz", "a", "%zz"},
        {"a=%C3%A9", "a", "é"},
        {"a=%FF", "a", "\xEF\xBF\xBD"},
        {"a%61=1", "aa", std::nullopt},
        {"b=1&nonce=abc&nonce=def", "nonce", "abc"},
        {"", "a", std::nullopt},
        {"x=1&&a=2", "a", "2"},
        {"a=b=c", "a", "b=c"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.want) << c.query;
}

TEST(ApiReplyTest, PercentDecodeKeepsBrokenEscapes) {
    EXPECT_EQ(percent_decode("50%4"), "50%4");
    EXPECT_EQ(percent_decode("%"), "%");
    // The first percent sign is followed by "%4", not two hex digits, so it stays as it is;
    // decoding resumes at the next character, where "%41" gives "A".
    EXPECT_EQ(percent_decode("%%41"), "%A");
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    // Built with a length, since a plain literal would end at the zero byte and compare as empty.
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

TEST(ApiReplyTest, BodyJsonTable) {
    EXPECT_EQ(*body_json("   "), Json::object());
    EXPECT_EQ(*body_json(""), Json::object());
    // A blank body becomes an empty object, but an explicit null stays null, so callers can still
    // receive a value that is not an object.
    EXPECT_TRUE(body_json("null")->is_null());
    EXPECT_EQ(*body_json(" [1] "), Json::array({1}));
    auto bad_utf8 = body_json("{\"a\":\"\xff\"}");
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().status, 400);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(bad_utf8.error().body, (Json{{"error", "corps non UTF-8"}}));
    auto truncated = body_json("{\"a\":");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().status, 400);
    // Only the prefix is fixed; the detail after it may vary.
    EXPECT_TRUE(truncated.error().body["error"].get<std::string>().starts_with("JSON invalide: "));
}

TEST(ApiReplyTest, AgentErrStatusFollowsTheCause) {
    EXPECT_EQ(agent_err(common::Error::unreadable("agent.json de x illisible: y")).status, 500);
    EXPECT_EQ(agent_err(common::Error::not_found("agent x introuvable: y")).status, 404);
    EXPECT_EQ(agent_err(common::Error::not_found("agent x introuvable: y")).body, (Json{{"error", "agent x introuvable: y"}}));
    // The words of the text decide nothing: a missing agent named "illisible" is still missing.
    EXPECT_EQ(agent_err(common::Error::not_found("agent illisible introuvable: No such file or directory")).status, 404);
}

// The kind alone picks the status, and the error's text reaches the client unchanged under
// "error".
TEST(ApiReplyTest, EveryKindHasOneStatus) {
    using common::Error;
    struct Case {
        Error error;
        std::uint16_t status;
    } cases[] = {
        {Error::not_found("abonnement x introuvable"), 404},
        {Error::invalid("q illisible"), 422},
        {Error::conflict("déjà sous-chef"), 409},
        {Error::unreadable("accounts.json illisible : x"), 500},
        {Error::io("rename \"a\": No space left on device"), 500},
        {Error::forbidden("chemin hors du dossier de travail"), 403},
        {Error::too_large("fichier trop gros (200 Mo au plus)"), 413},
        {Error::too_many("trop d'envois en cours (3 au plus par agent)"), 429},
        {Error::busy("mémoire occupée"), 503},
        {Error::upstream("GitHub injoignable : délai dépassé"), 502},
        {Error::gone("site non copié (retiré ou jamais accepté)"), 410},
    };
    for (const auto& c : cases) {
        const Reply r = err(c.error);
        EXPECT_EQ(r.status, c.status) << common::kind_name(c.error.kind);
        EXPECT_EQ(r.body, (Json{{"error", c.error.text}})) << common::kind_name(c.error.kind);
    }
}

// A null pointer means the key is absent or the body is not an object; a key holding JSON null
// still gives a pointer. body_text is stricter and gives null for anything but a string.
TEST(ApiReplyTest, BodyFieldsArePresentWhateverTheirValue) {
    const Json body = Json::parse(R"({"a":null,"b":"x","c":3})");
    ASSERT_NE(body_field(body, "a"), nullptr);
    EXPECT_TRUE(body_field(body, "a")->is_null());
    EXPECT_EQ(body_field(body, "z"), nullptr);
    EXPECT_EQ(body_field(Json::array({"a"}), "a"), nullptr);
    EXPECT_EQ(body_field(Json("a"), "a"), nullptr);
    ASSERT_NE(body_text(body, "b"), nullptr);
    EXPECT_EQ(*body_text(body, "b"), "x");
    EXPECT_EQ(body_text(body, "a"), nullptr);
    EXPECT_EQ(body_text(body, "c"), nullptr);
}

// The match is exact and case-sensitive; other values, wrong types and non-object bodies fall back
// to "app".
TEST(ApiReplyTest, Via) {
    EXPECT_EQ(via_label(Json{{"via", "session"}}), "session");
    EXPECT_EQ(via_label(Json{{"via", "Session"}}), "app");
    EXPECT_EQ(via_label(Json::array()), "app");
    EXPECT_FALSE(via_session(Json{{"via", 1}}));
}

// Keys come out sorted whatever their order in the code, and the length counts bytes: "é" takes
// two, which makes 16. A status without a phrase of its own, such as 507 or 410, gets the 500
// phrase.
TEST(ApiReplyTest, WireForm) {
    EXPECT_EQ(reply_bytes(Reply{507, Json{{"b", 1}, {"a", "é"}}}),
              "HTTP/1.1 507 Internal Server Error\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
              "Content-Length: 16\r\nConnection: close\r\n\r\n{\"a\":\"é\",\"b\":1}");
    EXPECT_EQ(reason_phrase(411), "Length Required");
    EXPECT_EQ(reason_phrase(410), "Internal Server Error");
}

TEST(SecretTest, EqualOnlyForSameBytes) {
    EXPECT_TRUE(common::secret::equal("Bearer abc", "Bearer abc"));
    EXPECT_TRUE(common::secret::equal("", ""));
    EXPECT_FALSE(common::secret::equal("Bearer abc", "Bearer abd"));
    EXPECT_FALSE(common::secret::equal("Bearer abc", "Bearer abc "));
    // The explicit length keeps the zero byte, so a comparison that stopped at it would wrongly
    // report a match.
    EXPECT_FALSE(common::secret::equal(std::string("ab\0", 3), "ab"));
    EXPECT_FALSE(common::secret::equal("", "x"));
}

// Long secrets are compared a word at a time: a difference in any byte, in a whole word or in the
// tail, and any length difference must still show.
TEST(SecretTest, EveryByteAndLengthCounts) {
    const std::string token = "Bearer 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
    // The token has 51 bytes, so its prefixes cover whole words alone, a tail alone and both: with
    // 8-byte words, 51 is six words and three bytes.
    for (std::size_t len = 0; len <= token.size(); ++len) {
        const std::string a = token.substr(0, len);
        SCOPED_TRACE(len);
        // The copy has its own buffer, so equality has to come from the bytes, not from a shared
        // address.
        EXPECT_TRUE(common::secret::equal(a, std::string(a)));
        for (std::size_t i = 0; i < len; ++i) {
            std::string b = a;
            // Flipping one bit is the smallest possible difference.
            b[i] = static_cast<char>(b[i] ^ 0x01);
            EXPECT_FALSE(common::secret::equal(a, b)) << i;
            EXPECT_FALSE(common::secret::equal(b, a)) << i;
        }
        // The extra byte is zero, so only the length tells the two apart.
        EXPECT_FALSE(common::secret::equal(a, a + std::string(1, '\0')));
        EXPECT_FALSE(common::secret::equal(a + "x", a));
    }
}

} // namespace
} // namespace dudove::api
