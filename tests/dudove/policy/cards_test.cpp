#include "policy/cards.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "policy_support.hpp"

namespace {

using namespace dudove::permissions;
using nlohmann::json;

const std::string kOwn = "mcp__kestrune-agent__";
const std::vector<std::string> kNoPatterns;
const std::filesystem::path kWs = "/nowhere/agents/a/workspace";

std::string summary(std::string_view tool, const json& input, const std::vector<std::string>& sensitive = {}) {
    return summarize(tool, input, sensitive, kWs);
}

TEST(Cards, Summaries) {
    struct Case {
        std::string tool;
        json input;
        std::string expect;
    } cases[] = {
        {"Bash", {{"command", ""}}, "command="},
        {"Bash", {{"command", "echo ok && git push origin main"}},
         "git push origin main  ⟵  echo ok && git push origin main"},
        {"Monitor", {{"command", "git push origin main"}}, "git push origin main"},
        {"Bash", {{"command", "ls -l"}}, "ls -l"},
        {"Read", {{"file_path", "/a/b"}}, "/a/b"},
        {"Grep", {{"pattern", "x"}, {"path", "src"}}, "path: src, pattern: x"},
        {"Glob", {{"pattern", "*.rs"}}, "pattern: *.rs"},
        {"LS", {{"path", ""}}, "path="},
        {"Edit", {{"notebook_path", "/n.ipynb"}, {"file_path", ""}}, "/n.ipynb"},
        {"WebFetch", {{"url", "https://x.com"}, {"prompt", "p"}}, "https://x.com"},
        {"WebSearch", {{"query", ""}}, "query="},
        {"mcp__x__y", {{"zeta", 1}, {"query", "q"}, {"to", "x"}}, "to=x, query=q, zeta=1"},
        {"mcp__x__y", {{"b", {{"k", true}}}, {"a", nullptr}}, "a=null, b={\"k\":true}"},
        {"mcp__x__y", json::array({1, 2}), "[1,2]"},
        {kOwn + "telegram_send_file", json::object(), "Envoyer le fichier « ? » sur Telegram"},
        {kOwn + "telegram_send_file", {{"path", " «a»\u200b\tb "}}, "Envoyer le fichier « a b » sur Telegram"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(c.tool, c.input), c.expect) << c.tool << " " << c.input.dump();
}

TEST(Cards, SummaryAndDetailLengths) {
    std::string command(400, 'x');
    std::string s = summary("Bash", {{"command", command}});
    EXPECT_EQ(s, std::string(300, 'x') + "…");
    EXPECT_EQ(detail("Bash", {{"command", command}}), command);
    std::string value(100, 'v');
    EXPECT_EQ(kv_summary({{"k", value}}), "k=" + std::string(80, 'v') + "…");
    EXPECT_EQ(truncate_chars("éééé", 3), "ééé…");
    EXPECT_EQ(truncate_chars("ééé", 3), "ééé");
}

TEST(Cards, Details) {
    EXPECT_EQ(detail("Bash", {{"command", ""}}), "");
    EXPECT_EQ(detail("Bash", {{"command", 3}}), "{\n  \"command\": 3\n}");
    EXPECT_EQ(detail("Read", {{"file_path", "/a"}, {"limit", 2}}), "{\n  \"file_path\": \"/a\",\n  \"limit\": 2\n}");
    EXPECT_EQ(detail(kOwn + "telegram_send_file", json::object()), "Fichier : ?");
    EXPECT_EQ(detail(kOwn + "telegram_send_file", {{"path", "/f.pdf"}, {"caption", "le\ndevis"}}),
              "Fichier : /f.pdf\nLégende : le devis");
}

TEST(Cards, HiddenCharactersAreShownEscaped) {
    // Right-to-left override, zero-width space, carriage return and an ANSI escape: each would
    // make the card show something other than what runs.
    const std::string command = "echo \u202Etxt.exe\u200b\r\x1b[2Krm -rf ~\nls\tx";
    EXPECT_EQ(detail("Bash", {{"command", command}}), "echo \\u{202e}txt.exe\\u{200b}\\r\\u{1b}[2Krm -rf ~\nls\tx");
    EXPECT_EQ(summary("Bash", {{"command", command}}),
              "echo \\u{202e}txt.exe\\u{200b}\\r\\u{1b}[2Krm -rf ~\\nls\\tx");
    EXPECT_EQ(summary("Read", {{"file_path", "/a\u2066b\u2069"}}), "/a\\u{2066}b\\u{2069}");
    EXPECT_EQ(detail("Write", {{"file_path", "/a\u2028b"}}), "{\n  \"file_path\": \"/a\\u{2028}b\"\n}");
    EXPECT_EQ(escape_hidden("Prêt : « ok » — fin", false), "Prêt : « ok » — fin");
}

TEST(Cards, DigestAndLog) {
    struct Case {
        std::string tool;
        json input;
        std::string expect;
    } cases[] = {
        {"Bash", {{"command", "ls"}}, "ls"},
        {"Monitor", {{"command", ""}}, ""},
        {"Edit", {{"file_path", "/a"}, {"notebook_path", "/b"}}, "/a"},
        {"NotebookEdit", {{"notebook_path", "/b"}}, "/b"},
        {"Write", {{"file_path", 1}, {"notebook_path", "/b"}}, "/b"},
        {"Read", {{"file_path", "/a"}}, ""},
        {"Bash", json::array({"ls"}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(digest(c.tool, c.input), c.expect) << c.tool << " " << c.input.dump();
    EXPECT_EQ(bash_log("Monitor", "curl -H 'Authorization: Bearer abcdefghijklmnop1234567890'"),
              "curl -H 'Authorization: Bearer «…masqué…»'");
    EXPECT_EQ(bash_log("Read", "x"), "");
}

TEST(Cards, AlwaysRules) {
    const std::vector<std::string> push{"Bash(git push*)"};
    const std::vector<std::string> rm{"Bash(rm *)"};
    struct Case {
        std::string tool;
        std::string digest;
        std::vector<std::string> sensitive;
        std::optional<std::string> expect;
    } cases[] = {
        {"Bash", "git push origin feature", push, "Bash(git push origin feature)"},
        {"Bash", "git push origin feature", {}, "Bash(git push origin feature)"},
        {"Bash", "/usr/bin/GIT push origin feature", push, "Bash(git push origin feature)"},
        {"Bash", "git push --force origin main", push, std::nullopt},
        {"Bash", "git push --force origin feature", push, std::nullopt},
        {"Bash", "git push origin +main", push, std::nullopt},
        {"Bash", "git push origin feature:main", push, std::nullopt},
        {"Bash", "rm -rf *.log", rm, std::nullopt},
        {"Bash", "ls && rm -rf build", rm, "Bash(rm -rf build)"},
        {"Bash", "rm -rf build; bash -c x", rm, std::nullopt},
        {"Bash", "ls -l", rm, std::nullopt},
        {"Bash", "", {"Bash"}, std::nullopt},
        {"Edit", "/a", {"Edit"}, std::nullopt},
        {"WebFetch", "", {"WebFetch"}, "WebFetch"},
        {"WebFetch", "", {"WebFetch(domain:x.com)"}, std::nullopt},
        {"WebFetch", "", {"Web*(*)"}, "WebFetch"},
        {"mcp__x__send_mail", "", {"mcp__*send*"}, "mcp__x__send_mail"},
        {kOwn + "chief_send", "", {"mcp__*send*"}, std::nullopt},
        {kOwn + "browser_click", "", {}, std::nullopt},
        {kOwn + "browser_click", "[\"browser-v2\"]", {}, kOwn + "browser_click([\"browser-v2\"])"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(always_pattern(c.tool, c.digest, c.sensitive), c.expect) << c.tool << " " << c.digest;
    EXPECT_TRUE(always_ask(kOwn + "task_create"));
    EXPECT_FALSE(always_ask("task_create"));
    EXPECT_TRUE(browser_act(kOwn + "browser_type"));
    EXPECT_FALSE(browser_act(kOwn + "browser_request_site"));
}

TEST(Cards, BrowserHelpers) {
    EXPECT_EQ(browser_label("  Envoyer\t(maintenant) »  "), "Envoyer maintenant");
    EXPECT_EQ(browser_label(std::string(59, 'a') + " b"), std::string(59, 'a'));
    EXPECT_TRUE(browser_rule_part_ok("Publier"));
    EXPECT_FALSE(browser_rule_part_ok(""));
    EXPECT_FALSE(browser_rule_part_ok("a  b"));
    EXPECT_FALSE(browser_rule_part_ok("a\u200bb"));
    EXPECT_FALSE(browser_rule_part_ok(std::string(61, 'a')));

    EXPECT_EQ(browser_digest(kOwn + "browser_click", "example.com", BrowserKind::Page, "Publier", ""),
              R"(["browser-v2","browser_click","example.com","page","Publier",""])");
    EXPECT_EQ(browser_digest("browser_key", "x.com", BrowserKind::Key, "Champ", "Enter"),
              R"(["browser-v2","browser_key","x.com","key","Champ","Enter"])");
    EXPECT_EQ(browser_digest("browser_key", "x.com", BrowserKind::Page, "Champ", "Enter"), std::nullopt);
    EXPECT_EQ(browser_digest("browser_key", "x.com", BrowserKind::Key, "Champ", ""), std::nullopt);
    EXPECT_EQ(browser_digest("browser_click", "", BrowserKind::Page, "Publier", ""), std::nullopt);
    EXPECT_EQ(browser_digest("browser_click", "x.com", BrowserKind::Page, "(Publier)", ""), std::nullopt);
    EXPECT_EQ(browser_digest(kOwn + "browser_request_site", "x.com", BrowserKind::Page, "a", ""), std::nullopt);
    EXPECT_EQ(browser_digest("mcp__other__browser_click", "x.com", BrowserKind::Page, "a", ""), std::nullopt);
}

TEST(Cards, CommitDetection) {
    const json none = json::object();
    for (const char* yes : {"Publier", "Pay now", "Se connecter", "Notebook", "J’aime", "Faire un don !"})
        EXPECT_TRUE(is_commit("mcp__k__browser_click", yes, none)) << yes;
    for (const char* no : {"Annuaire", "Retour", "Donner", ""}) EXPECT_FALSE(is_commit("mcp__k__browser_click", no, none)) << no;
    EXPECT_TRUE(is_commit(kOwn + "browser_key", "", {{"key", "Shift+NumpadEnter"}}));
    EXPECT_TRUE(is_commit(kOwn + "browser_key", "", {{"key", "Control+ enter "}}));
    EXPECT_FALSE(is_commit(kOwn + "browser_key", "", {{"key", "Tab"}}));
    EXPECT_TRUE(is_commit(kOwn + "browser_type", "", {{"text", "a\rb"}}));
    EXPECT_FALSE(is_commit(kOwn + "browser_type", "", {{"text", "ab"}}));
}

} // namespace
