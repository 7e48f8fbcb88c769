#include "claude/output_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claude/stream.hpp"
#include "common/text.hpp"

namespace dudove::claude_cli {
namespace {

using Kind = OutputLines::Kind;

struct Got {
    std::string text;
    Kind kind;
    bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
    *os << (g.kind == Kind::Whole ? "whole " : g.kind == Kind::Shortened ? "shortened " : "dropped ") << g.text;
}

// Everything the output gives, fed `step` bytes at a time.
std::vector<Got> lines_of(std::string_view output, std::size_t max_bytes, std::size_t string_chars,
                          std::size_t step = 1) {
    OutputLines lines(max_bytes, string_chars);
    std::vector<Got> got;
    const OutputLines::OnLine keep = [&](std::string_view line, Kind kind) {
        got.push_back({std::string(line), kind});
        return true;
    };
    for (std::size_t i = 0; i < output.size(); i += step) EXPECT_TRUE(lines.feed(output.substr(i, step), keep));
    EXPECT_TRUE(lines.finish(keep));
    return got;
}

TEST(OutputLines, LongLinesKeepTheStartOfEachText) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<Got> want;
    } cases[] = {
        {"within the bound", "{\"a\":\"abcdef\"}\n[1]\r\n\n",
         {{"{\"a\":\"abcdef\"}", Kind::Whole}, {"[1]", Kind::Whole}, {"", Kind::Whole}}},
        {"each string cut", R"({"a":"abcdefghijklmnopqrstuvwxyz","bcdefgh":12345,"c":"xy"})" "\n",
         {{R"({"a":"abc","bcd":12345,"c":"xy"})", Kind::Shortened}}},
        {"escapes count as one character", R"({"a":"\n\"\\\u00e9zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})" "\n",
         {{R"({"a":"\n\"\\"})", Kind::Shortened}}},
        {"an escaped quote does not end the text", R"({"a":"x\"yyyyyyyyyyyyyyyyyyyy","b":"zzzzzzzzzz"})" "\n",
         {{R"({"a":"x\"y","b":"zzz"})", Kind::Shortened}}},
        {"a surrogate pair stays whole", R"({"a":"ab\ud83d\uDE00cdefghijklmnopqrstuvwxyz"})" "\n",
         {{R"({"a":"ab\ud83d\uDE00"})", Kind::Shortened}}},
        {"characters stay whole", "{\"a\":\"éèêëïîôöüûéèêëïîôöüû\"}\n", {{"{\"a\":\"éèê\"}", Kind::Shortened}}},
        {"too long even shortened, then the next line", std::string(60, '1') + "\n[2]\n",
         {{"", Kind::Dropped}, {"[2]", Kind::Whole}}},
        {"a last line without its end", "[1]\n{\"a\":\"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz\"}\r",
         {{"[1]", Kind::Whole}, {"{\"a\":\"abc\"}", Kind::Shortened}}},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.output.size()})
            EXPECT_EQ(lines_of(c.output, 40, 3, step), c.want) << c.name << ", " << step << " bytes at a time";
    }
}

TEST(OutputLines, StopsWhenAsked) {
    OutputLines lines(64, 8);
    int seen = 0;
    const OutputLines::OnLine one = [&](std::string_view, Kind) { return ++seen < 2; };
    EXPECT_FALSE(lines.feed("a\nb\nc\n", one));
    EXPECT_EQ(seen, 2);
}

// A result line of 64 MiB read in 8 KiB pieces: its beginning comes through, memory stays bounded.
TEST(OutputLines, HugeResultInBoundedMemory) {
    constexpr std::size_t max_bytes = 4 << 20, chars = 16'384;
    const std::string unit = R"(0123456789é\"\u00e9)"; // 13 characters once read
    std::string block;
    while (block.size() < 8192) block += unit;
    OutputLines lines(max_bytes, chars);
    std::vector<Got> got;
    const OutputLines::OnLine keep = [&](std::string_view line, Kind kind) {
        got.push_back({std::string(line), kind});
        return true;
    };
    ASSERT_TRUE(lines.feed(R"({"type":"result","result":")", keep));
    for (std::size_t n = 0; n < (64u << 20); n += block.size()) ASSERT_TRUE(lines.feed(block, keep));
    ASSERT_TRUE(lines.feed(R"(","is_error":false,"session_id":"s"})" "\n", keep));

    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Shortened);
    const auto items = parse_lines(got[0].text);
    ASSERT_EQ(items.size(), 1u);
    const auto* result = items[0].get<Line::Result>();
    ASSERT_NE(result, nullptr) << got[0].text.substr(0, 200);
    std::string read;
    while (read.size() < 3 * chars) read += "0123456789é\"é";
    EXPECT_EQ(result->result, std::string(common::text::take_scalars(read, chars)));
    EXPECT_FALSE(result->is_error);
    EXPECT_EQ(result->session_id, "s");
    EXPECT_LE(lines.peak_bytes(), 2 * max_bytes + (64u << 10));
}

} // namespace
} // namespace dudove::claude_cli
