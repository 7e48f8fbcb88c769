#include "common/json_view.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

namespace jv = common::json_view;

// Every text is taken or refused as the strict reader takes or refuses it, with its words: the
// cases where simdjson alone would differ first.
TEST(JsonView, TakesAndRefusesWhatTheStrictReaderDoes) {
    const std::vector<std::string> texts = {
        R"({"b":1,"a":[true,null,"x",1.5,-3]})",
        R"({"a":{"k":1},"b":{"k":2}})",
        R"({"a":1,"a":2})",
        R"({"a":{"b":1,"b":2}})",
        R"([{"k":1},{"k":1,"k":2}])",
        R"({"a\"":1,"a\"":2})",
        R"({"\u0041":1,"A":2})",
        // Past the few keys compared in place.
        [] {
            std::string t = "{";
            for (int i = 0; i < 40; ++i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
            return t + "\"k7\":0}";
        }(),
        std::string(128, '[') + std::string(128, ']'),
        std::string(129, '[') + std::string(129, ']'),
        std::string(127, '[') + "{\"a\":{}}" + std::string(127, ']'),
        "",
        " \n ",
        R"({"a":)",
        "{} x",
        "[1] [2]",
        "{\"a\":1 // c\n}",
        R"({"a":1,})",
        "[1 2]",
        "\"a\xff\"",
        "\xff",
        "\"a\nb\"",
        R"("\q")",
        R"("\ud800")",
        R"("\udc00")",
        "-x",
        "[1e999]",
        "01",
        "1.",
        "\f1",
        // Taken by the strict reader, not by simdjson alone.
        "\xef\xbb\xbf{\"a\":1}",
        std::string("[1]\0[", 5),
        "[18446744073709551616]",
        "[-9223372036854775809]",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto strict = common::json::parse(text);
        const jv::Document doc(text);
        if (strict) {
            EXPECT_FALSE(doc.error()) << *doc.error();
            EXPECT_FALSE(doc.root().error());
        } else {
            ASSERT_TRUE(doc.error());
            EXPECT_EQ(*doc.error(), strict.error());
            EXPECT_TRUE(doc.root().error());
        }
    }
}

TEST(JsonView, KeepsIntegersApartFromFloats) {
    const jv::Document doc(R"({"i":12,"f":12.0,"neg":-3,"big":18446744073709551615,"beyond":18446744073709551616,"s":"12"})");
    const jv::Value root = doc.root();
    EXPECT_EQ(jv::unsigned_integer(root["i"]), 12u);
    EXPECT_EQ(jv::integer(root["i"]), 12);
    EXPECT_EQ(jv::unsigned_integer(root["f"]), std::nullopt);
    EXPECT_EQ(jv::integer(root["f"]), std::nullopt);
    EXPECT_EQ(jv::number(root["f"]), 12.0);
    EXPECT_EQ(jv::unsigned_integer(root["neg"]), std::nullopt);
    EXPECT_EQ(jv::integer(root["neg"]), -3);
    EXPECT_EQ(jv::unsigned_integer(root["big"]), 18446744073709551615u);
    EXPECT_EQ(jv::integer(root["big"]), std::nullopt);
    // Beyond 64 bits the strict reader holds a float, and so does the view.
    EXPECT_EQ(jv::unsigned_integer(root["beyond"]), std::nullopt);
    EXPECT_EQ(jv::number(root["beyond"]), 18446744073709551616.0);
    EXPECT_EQ(jv::number(root["s"]), std::nullopt);
    EXPECT_EQ(jv::string(root["s"]), "12");
}

TEST(JsonView, RefusalsNeverQuoteTheText) {
    const std::string secret = "sk-ant-0123456789abcdef";
    for (const std::string& text : {R"({"token":")" + secret + R"(","token":")" + secret + "\"}",
                                    R"({"token":")" + secret + "\" " + secret + "}", R"({"token":")" + secret + "\n\"}"}) {
        const jv::Document doc(text);
        ASSERT_TRUE(doc.error()) << text;
        EXPECT_EQ(doc.error()->find(secret), std::string::npos) << *doc.error();
        EXPECT_EQ(doc.error()->find("sk-ant"), std::string::npos) << *doc.error();
    }
}

// Lookups on what is absent, of another type or refused answer nothing; documents read one after
// another, or one inside another, each keep their own values.
TEST(JsonView, LookupsChainAndDocumentsStandApart) {
    const jv::Document outer(R"({"message":{"content":[{"type":"text","text":"bonjour"}],"model":"m"},"ok":true,"none":null})");
    {
        const std::string big = "{\"pad\":\"" + std::string(200'000, 'x') + "\",\"model\":\"other\"}";
        const jv::Document inner(big);
        EXPECT_EQ(jv::string(inner.root()["model"]), "other");
    }
    const jv::Document refused(R"({"model":"m","model":"n"})");
    const jv::Value root = outer.root();
    EXPECT_EQ(jv::string(root["message"]["model"]), "m");
    EXPECT_EQ(jv::string(root["message"]["absent"]["deeper"]), std::nullopt);
    EXPECT_EQ(jv::string(root["ok"]["model"]), std::nullopt);
    EXPECT_EQ(jv::boolean(root["ok"]), true);
    EXPECT_TRUE(jv::is_null(root["none"]));
    EXPECT_FALSE(jv::is_null(root["absent"]));
    EXPECT_EQ(jv::string(refused.root()["model"]), std::nullopt);
    simdjson::dom::array content;
    ASSERT_EQ(root["message"]["content"].get(content), simdjson::SUCCESS);
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(jv::string(content.at(0)["text"]), "bonjour");
}

} // namespace
