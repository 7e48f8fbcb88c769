// A record written from its one field list: in the list's order, every key always there (an empty
// optional as null), nested records by their own list, vectors as arrays, maps as objects in key
// order, and a field shown through a function of its value.
#include "common/record_json.hpp"

#include <gtest/gtest.h>

namespace record_json_test {

using common::record::field;

enum class Colour { red, blue };
std::string_view colour_name(Colour c) { return c == Colour::red ? "rouge" : "bleu"; }

struct Inner {
    std::string name;
    std::optional<std::int64_t> at;
};
constexpr auto record_fields(const Inner*) { return std::tuple{field("name", &Inner::name), field("at", &Inner::at)}; }

struct Outer {
    std::uint64_t z = 0;
    Colour colour = Colour::red;
    std::optional<Inner> one;
    std::vector<Inner> many;
    std::map<std::string, Inner> by_key;
    std::optional<double> ratio;
};
constexpr auto record_fields(const Outer*) {
    return std::tuple{field("z", &Outer::z), field("colour", &Outer::colour, colour_name), field("one", &Outer::one),
                      field("many", &Outer::many), field("by_key", &Outer::by_key), field("ratio", &Outer::ratio)};
}

TEST(RecordJson, EveryShapeOfFieldIsWrittenInTheListsOrder) {
    struct Case {
        const char* what;
        Outer record;
        std::string_view json;
    };
    const std::vector<Case> cases{
        {"empty", {}, R"({"z":0,"colour":"rouge","one":null,"many":[],"by_key":{},"ratio":null})"},
        {"full",
         {.z = 9,
          .colour = Colour::blue,
          .one = Inner{"a", 1},
          .many = {{"b", std::nullopt}, {"c", 3}},
          .by_key = {{"y", {"d", 4}}, {"x", {"e", std::nullopt}}},
          .ratio = 0.5},
         R"({"z":9,"colour":"bleu","one":{"name":"a","at":1},"many":[{"name":"b","at":null},{"name":"c","at":3}],)"
         R"("by_key":{"x":{"name":"e","at":null},"y":{"name":"d","at":4}},"ratio":0.5})"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::record::to_json(c.record).dump(), c.json) << c.what;
}

TEST(RecordJson, EachHandsAWriterOfItsOwnTheSameKeysAndValues) {
    const Inner r{"n", 7};
    std::string seen;
    common::record::each(r, record_fields(&r), [&](std::string_view key, const auto& value) {
        seen += std::string(key) + "=" + common::record::value_of(value).dump() + ";";
    });
    EXPECT_EQ(seen, "name=\"n\";at=7;");
}

} // namespace record_json_test
