#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "telegram/format.hpp"
#include "telegram_html.hpp"
#include "tg_format_property.hpp"

namespace {

namespace format = dudove::telegram::format;
using Chunks = std::vector<std::string>;

std::string times(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct Row {
    const char* rule;
    std::string markdown;
    std::size_t limit;
    Chunks chunks;
};

TEST(MarkdownToHtml, FollowsEachRule) {
    const std::string sixty(60, 'a');
    const Row rows[] = {
        {"empty text", "", 4096, {}},
        {"blank lines only", "  \n\n\t \r\n\u3000", 4096, {}},
        {"blank line separates paragraphs", "un\n\ndeux", 4096, {"un\n\ndeux"}},
        {"lines of one paragraph", "un\ndeux", 4096, {"un\ndeux"}},
        {"CR LF read as LF", "un\r\ndeux\r\n\r\ntrois", 4096, {"un\ndeux\n\ntrois"}},
        {"only & < > escaped", "a & <b> \"q\" 'r'", 4096, {"a &amp; &lt;b&gt; \"q\" 'r'"}},
        {"raw HTML is text", "<i>x</i>", 4096, {"&lt;i&gt;x&lt;/i&gt;"}},
        {"heading", "# Titre", 4096, {"<b>Titre</b>"}},
        {"heading after blanks, trimmed", "   ###   Sous titre  ", 4096, {"<b>Sous titre</b>"}},
        {"six # still a heading", "###### six", 4096, {"<b>six</b>"}},
        {"seven # are text", "####### sept", 4096, {"####### sept"}},
        {"# needs a space", "#mot", 4096, {"#mot"}},
        {"heading keeps inline markup", "# **a** `b`", 4096, {"<b><b>a</b> <code>b</code></b>"}},
        {"bold", "un **gras** mot", 4096, {"un <b>gras</b> mot"}},
        {"two bolds pair in order", "**a** et **b**", 4096, {"<b>a</b> et <b>b</b>"}},
        {"bold never nests", "**a **b** c**", 4096, {"<b>a </b>b<b> c</b>"}},
        {"four stars are text", "****", 4096, {"****"}},
        {"lone ** is text", "**seul", 4096, {"**seul"}},
        {"inline code escapes and stops markup", "`x**y**<z>`", 4096, {"<code>x**y**&lt;z&gt;</code>"}},
        {"empty code span is text", "a `` b", 4096, {"a `` b"}},
        {"unclosed backtick is text", "a ` b", 4096, {"a ` b"}},
        {"code inside bold", "**a `b` c**", 4096, {"<b>a <code>b</code> c</b>"}},
        {"link, & escaped in its address",
         "[site](https://ex.com/?a=1&b=2)",
         4096,
         {"<a href=\"https://ex.com/?a=1&amp;b=2\">site</a>"}},
        {"tg and mailto links", "[t](tg://resolve?domain=x) [m](mailto:a@b.fr)", 4096,
         {"<a href=\"tg://resolve?domain=x\">t</a> <a href=\"mailto:a@b.fr\">m</a>"}},
        {"bold inside a link", "[**g** x](https://e.com/)", 4096, {"<a href=\"https://e.com/\"><b>g</b> x</a>"}},
        {"link inside bold", "**[a](https://e.com/)**", 4096, {"<b><a href=\"https://e.com/\">a</a></b>"}},
        {"other scheme is text", "[x](ftp://example.com)", 4096, {"[x](ftp://example.com)"}},
        {"8-byte address is text", "[x](http://a)", 4096, {"[x](http://a)"}},
        {"9-byte address links", "[x](http://ab)", 4096, {"<a href=\"http://ab\">x</a>"}},
        {"address with a space is text", "[x](https://a b.fr)", 4096, {"[x](https://a b.fr)"}},
        {"address with a quote is text", "[x](https://a\".fr)", 4096, {"[x](https://a\".fr)"}},
        {"empty link text is text", "[](https://example.com)", 4096, {"[](https://example.com)"}},
        {"link without ) is text", "[x](https://example.com", 4096, {"[x](https://example.com"}},
        {"fence with language", "```python\nx < 1\n```", 4096, {"<pre><code class=\"language-python\">x &lt; 1</code></pre>"}},
        {"language with a space", "```my lang\nx\n```", 4096, {"<pre><code>x</code></pre>"}},
        {"language over 32 bytes", "```" + std::string(33, 'c') + "\nx\n```", 4096, {"<pre><code>x</code></pre>"}},
        {"empty code block", "```\n```", 4096, {"<pre><code></code></pre>"}},
        {"closing fence with blanks", "```\n  a **b**\n  ```  \nfin", 4096, {"<pre><code>  a **b**</code></pre>\n\nfin"}},
        {"unclosed fence runs to the end", "avant\n```\na\n\nb", 4096, {"avant\n\n<pre><code>a\n\nb</code></pre>"}},
        {"limit under 200 is 200", times(sixty + "\n", 4) + sixty, 100,
         {sixty + "\n" + sixty + "\n" + sixty, sixty + "\n" + sixty}},
        {"long line cut by units", std::string(5000, 'a'), 4096, {std::string(4096, 'a'), std::string(904, 'a')}},
        {"& costs five units", std::string(41, '&'), 200, {times("&amp;", 40), "&amp;"}},
        {"astral character never split", std::string(199, 'a') + "😀b", 200, {std::string(199, 'a'), "😀b"}},
        {"line too long for its markup loses it", "**b** " + std::string(250, 'a'), 200,
         {"**b** " + std::string(194, 'a'), std::string(56, 'a')}},
        {"line over 4096 characters not formatted", "**x** " + std::string(4100, 'a'), 10000,
         {"**x** " + std::string(4100, 'a')}},
    };
    for (const Row& row : rows) EXPECT_EQ(format::to_html_chunks_with(row.markdown, row.limit), row.chunks) << row.rule;
}

TEST(MarkdownToHtml, LongCodeBlockRepeatsItsFrameInEveryChunk) {
    std::string md = "```sh\n";
    for (int i = 0; i < 400; ++i) md += "echo ligne " + std::to_string(i) + " && true\n";
    md += std::string(300, '<') + "\n```";
    const std::string opening = "<pre><code class=\"language-sh\">";
    auto chunks = format::to_html_chunks_with(md, 1000);
    ASSERT_GT(chunks.size(), 10u);
    std::string body;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string& c = chunks[i];
        EXPECT_LE(common::text::utf16_units(c), 1000u) << i;
        ASSERT_TRUE(c.starts_with(opening)) << i;
        ASSERT_TRUE(c.ends_with("</code></pre>")) << i;
        body += c.substr(opening.size(), c.size() - opening.size() - 13) + "\n";
    }
    // Nothing lost or doubled: the code comes back line for line (the long line in pieces).
    std::string expected;
    for (int i = 0; i < 400; ++i) expected += "echo ligne " + std::to_string(i) + " &amp;&amp; true\n";
    EXPECT_TRUE(body.starts_with(expected));
    std::string rest = body.substr(expected.size());
    std::erase(rest, '\n');
    EXPECT_EQ(rest, times("&lt;", 300));
}

TEST(MarkdownToHtml, PacksBlocksGreedilyWithTwoLineFeeds) {
    const std::string a(150, 'a'), b(40, 'b'), c(10, 'c');
    EXPECT_EQ(format::to_html_chunks_with(a + "\n\n" + b + "\n\n" + c, 200), (Chunks{a + "\n\n" + b, c}));
    EXPECT_EQ(format::pack({}, 200, "\n"), Chunks{});
    EXPECT_EQ(format::pack({"ab", "cd", "ef"}, 5, "\n"), (Chunks{"ab\ncd", "ef"}));
    EXPECT_EQ(format::pack({std::string(9, 'x'), "y"}, 5, "\n"), (Chunks{std::string(9, 'x'), "y"}));
    EXPECT_EQ(format::split_units("", 10), Chunks{});
    EXPECT_EQ(format::split_units("a&b😀", 5), (Chunks{"a", "&amp;", "b😀"}));
}

TEST(MarkdownToHtml, EscapeAndPlainText) {
    EXPECT_EQ(format::escape("<a href=\"x\">&amp;</a>"), "&lt;a href=\"x\"&gt;&amp;amp;&lt;/a&gt;");
    struct Case {
        const char* html;
        const char* plain;
    };
    for (const Case& k : {Case{"<b>a</b> &amp;lt; &gt; 1 > 0", "a &lt; > 1 > 0"},
                          Case{"<a href=\"https://e.fr/?a&amp;b\">l</a> &quot;q&quot;", "l \"q\""},
                          Case{"<pre><code class=\"language-c\">x &lt; y</code></pre>", "x < y"},
                          Case{"coupé <b", "coupé "}})
        EXPECT_EQ(format::html_to_plain(k.html), k.plain) << k.html;
}

// Telegram's own reading is the judge of the converter, so the judge is checked first.
TEST(TelegramHtmlCheck, AcceptsWhatTelegramAccepts) {
    const std::string ok[] = {
        "<b>a</b><strong>b</strong><i>c</i><em>d</em><u>e</u><ins>f</ins><s>g</s><strike>h</strike><del>i</del>",
        "<span class=\"tg-spoiler\">x</span><tg-spoiler>y</tg-spoiler>",
        "<a href=\"https://e.com/?a=1&amp;b=2\">l</a>",
        "<pre><code class=\"language-c++\">x</code></pre><pre>y</pre><code>z</code>",
        "<blockquote>q</blockquote><blockquote expandable>r</blockquote>",
        "&lt;&gt;&amp;&quot;&#65;&#x1F600;",
        "<b><i>x</i></b><b><b>y</b></b>",
        std::string(4096, 'a'),
        times("😀", 2048),
        times("&amp;", 4096),
        "<b>" + std::string(4096, 'a') + "</b>",
    };
    for (const std::string& html : ok) EXPECT_EQ(test_support::telegram_html::check(html), std::nullopt) << html;
    EXPECT_EQ(test_support::telegram_html::parse("<b>1</b> &lt; &#x32;"), "1 < 2");
}

TEST(TelegramHtmlCheck, RefusesWithTelegramsDescription) {
    const std::string parse = "Bad Request: can't parse entities: ";
    struct Case {
        std::string html;
        std::string error;
    };
    const Case cases[] = {
        {"<b>x", parse + "Can't find end tag corresponding to start tag \"b\""},
        {"<b><i>x</b></i>", parse + "Unmatched end tag at byte offset 7, expected \"</i>\", found \"</b>\""},
        {"x</b>", parse + "Unexpected end tag at byte offset 1"},
        {"a <p>x</p>", parse + "Unsupported start tag \"p\" at byte offset 2"},
        {"a < b", parse + "Unsupported start tag \"\" at byte offset 2"},
        {"<span>x</span>", parse + "Tag \"span\" must have class \"tg-spoiler\" at byte offset 0"},
        {"<b", parse + "Unclosed start tag at byte offset 0"},
        {"<a href=\"x>y</a>", parse + "Unclosed start tag at byte offset 0"},
        {"x</b", parse + "Unclosed end tag at byte offset 1"},
        {"<blockquote open>x</blockquote>",
         parse + "Expected equal sign in declaration of an attribute of the tag \"blockquote\" at byte offset 12"},
        {"a & b", parse + "Unsupported HTML entity at byte offset 2"},
        {"&nbsp;", parse + "Unsupported HTML entity at byte offset 0"},
        {"&#xD800;", parse + "Unsupported HTML entity at byte offset 0"},
        {"1 > 0", parse + "Character '>' must be escaped at byte offset 2"},
        {"\xff", "Bad Request: strings must be encoded in UTF-8"},
        {std::string(4097, 'a'), "Bad Request: message is too long"},
        {times("😀", 2048) + "a", "Bad Request: message is too long"},
    };
    for (const Case& k : cases) EXPECT_EQ(test_support::telegram_html::check(k.html), k.error) << k.html.substr(0, 40);
}

// Markdown-like texts from pieces that meet at every rule's edges, with sizes that straddle the
// limits; the seed is fixed so that a failure replays.
std::string random_markdown(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "a", "mot ", " ", "  ", "\n", "\n\n", "\r\n", "\t", "**", "*", "`", "```", "```python", "``` c++ ", "[",
        "]", "(", ")", "](", "https://exemple.fr/?a=1&b=2", "tg://x", "mailto:x@y.fr", "http://a", "# ", "###### ",
        "#######", "&", "<", ">", "\"", "'", "&amp;", "<b>", "é", "😀", "\u2028", "\u00A0", "\u3000", "\xff", "\xe2\x82",
        "\u200B", "\\", "|", "-", "> ", "1. ", std::string(150, 'x'), std::string(4090, 'y'), std::string(60, '&'),
    };
    std::uniform_int_distribution<std::size_t> count(0, 60);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    for (std::size_t n = count(rng); n > 0; --n) out += pieces[pick(rng)];
    return out;
}

TEST(MarkdownToHtml, EveryChunkPassesTelegramOnGeneratedTexts) {
    std::mt19937 rng(20261217);
    const std::size_t limits[] = {4096, 4000, 1000, 300, 200, 120, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int done = 0;
    for (; done < 3000 && std::chrono::steady_clock::now() < deadline; ++done) {
        std::string md = random_markdown(rng);
        std::size_t limit = limits[done % std::size(limits)];
        auto fault = test_support::chunk_fault(md, limit);
        ASSERT_EQ(fault, std::nullopt) << "input #" << done << ", limit " << limit;
    }
    EXPECT_GE(done, 500);
}

} // namespace
