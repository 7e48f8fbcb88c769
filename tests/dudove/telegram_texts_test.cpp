#include <string>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "telegram/texts.hpp"

namespace {

namespace texts = dudove::telegram::texts;

std::string utf8(char32_t c) {
    std::string out;
    common::text::append_utf8(out, c);
    return out;
}

TEST(RevealFormatChars, MarksExactlyTheFixedSets) {
    struct Case {
        char32_t c;
        const char* marker; // nullptr: kept as it is
    };
    const Case cases[] = {
        {0x2800, "⟨U+2800⟩"},   // Braille blank: invisible, though Unicode calls it a symbol
        {0xFE0F, "⟨U+FE0F⟩"},   // variation selector 16: a format character only
        {0x200B, "⟨U+200B⟩"},
        {0x202E, "⟨U+202E⟩"},
        {0x00AD, "⟨U+00AD⟩"},   // padded to four digits
        {0x3164, "⟨U+3164⟩"},
        {0x110BD, "⟨U+110BD⟩"},
        {0xE0041, "⟨U+E0041⟩"},
        {0xE01EF, "⟨U+E01EF⟩"},
        {0x17B4, nullptr},       // Khmer inherent vowels: ignorable for Unicode, not in our sets
        {0x17B5, nullptr},
        {0xFFF0, nullptr},       // unassigned specials
        {0xE0080, nullptr},      // just past the tags
        {0xE01F0, nullptr},      // just past the variation selectors
        {0x00A0, nullptr},
        {0x3000, nullptr},
        {U'é', nullptr},
    };
    for (const Case& k : cases) {
        const std::string in = "a" + utf8(k.c) + "b";
        auto [out, hit] = texts::reveal_format_chars(in);
        if (k.marker) {
            EXPECT_EQ(out, std::string("a") + k.marker + "b") << std::hex << static_cast<unsigned>(k.c);
            EXPECT_TRUE(hit) << std::hex << static_cast<unsigned>(k.c);
        } else {
            EXPECT_EQ(out, in) << std::hex << static_cast<unsigned>(k.c);
            EXPECT_FALSE(hit) << std::hex << static_cast<unsigned>(k.c);
        }
    }
}

TEST(RevealFormatChars, MarksEveryOccurrenceAndKeepsTheRest) {
    auto [out, hit] = texts::reveal_format_chars("rm\u200B -rf\u2066 /\u2069 «ok»");
    EXPECT_EQ(out, "rm⟨U+200B⟩ -rf⟨U+2066⟩ /⟨U+2069⟩ «ok»");
    EXPECT_TRUE(hit);
    EXPECT_EQ(texts::reveal_format_chars(""), std::make_pair(std::string(), false));
}

} // namespace
