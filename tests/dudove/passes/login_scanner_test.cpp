#include "passes/login_scanner.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using dudove::login::Scanner;
using namespace dudove::login;

const std::string LINK = "https://claude.ai/oauth/authorize?code=true&client_id=x&state=y";
const std::string TOKEN = "sk-ant-oat01-" + std::string(60, 'A') + "-_9";

TEST(LoginScanner, LinkTable) {
    struct Case {
        std::string text;
        bool at_end;
        std::optional<std::string> link;
    } cases[] = {
        {"open " + LINK + "\n", false, LINK},
        {"open " + LINK, false, std::nullopt},
        {"open " + LINK, true, LINK},
        {"https://evil.com/claude.ai/x \n", false, std::nullopt},
        {"https://claude.ai.evil.com/x \n", false, std::nullopt},
        {"https://notclaude.ai/aaaaaaaaa \n", false, std::nullopt},
        {"https://Console.ANTHROPIC.com/login \n", false, "https://Console.ANTHROPIC.com/login"},
        {"<https://claude.com/cai/oauth>", false, "https://claude.com/cai/oauth"},
        {"'https://claude.com/cai/oauth'", false, "https://claude.com/cai/oauth"},
        {"https://claude.ai \n", false, "https://claude.ai"}, // 17 bytes: just enough
        {"https://evil.com/x https://claude.ai/z/y \n", false, "https://claude.ai/z/y"},
        {"https://claude.ai:443/login\u00a0x", false, "https://claude.ai:443/login"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_in(c.text, c.at_end), c.link) << c.text;
}

TEST(LoginScanner, TokenTable) {
    std::string p = "sk-ant-oat01-";
    struct Case {
        std::string text;
        bool at_end;
        std::optional<std::string> token;
    } cases[] = {
        {"x " + p + std::string(19, 'a') + "\n", false, std::nullopt},
        {"x " + p + std::string(20, 'a') + "\n", false, p + std::string(20, 'a')},
        {TOKEN + ". Store it", false, TOKEN},
        {TOKEN, false, std::nullopt},
        {TOKEN, true, TOKEN},
        {p + std::string(401, 'a') + " ", false, std::nullopt},
        {p + "short " + TOKEN + "\n", false, TOKEN},
    };
    for (const auto& c : cases) EXPECT_EQ(token_in(c.text, c.at_end), c.token) << c.text;
}

TEST(LoginScanner, RefusalTable) {
    struct Case {
        std::string text;
        bool at_end;
        std::optional<std::string> reason;
    } cases[] = {
        {"nothing\n", true, std::nullopt},
        {"OAuth error:  Invalid code  Press Enter to retry\n", false, "Invalid code"},
        {"OAuth error:\n", false, "code refusé"},
        {"OAuth error: still printing", false, std::nullopt},
        {"OAuth error: still printing", true, "still printing"},
        {"OAuth error: " + std::string(200, 'e') + "\n", false, std::string(160, 'e')},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_in(c.text, c.at_end), c.reason) << c.text;
}

TEST(LoginScanner, ColouredLinkSplitAcrossChunks) {
    Scanner s;
    std::string coloured = "\x1b[36m" + LINK + "\x1b[39m\r\n";
    s.append(coloured.substr(0, 30));
    EXPECT_FALSE(link_in(s.whole_text(), false));
    s.append(coloured.substr(30));
    EXPECT_EQ(link_in(s.whole_text(), false), LINK);
}

TEST(LoginScanner, WindowKeepsTheLast64KiB) {
    Scanner s;
    s.append(std::string(1000, 'a'));
    s.set_token_start(500);
    s.set_refusal_start(900);
    s.append(std::string(69'000, 'b'));
    EXPECT_EQ(s.size(), Scanner::MAX_BYTES);
    EXPECT_EQ(s.token_start(), 0u);
    EXPECT_EQ(s.refusal_start(), 0u);
    EXPECT_EQ(s.whole_text(), std::string(65'536, 'b'));

    Scanner t;
    t.append("aaaa");
    t.set_refusal_start(3);
    t.append(std::string(65'535, 'c')); // drops 3 bytes
    EXPECT_EQ(t.refusal_start(), 0u);
}

TEST(LoginScanner, BrokenTailWaitsForTheRest) {
    Scanner s;
    s.append("caf\xc3");
    EXPECT_EQ(s.whole_text(), "caf");
    s.append("\xa9!");
    EXPECT_EQ(s.whole_text(), "café!");
    EXPECT_EQ(Scanner::text("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(Scanner::text("\xe6\xbc"), "");
}

TEST(LoginScanner, TokenOnlyAfterTheStartAndAtEof) {
    Scanner s;
    s.append("early " + TOKEN + "\n");
    EXPECT_FALSE(s.token());
    s.set_token_start(s.size());
    s.append("late " + TOKEN);
    EXPECT_FALSE(s.token());
    EXPECT_EQ(s.token_at_eof(), TOKEN);
    s.append("\n");
    EXPECT_EQ(s.token(), TOKEN);
}

} // namespace
