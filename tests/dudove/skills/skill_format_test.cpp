// The SKILL.md header parser, the canonical form and the refusal of shell commands at load.
#include "skills/format.hpp"

#include <gtest/gtest.h>

namespace {

using namespace dudove;

std::string skill(std::string_view header, std::string_view body = "Corps\n") {
    return "---\n" + std::string(header) + "\n---\n" + std::string(body);
}

std::string refused(std::string_view text) {
    auto r = skills::split_skill(text);
    return r ? "" : r.error().text;
}

const std::string BAD_VALUE =
    "frontmatter : valeur de « description » refusée (texte simple, ou guillemets appariés sans guillemet intérieur)";

TEST(SkillFormat, HeaderParserRefusesWhatAYamlReaderWouldReadDifferently) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"---\r\nname: a\r\ndescription: b\r\n---\r\nx\ry\r\n",
         "caractère refusé dans un skill (U+000D) : retour chariot isolé, contrôle ou séparateur de ligne Unicode"},
        {skill("name: a\ndescription: b") + "\r",
         "caractère refusé dans un skill (U+000D) : retour chariot isolé, contrôle ou séparateur de ligne Unicode"},
        {skill("name: a\ndescription: b\u2028"),
         "caractère refusé dans un skill (U+2028) : retour chariot isolé, contrôle ou séparateur de ligne Unicode"},
        {"\xEF\xBB\xBF" + skill("name: a\ndescription: b"),
         "frontmatter YAML manquant (le fichier doit commencer par « --- »)"},
        {"\n" + skill("name: a\ndescription: b"), "frontmatter YAML manquant (le fichier doit commencer par « --- »)"},
        {"---\n---\nbody", "frontmatter : « name » manquant"},
        {"---\nname: a\ndescription: b\n----\nx\n--- \n", "frontmatter YAML non refermé (« --- » manquant)"},
        {skill("name: a\ndescription: b\u200B"), "frontmatter : caractère invisible refusé (U+200B)"},
        {skill("name a"), "frontmatter : ligne refusée \"name a\" (seules « name: … » et « description: … » sont permises)"},
        {skill("name : a"),
         "frontmatter : clé \"name\" refusée (seules [\"name\", \"description\"] sont permises dans un skill commun)"},
        {skill("  name: a"),
         "frontmatter : clé \"  name\" refusée (seules [\"name\", \"description\"] sont permises dans un skill commun)"},
        {skill("Name: a"),
         "frontmatter : clé \"Name\" refusée (seules [\"name\", \"description\"] sont permises dans un skill commun)"},
        {skill("name: a\ndescription:\tb"), "frontmatter : tabulation interdite dans la valeur de « description »"},
        {skill("name: a\ndescription: x --- y"), "frontmatter : « --- » interdit dans la valeur de « description »"},
        {skill("name: a\ndescription: - liste"),
         "frontmatter : valeur de « description » sur une seule ligne, en texte simple (entre guillemets si elle "
         "commence par un signe)"},
        {skill("name: a\ndescription: \"a\\b\""), BAD_VALUE},
        {skill("name: a\ndescription: \"a\"b\""), BAD_VALUE},
        {skill("name: a\ndescription: 'a"), BAD_VALUE},
        {skill("name: a\ndescription: clé: valeur"), BAD_VALUE},
        {skill("name: a\ndescription: texte # note"), BAD_VALUE},
        {skill("name: a\ndescription: fin:"), BAD_VALUE},
        {skill("name: a\ndescription: fin'"), BAD_VALUE},
        {skill("name: a\nname: b\ndescription: c"), "frontmatter : « name » en double"},
        {skill("name: a"), "frontmatter : « description » manquante"},
        {skill("name: a\ndescription: ''"), "frontmatter : « description » manquante"},
        {skill("name: a\ndescription: " + std::string(1025, 'x')), "frontmatter : description trop longue (1024 caractères au plus)"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.text), c.error) << c.text;
}

TEST(SkillFormat, HeaderParserKeepsTheBodyAndUnquotesValues) {
    auto crlf = skills::split_skill("---\r\nname: pdf\r\ndescription: Lire des PDF\r\n---\r\nUn\r\nDeux\r\n");
    ASSERT_TRUE(crlf) << crlf.error();
    EXPECT_EQ(*crlf, (skills::Parsed{"pdf", "Lire des PDF", "Un\nDeux\n"}));

    // A closing line at the very end leaves an empty body.
    auto late = skills::split_skill("---\nname: a\ndescription: b\n---");
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(late->body, "");

    auto quoted = skills::split_skill(skill("name: 'a'\n\n  \ndescription: \"  x: y  \"", "\u200Bcorps"));
    ASSERT_TRUE(quoted) << quoted.error();
    EXPECT_EQ(*quoted, (skills::Parsed{"a", "  x: y  ", "\u200Bcorps"}));

    auto backslash = skills::split_skill(skill("name: a\ndescription: 'c:\\dossier'"));
    ASSERT_TRUE(backslash);
    EXPECT_EQ(backslash->description, "c:\\dossier");

    // 1024 characters of two bytes each.
    std::string long_desc;
    for (int i = 0; i < 1024; ++i) long_desc += "é";
    EXPECT_TRUE(skills::split_skill(skill("name: a\ndescription: " + long_desc)));
}

