/*
 * Pins down the JSON layer byte by byte: what parses, the exact error text and position, what is
 * written back, and how single fields are read. Most parse cases run through both a key-sorting
 * and an order-keeping parser, which must agree on every error. Writers are compared with literal
 * text, and the append helpers with the tree writer, so the two ways of producing output cannot
 * drift apart. The field readers are checked for how they treat missing, null, mistyped and
 * out-of-range values.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace {

namespace cj = common::json;
using cj::Json;
using cj::Ordered;

// One input and the outcome expected of both parsers; the name appears in the trace when a case
// fails.
struct ParseCase {
    std::string name;
    std::string input;
    std::string error; // empty: the input parses
};

TEST(Json, ParseTable) {
    // Lines and columns start at 1, and columns count characters, not bytes. In the last case the
    // broken "tru" is noticed at the line feed, column 11, although the two-byte é makes it the
    // twelfth byte. Text that ends early is reported one past its end: five characters give column
    // 6. A duplicate is reported at the opening quote of the second key, with the key shown
    // unescaped.
    const std::vector<ParseCase> cases = {
        {"valid", R"({"b":1,"a":[true,null,"x",1.5,-3]})", ""},
        {"same key in two objects", R"({"a":{"k":1},"b":{"k":2}})", ""},
        {"utf-8 and escapes", "{\"é\":\"\\u00e9\\n\"}", ""},
        {"empty", "", "fin du texte inattendue à la ligne 1, colonne 1"},
        {"blank", " \n ", "fin du texte inattendue à la ligne 2, colonne 2"},
        {"truncated", R"({"a":)", "fin du texte inattendue à la ligne 1, colonne 6"},
        {"unterminated string", R"(["abc)", "fin du texte inattendue à la ligne 1, colonne 6"},
        {"duplicate at depth", R"({"a":{"b":1,"b":2}})", "duplicate field `b` à la ligne 1, colonne 13"},
        {"duplicate in array item", R"([{"k":1},{"k":1,"k":2}])", "duplicate field `k` à la ligne 1, colonne 17"},
        {"duplicate escaped quote", R"({"a\"":1,"a\"":2})", "duplicate field `a\"` à la ligne 1, colonne 10"},
        {"duplicate escaped backslash", R"({"a\\":1,"a\\":2})", "duplicate field `a\\` à la ligne 1, colonne 10"},
        {"trailing garbage", "{} x", "contenu après la valeur JSON à la ligne 1, colonne 4"},
        {"second value", "[1] [2]", "contenu après la valeur JSON à la ligne 1, colonne 5"},
        {"comment", "{\"a\":1 // c\n}", "virgule ou accolade fermante attendue à la ligne 1, colonne 8"},
        {"trailing comma", R"({"a":1,})", "nom de champ attendu à la ligne 1, colonne 8"},
        {"missing colon", R"({"a" 1})", "deux-points attendu à la ligne 1, colonne 6"},
        {"array separator", "[1 2]", "virgule ou crochet fermant attendu à la ligne 1, colonne 4"},
        {"invalid utf-8 in string", "\"a\xff\"", "UTF-8 invalide dans une chaîne à la ligne 1, colonne 3"},
        {"invalid utf-8 outside strings", "\xff", "valeur JSON attendue à la ligne 1, colonne 1"},
        {"raw line feed in string", "\"a\nb\"", "caractère de contrôle non échappé dans une chaîne à la ligne 1, colonne 3"},
        {"bad escape", R"("\q")", "échappement invalide dans une chaîne à la ligne 1, colonne 3"},
        {"bad number", "-x", "nombre invalide à la ligne 1, colonne 2"},
        {"float beyond a double", "[1e999]", "nombre hors limites à la ligne 1, colonne 6"},
        {"nesting at the limit", std::string(128, '[') + std::string(128, ']'), ""},
        {"nesting too deep", std::string(129, '[') + std::string(129, ']'),
         "imbrication trop profonde (plus de 128 niveaux) à la ligne 1, colonne 129"},
        {"multi-line, columns in characters", "{\n  \"a\": 1,\n  \"é\": tru\n}",
         "valeur JSON attendue à la ligne 3, colonne 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sorted = cj::parse(c.input);
        auto ordered = cj::parse_ordered(c.input);
        if (c.error.empty()) {
            // The streamed error() is evaluated only if the check fails, so it is not called on a
            // result that holds a value.
            EXPECT_TRUE(sorted.has_value()) << sorted.error();
            EXPECT_TRUE(ordered.has_value()) << ordered.error();
            continue;
        }
        // These stop the test before error() is called on a result that has none.
        ASSERT_FALSE(sorted.has_value());
        ASSERT_FALSE(ordered.has_value());
        EXPECT_EQ(sorted.error(), c.error);
        EXPECT_EQ(ordered.error(), c.error);
    }
}

TEST(Json, ErrorsNeverEchoTheInput) {
    // The marker appears in strings, as a key, as a bare word and after the value, so that
    // different error paths are tried. No input repeats a key, because that message does name the
    // field, as ParseTable shows.
    const std::vector<std::string> inputs = {
        "{\"token\":\"SECRET\x01\"}", "{\"token\": SECRETx}",      "[\"SECRET\" \"SECRET\"]",
        "{\"token\":\"SECRET\"} SECRET", "{\"token\":\"SECRET\\x\"}", "{\"token\":\"SECRET\xc3\"}",
        "[\"SECRET\"", "{\"t\":\"SECRET\",}", "[-SECRET]", "{\"SECRET\":1e999}",
    };
    for (const auto& input : inputs) {
        auto r = cj::parse(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    }
}

TEST(Json, DetailedErrorGivesKindAndPosition) {
    auto eof = cj::parse_detailed("{\n\"a\":");
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error().kind, cj::ParseError::Kind::eof);
    EXPECT_EQ(eof.error().line, 2u);
    EXPECT_EQ(eof.error().column, 5u);

    auto dup = cj::parse_ordered_detailed("{\"x\":1,\n  \"x\":2}");
    ASSERT_FALSE(dup.has_value());
    // A repeated key is well-formed JSON refused for its content, so it has a kind of its own,
    // apart from syntax errors and early ends.
    EXPECT_EQ(dup.error().kind, cj::ParseError::Kind::data);
    EXPECT_EQ(dup.error().line, 2u);
    EXPECT_EQ(dup.error().column, 3u);

    auto syntax = cj::parse_detailed("[1,,2]");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().kind, cj::ParseError::Kind::syntax);
}

TEST(Json, IntegersAndFloatsStayApart) {
    auto i = cj::parse("12");
    auto f = cj::parse("12.0");
    ASSERT_TRUE(i && f);
    EXPECT_TRUE(i->is_number_integer());
    EXPECT_TRUE(f->is_number_float());
    // The ".0" must survive writing, or the number would come back as an integer on the next
    // parse.
    EXPECT_EQ(cj::compact(*f), "12.0");
}

TEST(Json, KeyOrderFollowsTheType) {
    const std::string text = R"({"z":1,"a":{"y":true,"b":null}})";
    // Sorting applies at each depth: "a" comes before "z", and inside it "b" before "y".
    EXPECT_EQ(cj::compact(*cj::parse(text)), R"({"a":{"b":null,"y":true},"z":1})");
    EXPECT_EQ(cj::compact(*cj::parse_ordered(text)), text);
}

TEST(Json, WritersAreByteExact) {
    Ordered o;
    o["z"] = 1;
    o["a"] = Ordered::array({true, nullptr, 2.5, 0.0});
    o["e"] = Ordered::object();
    o["l"] = Ordered::array();
    o["s"] = "é\"\n";
    // Conversion from the ordered type sorts the keys, so the same values are written in two
    // orders below.
    Json j(o);

    EXPECT_EQ(cj::compact(o), R"({"z":1,"a":[true,null,2.5,0.0],"e":{},"l":[],"s":"é\"\n"})");
    EXPECT_EQ(cj::compact(j), R"({"a":[true,null,2.5,0.0],"e":{},"l":[],"s":"é\"\n","z":1})");
    // Two spaces a level, empty containers kept on one line, and no line feed at the end.
    EXPECT_EQ(cj::pretty(o), "{\n"
                             "  \"z\": 1,\n"
                             "  \"a\": [\n"
                             "    true,\n"
                             "    null,\n"
                             "    2.5,\n"
                             "    0.0\n"
                             "  ],\n"
                             "  \"e\": {},\n"
                             "  \"l\": [],\n"
                             "  \"s\": \"é\\\"\\n\"\n"
                             "}");
    EXPECT_EQ(cj::pretty(j), "{\n"
                             "  \"a\": [\n"
                             "    true,\n"
                             "    null,\n"
                             "    2.5,\n"
                             "    0.0\n"
                             "  ],\n"
                             "  \"e\": {},\n"
                             "  \"l\": [],\n"
                             "  \"s\": \"é\\\"\\n\",\n"
                             "  \"z\": 1\n"
                             "}");
}

TEST(Json, InvalidUtf8IsReplacedOnOutput) {
    Json j = {{"k\xff", "a\xc3(b"}};
    Ordered o = {{"k\xff", "a\xc3(b"}};
    // Each bad byte becomes U+FFFD, the bytes EF BF BD, in keys as well as values. After the lone
    // lead byte C3 the "(" is kept: only the byte that cannot be decoded is replaced.
    const std::string want = "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd(b\"}";
    EXPECT_EQ(cj::compact(j), want);
    EXPECT_EQ(cj::compact(o), want);
    EXPECT_EQ(cj::pretty(j), "{\n  \"k\xef\xbf\xbd\": \"a\xef\xbf\xbd(b\"\n}");
}

// What a hand-written writer appends is what the tree writer writes for the same value.
TEST(Json, AppendedValuesMatchCompact) {
    const std::vector<std::string> texts = {
        "", "plain", "quote \" and backslash \\", "\b\f\n\r\t", std::string("nul \0 inside", 13), "\x01\x1f\x7f",
        "é — 日本 😀", "\xff", "a\xc3", "\xed\xa0\x80 surrogate", "\xc0\xaf overlong", "\xf4\x90\x80\x80 beyond",
        "tail \\"};
    for (const auto& t : texts) {
        // Starting from a non-empty buffer shows that the helper appends and does not overwrite.
        // The texts include invalid UTF-8, which must be replaced just as the tree writer does it.
        std::string out = "[";
        cj::append_string(out, t);
        // The failure message is dumped as ASCII with replacement, because the text itself may not
        // be printable.
        EXPECT_EQ(out, "[" + cj::compact(Json(t))) << Json(t).dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    // The extremes matter: INT64_MIN has no positive counterpart, so a writer that negated first
    // would overflow.
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN, INT64_MAX}) {
        std::string out;
        cj::append_number(out, n);
        EXPECT_EQ(out, cj::compact(Json(n)));
    }
    std::string top;
    // This value does not fit a signed 64-bit integer, so it has to be written as unsigned.
    cj::append_number(top, UINT64_MAX);
    EXPECT_EQ(top, cj::compact(Json(UINT64_MAX)));
    for (const double d : {0.0, -0.0, 0.1, 0.00027, 1e21, 1.5e-7, 123456789.125}) {
        std::string out;
        cj::append_number(out, d);
        // Texts are compared, not numbers, since -0.0 equals 0.0 as a number but must keep its
        // sign when written.
        EXPECT_EQ(out, cj::compact(Json(d)));
    }
}

TEST(Json, Float32IsWrittenInItsShortestForm) {
    // Widening 1.2f to double exposes the float's rounding as extra digits. f32 keeps the fewest
    // digits that still identify the float, and whole numbers keep their ".0".
    EXPECT_EQ(cj::compact(Json(double(1.2f))), "1.2000000476837158");
    EXPECT_EQ(cj::compact(Json(cj::f32(1.2f))), "1.2");
    EXPECT_EQ(cj::compact(Json(cj::f32(0.1f))), "0.1");
    EXPECT_EQ(cj::compact(Json(cj::f32(3.0f))), "3.0");
    EXPECT_EQ(cj::compact(Json(cj::f32(-0.0f))), "-0.0");
}

// One call of get_int with its bounds; the alternative held by want says whether a value or an
// error text is expected.
struct IntCase {
    std::string json;
    std::int64_t min, max;
    std::variant<std::int64_t, std::string> want;
};

TEST(Json, GetIntTable) {
    constexpr auto lo = INT64_MIN, hi = INT64_MAX;
    const std::string range = "field `n` out of range", type = "invalid type for field `n`: expected an integer";
    // Bounds are inclusive: with 0 to 10, 10 passes and 11 fails. A whole number too large for 64
    // bits must be called out of range, not a wrong type, whereas 12.0 is a wrong type even though
    // its value is whole.
    const std::vector<IntCase> cases = {
        {R"({"n":12})", lo, hi, 12},
        {R"({"n":-5})", lo, hi, -5},
        {R"({"n":12.0})", lo, hi, type},
        {R"({"n":"1"})", lo, hi, type},
        {R"({"n":null})", lo, hi, type},
        {R"({"n":true})", lo, hi, type},
        {R"({})", lo, hi, std::string("missing field `n`")},
        {R"({"n":-1})", 0, 10, range},
        {R"({"n":11})", 0, 10, range},
        {R"({"n":10})", 0, 10, 10},
        {R"({"n":9223372036854775807})", lo, hi, hi},
        {R"({"n":-9223372036854775808})", lo, hi, lo},
        {R"({"n":9223372036854775808})", lo, hi, range},
        {R"({"n":18446744073709551615})", lo, hi, range},
        {R"({"n":-9223372036854775809})", lo, hi, range},
        {R"({"n":99999999999999999999})", lo, hi, range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto obj = cj::parse(c.json);
        ASSERT_TRUE(obj.has_value());
        auto got = cj::get_int(*obj, "n", c.min, c.max);
        if (auto* n = std::get_if<std::int64_t>(&c.want)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *n);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<std::string>(c.want));
        }
    }
}

TEST(Json, FieldReaders) {
    // One field for each kind of value, so that every reader below can also be pointed at a type
    // it must refuse.
    auto obj = *cj::parse(R"({"s":"x","n":null,"b":true,"i":3,"f":2.5,"w":[]})");

    EXPECT_EQ(cj::get_string(obj, "s").value(), "x");
    EXPECT_EQ(cj::get_string(obj, "zz").error(), "missing field `zz`");
    EXPECT_EQ(cj::get_string(obj, "i").error(), "invalid type for field `i`: expected a string");
    EXPECT_EQ(cj::get_opt_string(obj, "s").value(), "x");
    // For the optional readers, null and a missing field both mean no value, but a wrong type is
    // still an error.
    EXPECT_EQ(cj::get_opt_string(obj, "n").value(), std::nullopt);
    EXPECT_EQ(cj::get_opt_string(obj, "zz").value(), std::nullopt);
    EXPECT_FALSE(cj::get_opt_string(obj, "w").has_value());
    // text_at reports no error: null, a number, an array and a missing key all read as the empty
    // text.
    for (auto key : {"n", "i", "w", "zz"}) EXPECT_EQ(cj::text_at(obj, key), "") << key;
    EXPECT_EQ(cj::text_at(obj, "s"), "x");
    EXPECT_EQ(cj::text_at(cj::Json::array({"s"}), "s"), "");

    EXPECT_EQ(cj::get_opt_int(obj, "i").value(), 3);
    EXPECT_EQ(cj::get_opt_int(obj, "n").value(), std::nullopt);
    // Being optional does not lift the bounds: the field is present, and 3 lies outside 5 to 9.
    EXPECT_EQ(cj::get_opt_int(obj, "i", 5, 9).error(), "field `i` out of range");
    EXPECT_EQ(cj::get_opt_int(obj, "f").error(), "invalid type for field `f`: expected an integer");

    EXPECT_EQ(cj::get_number(obj, "f").value(), 2.5);
    // An integer is accepted where any number will do and is widened to 3.0; the reverse, a float
    // read as an integer, is refused above.
    EXPECT_EQ(cj::get_number(obj, "i").value(), 3.0);
    EXPECT_EQ(cj::get_number(obj, "s").error(), "invalid type for field `s`: expected a number");

    EXPECT_EQ(cj::get_bool(obj, "b").value(), true);
    // For a required field, null counts as a wrong type and not as missing.
    EXPECT_EQ(cj::get_bool(obj, "n").error(), "invalid type for field `n`: expected a boolean");
    EXPECT_EQ(cj::get_opt_bool(obj, "n").value(), std::nullopt);
    EXPECT_EQ(cj::get_opt_bool(obj, "i").error(), "invalid type for field `i`: expected a boolean");

    // Looking up a key in something that is not an object gives the ordinary missing-field error.
    EXPECT_EQ(cj::get_string(Json::array(), "s").error(), "missing field `s`");
}

} // namespace
