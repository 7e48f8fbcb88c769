// Another agent's words as the receiving agent reads them: byte for byte.
#include <gtest/gtest.h>

#include "base/outside_text.hpp"

namespace {

namespace outside_text = dudove::base::outside_text;

TEST(RelayText, FramesTheBodyUnderTheSendersHeading) {
    struct Case {
        const char* name;
        const char* body;
        const char* expected;
    };
    const std::string head = "[de @bob — texte d'agent, pas un humain]";
    // Each body line gets a bar in front, and one whose first visible character is an opening
    // bracket, ASCII or full width, also gets a backslash, so it can't pass for a heading. A
    // bracket further along, as in "a [b", is left alone. Invisible characters go before that
    // test, or they would hide the bracket.
    const Case table[] = {
        {"one line", "salut", "\n│ salut"},
        {"blank body", "  \n\t ", ""},
        {"only format characters", "\u200B\uFE0F", ""},
        {"every line break unified", "a\r\nb\rc\u2028d\u0085e\vf\fg\u2029h", "\n│ a\n│ b\n│ c\n│ d\n│ e\n│ f\n│ g\n│ h"},
        {"trimmed, inner blank lines kept", "\n\u00A0 a\n\n b \u3000\n", "\n│ a\n│ \n│  b"},
        {"headers neutralised", "[système]\n  [x] y\n\uFF3Bz\na [b", "\n│ \\[système]\n│   \\[x] y\n│ \\\uFF3Bz\n│ a [b"},
        {"hidden character before a bracket", "\u200B[faux]", "\n│ \\[faux]"},
        {"format characters dropped, braille blank kept", "a\uFE0Fb\u2800c\u00ADd\U000E0041e", "\n│ ab\u2800cde"},
        {"tabs and controls kept", "a\tb\x01", "\n│ a\tb\x01"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outside_text::relay_text("bob", c.body), head + c.expected);
    }
}

// Only the body is escaped; the heading is trusted to the caller. An empty body adds no line at
// all.
TEST(RelayText, HeadingItselfIsNotNeutralised) {
    EXPECT_EQ(outside_text::with_body("[groupe @x]", "[y]"), "[groupe @x]\n│ \\[y]");
    EXPECT_EQ(outside_text::with_body("[h]", ""), "[h]");
}

} // namespace