TEST(SkillFormat, CanonicalFormIsWhatIsStored) {
    struct Case {
        std::string description; // as proposed
        std::string stored;      // as written, or the refusal
        bool ok;
    };
    const Case cases[] = {
        {"Lire des PDF", "Lire des PDF", true},
        {"'- liste'", "'- liste'", true},
        {"\"x: y\"", "'x: y'", true},
        {"yes", "'yes'", true},
        {"\"x\"", "x", true},
        {"\"- l'apostrophe\"", "frontmatter : une valeur qui exige des guillemets ne peut pas contenir « ' » (reformule)",
         false},
        {"'fin\"'", "frontmatter : le fichier canonique ne se relit pas à l'identique — valeur refusée", false},
    };
    for (const auto& c : cases) {
        auto r = skills::canonicalize("pdf", skill("name: pdf\ndescription: " + c.description, "Corps\n"));
        if (c.ok) {
            ASSERT_TRUE(r) << c.description << ": " << r.error();
            EXPECT_EQ(*r, "---\nname: pdf\ndescription: " + c.stored + "\n---\nCorps\n");
        } else {
            ASSERT_FALSE(r) << c.description;
            EXPECT_EQ(r.error().text, c.stored);
        }
    }
}

TEST(SkillFormat, CanonicalisationRefusesNamesSizesAndShellAtLoad) {
    auto canon = [](std::string_view name, const std::string& text) {
        auto r = skills::canonicalize(name, text);
        return r ? std::string("ok") : r.error().text;
    };
    const std::string fits = skill("name: a\ndescription: b", "");
    EXPECT_EQ(canon("a", fits + std::string(skills::MAX_BYTES - fits.size(), 'x')), "ok");
    EXPECT_EQ(canon("a", fits + std::string(skills::MAX_BYTES - fits.size() + 1, 'x')),
              "skill trop gros : 20481 octets (20480 au plus)");
    // Quotes added by the canonical form can push it over the cap.
    const std::string tight = skill("name: a\ndescription: yes", "");
    EXPECT_EQ(canon("a", tight + std::string(skills::MAX_BYTES - tight.size(), 'x')),
              "skill trop gros : 20482 octets (20480 au plus)");

    for (const char* reserved : {"init", "usage"})
        EXPECT_EQ(canon(reserved, skill(std::string("name: ") + reserved + "\ndescription: b")),
                  std::string("nom de skill réservé : \"") + reserved + "\" (commande intégrée de Claude Code)");
    for (const char* yaml : {"true", "yes", "123", "1e5", "0x1f", "2024-1-1"})
        EXPECT_EQ(canon(yaml, skill(std::string("name: ") + yaml + "\ndescription: b")),
                  std::string("nom de skill refusé : \"") + yaml + "\" serait lu par YAML comme autre chose que du texte")
            << yaml;
    EXPECT_EQ(canon("a---b", skill("name: a---b\ndescription: b")),
              "frontmatter : « --- » interdit dans la valeur de « name »");
    for (const char* fine : {"a-", "0-skill"})
        EXPECT_EQ(canon(fine, skill(std::string("name: ") + fine + "\ndescription: b")), "ok") << fine;
    EXPECT_EQ(canon("pdf", skill("name: csv\ndescription: b")), "frontmatter : name \"csv\" ≠ nom du skill \"pdf\"");

    EXPECT_EQ(canon("a", skill("name: a\ndescription: b", "un\n\n  ```!\nls\n```\n")),
              "skill refusé : la ligne 3 du corps lance une commande shell au chargement (« !`…` » ou bloc « ```! ») "
              "— retire le « ! » ou mets la commande dans une consigne");
    EXPECT_EQ(canon("a", skill("name: a\ndescription: voir !`date`")),
              "skill refusé : la description contient une commande shell « !`…` »");
}

TEST(SkillFormat, ShellAtLoadIsAFenceWithABangOrABangBeforeABackquote) {
    struct Case {
        const char* text;
        std::optional<std::size_t> line;
    };
    const Case cases[] = {
        {"  ```!", 1},
        {"a\n~~~ !", 2},
        {"voir !`ls`", 1},
        {"!`ls`", 1},
        {"\tx\u00A0!`ls`", 1},
        {"x!`ls`", std::nullopt},
        {"```bash\nls\n```", std::nullopt},
        {"``!", std::nullopt},
        {"texte ! `ls`", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(skills::shell_injection_line(c.text), c.line) << c.text;
}

TEST(SkillFormat, YamlNonStringValues) {
    for (const char* v : {"", "y", "N", "~", "No", "ON", "off", "NULL", "True", "false", "+.inf", "-.NaN", "0x1F",
                          "0b101", "2024-01-02", "2024-1-1t10:00", "2024-1-1 x", "0o17", "1_000", "-12", "1.5", ".5",
                          "3.", "1e5", "2E-3"})
        EXPECT_TRUE(skills::is_yaml_non_string(v)) << v;
    for (const char* v : {"0x", "0o", "0o19", "0b2", "yess", "a-", "0-skill", "1e", "e5", ".", "pdf", "2024-123-1"})
        EXPECT_FALSE(skills::is_yaml_non_string(v)) << v;
}

TEST(SkillFormat, EmitValueQuotesOnlyWhatNeedsIt) {
    struct Case {
        const char* value;
        const char* shown;
    };
    const Case cases[] = {{"simple", "simple"}, {"", "''"},       {" x", "' x'"},   {"x ", "'x '"},
                          {"a: b", "'a: b'"},   {"a #b", "'a #b'"}, {"fin:", "'fin:'"}, {"'a", nullptr},
                          {"\"a", "'\"a'"},     {"@x", "'@x'"},     {"l'eau", "l'eau"}};
    for (const auto& c : cases) {
        auto r = skills::emit_value(c.value);
        if (c.shown) {
            ASSERT_TRUE(r) << c.value;
            EXPECT_EQ(*r, c.shown);
        } else {
            EXPECT_FALSE(r) << c.value;
        }
    }
}

} // namespace
