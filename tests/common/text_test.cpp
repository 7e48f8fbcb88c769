/*
 * Checks the UTF-8 helpers of common::text: decoding, cutting, trimming, case mapping, splitting,
 * replacing and searching. The larger tests walk a table of inputs and name the current row when a
 * check fails. Decoding and cutting share one rule for bad input: an ill-formed run counts as one
 * character, and decoding shows it as U+FFFD.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

namespace {

namespace text = common::text;

// append_utf8 adds to the string it is given, so each call starts from an empty one and returns
// the bytes of that character alone.
std::string utf8(char32_t c) {
    std::string out;
    text::append_utf8(out, c);
    return out;
}

const std::string fffd = "\xEF\xBF\xBD";

// lossy is the input with each invalid subpart turned into U+FFFD; scalars counts the characters
// of that result, not the bytes of the input.
struct DecodeCase {
    const char* name;
    std::string input;
    std::string lossy;
    std::size_t scalars;
};

TEST(Text, LossyDecodeReplacesEachMaximalInvalidSubpart) {
    const std::string f = fffd;
    // Bytes that could still begin a valid sequence are replaced together: F0 9F 98 gives one
    // U+FFFD. When the second byte is already out of range for its lead, as in E0 80 AF, the lead
    // stands alone and the bytes after it are replaced one by one, hence three. The mixed row
    // joins both: F1 80 80, E1 80 and C2 give one each before the "b".
    const DecodeCase cases[] = {
        {"empty", "", "", 0},
        {"ascii", "abc", "abc", 3},
        {"two, three and four bytes", "é€😀", "é€😀", 3},
        {"bom is valid", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", 2},
        {"replacement char is valid", f, f, 1},
        {"overlong two bytes", "\xC0\xAF", f + f, 2},
        {"overlong three bytes", "\xE0\x80\xAF", f + f + f, 3},
        {"overlong four bytes", "\xF0\x80\x80\xAF", f + f + f + f, 4},
        {"surrogate encoded", "\xED\xA0\x80", f + f + f, 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", f + f + f + f, 4},
        {"never a lead byte", "\xF5\xFF", f + f, 2},
        {"lone continuations", "\x80\xBF", f + f, 2},
        {"truncated four bytes at end", "a\xF0\x9F\x98", "a" + f, 2},
        {"truncated three bytes before ascii", "\xE2\x82x", f + "x", 2},
        {"truncated then valid", "\xE2\x82\xC3\xA9", f + "é", 2},
        {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + f + f + f + "b" + f + "c" + f + f + "d", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::utf8_lossy(c.input), c.lossy);
        // Input is valid exactly when the lossy decode leaves it unchanged. A real U+FFFD in the
        // input passes, because it decodes to itself.
        EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.lossy);
        EXPECT_EQ(text::scalar_count(c.input), c.scalars);
        EXPECT_EQ(text::to_u32(c.input).size(), c.scalars);
        // Invalid bytes are already U+FFFD in the UTF-32 form, so the way back gives the lossy
        // text and not the input.
        EXPECT_EQ(text::from_u32(text::to_u32(c.input)), c.lossy);
    }
}

// ASCII is checked eight bytes at a time: a bad byte or a cut sequence at any place, inside a
// word or across two, must still be found.
TEST(Text, Utf8CheckFindsABadByteAtAnyPlace) {
    // 24 bytes make three eight-byte words, so the loop puts the bad bytes at each offset in a
    // word, on both inner borders and at the very end.
    const std::string ascii(24, 'a');
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        SCOPED_TRACE(at);
        const std::string before = ascii.substr(0, at), after = ascii.substr(at);
        EXPECT_TRUE(text::is_valid_utf8(before + "€" + after));
        EXPECT_FALSE(text::is_valid_utf8(before + "\x80" + after));
        // E2 82 lacks its third byte: what follows is an "a" or, at the last position, the end of
        // the string.
        EXPECT_FALSE(text::is_valid_utf8(before + "\xE2\x82" + after));
        // With nothing after it the bad byte ends a string of 1 to 25 bytes, so lengths that are
        // not a multiple of eight are covered too.
        EXPECT_FALSE(text::is_valid_utf8(before + "\xFF"));
    }
}

TEST(Text, EveryScalarRoundTrips) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values and have no UTF-8 form;
        // UnencodableValuesBecomeReplacementChar covers them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string s = utf8(c);
        std::size_t pos = 0;
        // ASSERT leaves the test at the first mismatch, where EXPECT could print a failure for
        // each of over a million values.
        ASSERT_EQ(text::next_scalar(s, pos), c);
        ASSERT_EQ(pos, s.size());
        ASSERT_TRUE(text::is_valid_utf8(s));
    }
}

// The values are both ends of the surrogate range and the first one past U+10FFFF.
TEST(Text, UnencodableValuesBecomeReplacementChar) {
    EXPECT_EQ(utf8(0xD800), fffd);
    EXPECT_EQ(utf8(0xDFFF), fffd);
    EXPECT_EQ(utf8(0x110000), fffd);
    EXPECT_EQ(text::from_u32(U"a\U0001F600"), "a😀");
}

TEST(Text, NextScalarResumesAfterTheInvalidSubpart) {
    // The literal is in two parts because A is a hex digit and would otherwise be read as part of
    // the \x98 escape.
    const std::string s = "\xF0\x9F\x98" "A";
    std::size_t pos = 0;
    EXPECT_EQ(text::next_scalar(s, pos), text::replacement_char);
    // The three bytes of the cut sequence are consumed as one character, and the "A" at index 3 is
    // not swallowed with them.
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(text::next_scalar(s, pos), U'A');
    EXPECT_EQ(pos, 4u);
}

TEST(Text, CutsNeverSplitASequence) {
    // Seven characters in eleven bytes: "é" takes two and the emoji four, so a cut counted in
    // bytes would give other results.
    const std::string s = "héllo😀x";
    EXPECT_EQ(text::take_scalars(s, 0), "");
    EXPECT_EQ(text::take_scalars(s, 2), "hé");
    EXPECT_EQ(text::take_scalars(s, 6), "héllo😀");
    EXPECT_EQ(text::take_scalars(s, 99), s);
    EXPECT_EQ(text::last_scalars(s, 2), "😀x");
    EXPECT_EQ(text::last_scalars(s, 0), "");
    EXPECT_EQ(text::last_scalars(s, 99), s);
    // An ill-formed run counts as one character and stays whole.
    EXPECT_EQ(text::take_scalars("\xF0\x9F\x98" "ab", 1), "\xF0\x9F\x98");
    EXPECT_EQ(text::last_scalars("a\xF0\x9F\x98", 1), "\xF0\x9F\x98");
}

TEST(Text, CutWithEllipsis) {
    // The two cuts count differently. For cut_with, max covers the mark as well: "abcdef" at 4
    // gives "abc…", four characters. For cut_then, max covers only the kept text and the mark
    // comes on top: "abcd…", five. Neither adds a mark when the text already fits.
    struct Case {
        std::string input;
        std::size_t max;
        std::string with, then;
    };
    const Case cases[] = {
        {"abcd", 4, "abcd", "abcd"},
        {"abcdef", 4, "abc…", "abcd…"},
        {"😀😀😀😀😀", 3, "😀😀…", "😀😀😀…"},
        {"abcdef", 1, "…", "a…"},
        {"abcdef", 0, "", "…"},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " / " + std::to_string(c.max));
        EXPECT_EQ(text::cut_with(c.input, c.max), c.with);
        EXPECT_EQ(text::cut_then(c.input, c.max), c.then);
    }
    // " [...]" is six characters. At 5 it does not fit, so the text is cut without a mark; at 7 it
    // leaves room for one character of text.
    EXPECT_EQ(text::cut_with("abcdefgh", 5, " [...]"), "abcde");
    EXPECT_EQ(text::cut_with("abcdefgh", 7, " [...]"), "a [...]");
    EXPECT_EQ(text::cut_then("abcdefgh", 2, " (suite)"), "ab (suite)");
}

TEST(Text, Utf16Units) {
    EXPECT_EQ(text::utf16_units(""), 0u);
    EXPECT_EQ(text::utf16_units("aé€"), 3u);
    // A character above U+FFFF takes two UTF-16 units, so this is 1 + 2.
    EXPECT_EQ(text::utf16_units("a😀"), 3u);
    EXPECT_EQ(text::utf16_units("\xF0\x9F\x98"), 1u); // one U+FFFD
}

TEST(Text, TakeUtf16NeverSplitsAPair) {
    struct Case {
        std::string_view text;
        std::size_t units;
        std::string_view want;
    };
    // In "a😀b" with 2 units, one is left after "a" and the emoji needs two, so the result stops at
    // "a" and falls short of the limit.
    const Case cases[] = {
        {"abc", 5, "abc"},       {"abc", 3, "abc"},     {"abc", 2, "ab"},   {"", 0, ""},
        {"a😀b", 2, "a"},        {"a😀b", 3, "a😀"},    {"😀", 1, ""},      {"é€x", 2, "é€"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::take_utf16(c.text, c.units), c.want) << c.text << " " << c.units;
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                       0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    // None of these has the White_Space property, though several are zero-width or control
    // characters that are easily taken for it.
    for (char32_t c : {0x00, 0x1C, 0x1F, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
        EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Text, Trim) {
    // Only the ends are trimmed: the two spaces between the words stay.
    EXPECT_EQ(text::trim(" \u00A0\t héllo  wörld\u3000\n\u2029"), "héllo  wörld");
    EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B"); // zero-width space is not white space
    EXPECT_EQ(text::trim(" \u00A0\u3000 "), "");
    EXPECT_EQ(text::trim(""), "");
    EXPECT_EQ(text::trim("😀"), "😀");
    // Ends found byte by byte when they are ASCII, decoded otherwise: the same either way.
    const std::pair<std::string_view, std::string_view> ends[] = {
        {"  Bearer x\u00A0y  ", "Bearer x\u00A0y"}, {" a\u00A0", "a"}, {"\u00A0a ", "a"},
        {"\xC3 ", "\xC3"}, {" \xFF", "\xFF"}, {" \t\r\n", ""}, {"x", "x"},
    };
    for (const auto& [in, want] : ends) EXPECT_EQ(text::trim(in), want) << in;
    EXPECT_EQ(text::trim_ascii("\t a b \r\n"), "a b");
    // U+00A0 is outside ASCII, so trim_ascii stops at it where trim would remove it.
    EXPECT_EQ(text::trim_ascii("\u00A0x "), "\u00A0x");
    EXPECT_EQ(text::trim_ascii(" \r\n\t"), "");
}

TEST(Text, InvisibleAndBidiCharacters) {
    struct Case {
        char32_t c;
        bool invisible, bidi;
    };
    // Blank is not the same as invisible: the spaces, the newline and U+2800 answer false to both
    // questions. The bidi controls in the table are all invisible as well, but the reverse does
    // not hold.
    const Case cases[] = {
        {0x200B, true, false},  {0x200C, true, false},  {0x200D, true, false},  {0x2060, true, false},
        {0xFEFF, true, false},  {0x00AD, true, false},  {0x034F, true, false},  {0x180E, true, false},
        {0xFE00, true, false},  {0xFE0F, true, false},  {0xE0041, true, false}, {0x3164, true, false},
        {0x200E, true, true},   {0x200F, true, true},   {0x061C, true, true},   {0x202A, true, true},
        {0x202E, true, true},   {0x2066, true, true},   {0x2069, true, true},   {0x41, false, false},
        {0x20, false, false},   {0x0A, false, false},   {0xA0, false, false},   {0x3000, false, false},
        {0x2800, false, false}, {0xFFFD, false, false}, {0x1F600, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.c));
        EXPECT_EQ(text::is_invisible(c.c), c.invisible);
        EXPECT_EQ(text::is_bidi_control(c.c), c.bidi);
    }
}

TEST(Text, FullCaseMapping) {
    // Full mapping may change the length: "ß" becomes two letters, and so does the single "ﬁ"
    // ligature below. A mapping from one character to one could not give these results.
    EXPECT_EQ(text::to_upper("straße"), "STRASSE");
    EXPECT_EQ(text::to_upper("ﬁn"), "FIN");
    EXPECT_EQ(text::to_lower("ÉCOLE Ω"), "école ω");
    EXPECT_EQ(text::to_lower("ΟΔΟΣ"), "οδο\u03C2"); // final sigma
    EXPECT_EQ(text::to_lower("İ"), "i\u0307");
    EXPECT_EQ(text::to_upper("😀 ok"), "😀 OK");
    EXPECT_EQ(text::to_lower(""), "");
    // Case mapping decodes its input, so a bad byte comes out as U+FFFD; ascii_lower below leaves
    // such a byte as it is.
    EXPECT_EQ(text::to_lower("A\xFF"), "a" + fffd);
}

TEST(Text, CaseMappingIgnoresTheDefaultLocale) {
    UErrorCode error = U_ZERO_ERROR;
    const std::string previous = uloc_getDefault();
    uloc_setDefault("tr_TR", &error);
    const std::string lower = text::to_lower("I");
    const std::string upper = text::to_upper("i");
    // The default locale is shared by the whole process, so it is put back before the results are
    // checked.
    uloc_setDefault(previous.c_str(), &error);
    EXPECT_EQ(lower, "i");
    EXPECT_EQ(upper, "I");
}

TEST(Text, AsciiCaseTouchesOnlyAToZ) {
    EXPECT_EQ(text::ascii_lower("Api.Example.COM"), "api.example.com");
    // The characters just outside the two letter ranges, @ and [ around A to Z, ` and { around a
    // to z, must stay as they are, and so must the bytes of "É".
    EXPECT_EQ(text::ascii_lower("ÉCOLE\xFF@[`{"), "\xC3\x89" "cole\xFF@[`{");
    EXPECT_TRUE(text::ascii_iequals(".Claude", ".cLAUDE"));
    EXPECT_TRUE(text::ascii_iequals("", ""));
    EXPECT_FALSE(text::ascii_iequals(".claude", ".claudex"));
    EXPECT_FALSE(text::ascii_iequals("É", "é"));
    EXPECT_FALSE(text::ascii_iequals("@", "`")); // 0x40 and 0x60 differ by the case bit only
}

TEST(Text, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    // There is one piece more than there are separators: empty text gives one empty piece, and
    // "/a//b/", with four slashes, gives five.
    EXPECT_EQ(text::split("", '/'), V{""});
    EXPECT_EQ(text::split("a", '/'), V{"a"});
    EXPECT_EQ(text::split("/a//b/", '/'), (V{"", "a", "", "b", ""}));
    EXPECT_EQ(text::split("x\ny", '\n'), (V{"x", "y"}));
}

TEST(Text, LoweredWordsKeepLettersDigitsAndApostrophes) {
    struct Case {
        std::string_view in, want;
    };
    // Runs of spaces and punctuation become a single space, with none left at the ends, and the
    // curly apostrophe U+2019 becomes a plain one. The hyphen separates words, so "E-mail" gives
    // "e mail".
    const Case cases[] = {
        {"Changer d\u2019E-mail", "changer d'e mail"},
        {"  PUBLIER!!  maintenant ", "publier maintenant"},
        {"\u00c9T\u00c9 2024", "\u00e9t\u00e9 2024"},
        {"  !! ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(common::text::lowered_words(c.in), c.want) << c.in;
}

} // namespace

TEST(Text, ReplaceAllGoesLeftToRightWithoutOverlap) {
    // Text just put in is not searched again: "a" to "aa" in "a/b/a" gives "aa/b/aa" instead of
    // growing without end. In "aaa" the match at 0 uses up two letters, and the one left is too
    // short to match. An empty from leaves the text unchanged.
    struct Case {
        std::string_view in, from, to, out;
    } cases[] = {
        {"rnrn", "rn", "m", "mm"},   {"aaa", "aa", "b", "ba"}, {"a/b/a", "a", "aa", "aa/b/aa"},
        {"rien", "xyz", "-", "rien"}, {"abc", "", "-", "abc"}, {"", "a", "b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(common::text::replace_all(c.in, c.from, c.to), c.out) << c.in;
}

TEST(Text, ContainsLooksAtBytes) {
    using namespace std::string_view_literals;
    // The quotes at both ends of the needle keep "result" from matching inside "results". The sv
    // suffix keeps the zero byte, at which a view made from a plain literal would stop. An empty
    // needle is found everywhere.
    struct Case {
        std::string_view bytes, needle;
        bool found;
    } cases[] = {
        {R"({"type":"result"})", R"("type":"result")", true}, {R"({"type":"results"})", R"("type":"result")", false},
        {R"({"type":"resul)", R"("type":"result")", false},     {"abc", "", true},
        {"", "a", false},                                         {"ab", "abc", false},
        {"a\0b"sv, "\0b"sv, true},                                 {"tail", "il", true},
    };
    for (const auto& c : cases) EXPECT_EQ(common::text::contains(c.bytes, c.needle), c.found) << c.bytes << " / " << c.needle;
}
