#include "common/redact.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/text.hpp"

namespace {

using common::redact::redact;
const std::string M(common::redact::mask);

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.input), c.expected);
}

TEST(Redact, MaskIsFixed) {
    EXPECT_EQ(common::redact::mask, "«…masqué…»");
    EXPECT_EQ(common::redact::mask.size(), 17u);
}

TEST(Redact, TextsWithoutSecretsComeBackIdentical) {
    const std::string untouched[] = {
        "",
        "Bonjour, l’équipe 😀 — tout va bien.\nDeuxième ligne\r\n\tfin",
        "a+b=c x=1 --flag=value -----BEGIN",
        "/home/alice/projects/kestrune/dudove/src/telegram/config.hpp",
        "/Users/Alice/Projects2024/MyAppName/Sources/Main", // long path, short segments
        repeat("a", 40),
        repeat("A", 40),
        repeat("7", 40),
        "sk-abcdefghijk",       // 14: shorter than an OpenAI key
        "ghp_abcdefghijk",      // 15
        "github_pat_abcdefghij1", // 22
        "xoxb-abcdefghijk",     // 16
        "AKIAIOSFODNN7EXAMPL",  // 19
        "AKIAiosfodnn7example", // lower case after the prefix
        "bearer",
        "Authorization: bearer \"x\"",
        "-----BEGIN PUBLIC KEY----- court -----END PUBLIC KEY-----",
        "«…masqué…»",
    };
    for (const std::string& s : untouched) EXPECT_EQ(redact(s), s) << s;
}

// Prose with no "-", ":" or "=" takes one quick scan: a secret or an invalid byte in it must still
// reach the pass that handles it.
TEST(Redact, PlainProseStillHasItsSecretsMasked) {
    const Case cases[] = {
        {"known form among accents", "voilà le jeton ghp_abcdefghijkl à garder", "voilà le jeton " + M + " à garder"},
        {"bearer in lower case", "donne bearer abc.def ensuite", "donne bearer " + M + " ensuite"},
        {"bearer at the very end", "fin Bearer", "fin Bearer"},
        {"long mixed run after an accent", "clé " + repeat("aB3", 11), "clé " + M},
        {"aws key id", "clé AKIAIOSFODNN7EXAMPLE ici", "clé " + M + " ici"},
        {"a run one short of every form", "é" + repeat("ab", 7) + "é", "é" + repeat("ab", 7) + "é"},
        {"invalid byte", "déjà\xFF vu", "déjà\xEF\xBF\xBD vu"},
    };
    for (const Case& c : cases) check(c);
}

TEST(Redact, BearerTokens) {
    const Case cases[] = {
        {"header", "Authorization: Bearer abc.def-123", "Authorization: Bearer " + M},
        {"upper case kept", "BEARER xyz", "BEARER " + M},
        {"extra spaces kept", "bearer   xyz rest", "bearer   " + M + " rest"},
        {"quote ends the token", R"({"h":"Bearer a.b"})", R"({"h":"Bearer )" + M + R"("})"},
        {"unicode white space ends the token", "Bearer a.b\u00A0suite", "Bearer " + M + "\u00A0suite"},
        {"tab after the space: no token", "Bearer \tabc", "Bearer \tabc"},
        {"end of text", "mot bearer ", "mot bearer "},
        {"two tokens", "Bearer a.b; bearer c.d", "Bearer " + M + " bearer " + M},
        {"token then words", "bearer x.y et la suite", "bearer " + M + " et la suite"},
    };
    for (const auto& c : cases) check(c);
}

TEST(Redact, PrivateKeyBlocks) {
    const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nabc\n-----END RSA PRIVATE KEY-----";
    const std::string cert_line = "MIIBszCCAVmgAwIBAgIUQk7Yx3v0yQ2lPz0qOQ8h3Y6Zc2kwCgYIKoZIzj0EAwIw";
    const Case cases[] = {
        {"inside a log line", "clé=" + rsa + " fin", "clé=" + M + " fin"},
        {"pkcs8", "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n", M + "\n"},
        {"encrypted", "x -----BEGIN ENCRYPTED PRIVATE KEY-----\nAAA\n-----END ENCRYPTED PRIVATE KEY----- y",
         "x " + M + " y"},
        {"openssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg\n-----END OPENSSH PRIVATE KEY-----", M},
        {"two blocks", rsa + " entre " + rsa, M + " entre " + M},
        {"missing end marker", "avant -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nsuite", "avant " + M},
        {"end marker without closing dashes", "a -----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY", "a " + M},
        {"label to end of line", "-----BEGIN PRIVATE KEY\nx\n-----END PRIVATE KEY-----z", M + "z"},
        {"label stops at its line", "-----BEGIN CERT\nPRIVATE KEY-----", "-----BEGIN CERT\nPRIVATE KEY-----"},
        {"certificate left to the runs",
         "-----BEGIN CERTIFICATE-----\n" + cert_line + "\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\n" + M + "\n-----END CERTIFICATE-----"},
    };
    for (const auto& c : cases) check(c);
}

TEST(Redact, KnownTokenForms) {
    const Case cases[] = {
        {"openai key assigned", "export OPENAI_API_KEY=sk-abcdefghijklmnopq;", "export " + M + ";"},
        {"openai shortest", "sk-abcdefghijkl", M},
        {"github classic", "token ghp_abcdefghijkl", "token " + M},
        {"github oauth", "gho_abcdefghijkl", M},
        {"github fine-grained", "github_pat_abcdefghijkl", M},
        {"slack app", "xapp-abcdefghijkl", M},
        {"slack bot", "xoxb-123456789012", M},
        {"slack user", "xoxp-abcdefghijkl", M},
        {"slack refresh", "xoxe-abcdefghijkl", M},
        {"aws key id", "aws_access_key_id=AKIAIOSFODNN7EXAMPLE", M},
        {"aws key id longer piece", "AKIAIOSFODNN7EXAMPLEabc", M},
        {"token in a later piece", "a=b=ghp_abcdefghijkl=c", M},
        {"token form needs the piece start", "xghp_abcdefghijkl", "xghp_abcdefghijkl"},
        {"runs end at other characters", "(ghp_abcdefghijkl).", "(" + M + ")."},
    };
    for (const auto& c : cases) check(c);
}

TEST(Redact, LongMixedRuns) {
    const std::string mixed31 = "aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1v";
    ASSERT_EQ(mixed31.size(), 31u);
    const std::string path_secret = "/tmp/x/" + mixed31 + "W/y";
    const Case cases[] = {
        {"31 mixed characters", mixed31, mixed31},
        {"32 mixed characters", mixed31 + "W", M},
        {"hex commit id", "commit 3f9c2a1b8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b", "commit " + M},
        {"uuid", "id 550e8400-e29b-41d4-a716-446655440000 ok", "id " + M + " ok"},
        {"path with a random segment", "voir " + path_secret + ".txt", "voir " + M + ".txt"},
        {"relative path judged whole", "src/" + mixed31 + "W", M},
        {"separated by punctuation", mixed31 + "." + mixed31, mixed31 + "." + mixed31},
        {"non-ascii ends a run", mixed31 + "é" + mixed31, mixed31 + "é" + mixed31},
    };
    for (const auto& c : cases) check(c);
}

// The Chief's mail keeps the session ids it names back; every other shape is masked as before.
TEST(Redact, KeepingUuidsKeepsOnlyBareUuids) {
    const std::string id = "550e8400-e29b-41d4-A716-446655440000";
    const Case cases[] = {
        {"listing line", id + " · Demo · libre", id + " · Demo · libre"},
        {"after bearer", "Authorization: Bearer " + id, "Authorization: Bearer " + M},
        {"password value", "password=" + id, "password=" + M},
        {"inside a longer run", "x" + id, M},
        {"a letter past f", "550e8400-e29b-41d4-a716-44665544000z", M},
        {"hex commit id", "commit 3f9c2a1b8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b", "commit " + M},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::redact::redact_keeping_uuids(c.input), c.expected);
    }
    EXPECT_EQ(redact(id), M);
}

TEST(Redact, Passwords) {
    const Case cases[] = {
        {"curl -u", "curl -u admin:hunter2 https://x.example", "curl -u admin:" + M + " https://x.example"},
        {"curl -u glued", "curl -uadmin:hunter2 x", "curl -uadmin:" + M + " x"},
        {"curl --user quoted", "curl --user 'admin:hunter 2' x", "curl --user 'admin:" + M + "' x"},
        {"curl --user=", "curl --user=admin:hunter2 x", "curl --user=admin:" + M + " x"},
        {"curl --proxy-user", "curl --proxy-user bob:s3 x", "curl --proxy-user bob:" + M + " x"},
        {"url user information", "git clone https://user:pass@host.example/r.git",
         "git clone https://user:" + M + "@host.example/r.git"},
        {"url password holding @", "https://u:p@ss@h.example/", "https://u:" + M + "@h.example/"},
        {"postgres url", "psql postgres://app:pw1@db:5432/app", "psql postgres://app:" + M + "@db:5432/app"},
        {"environment variable", "PGPASSWORD=hunter2 psql -h db", "PGPASSWORD=" + M + " psql -h db"},
        {"quoted variable", "export DB_PASSWORD='hunter 2'; run", "export DB_PASSWORD='" + M + "'; run"},
        {"mysql pwd", "MYSQL_PWD=x1 mysql", "MYSQL_PWD=" + M + " mysql"},
        {"form field", "user=admin&password=hunter2&next=/", "user=admin&password=" + M + "&next=/"},
        {"query parameter", "GET /login?user=a&passwd=hunter2 HTTP/1.1", "GET /login?user=a&passwd=" + M + " HTTP/1.1"},
        {"json field", R"({"user":"a","password": "hunter 2"})", R"({"user":"a","password": ")" + M + R"("})"},
        {"yaml field", "  client_secret: abc123\n", "  client_secret: " + M + "\n"},
        {"camel case", "userPassword=x", "userPassword=" + M},
        {"option then value", "mysql --password hunter2 db", "mysql --password " + M + " db"},
        {"option with =", "app --db-pass=hunter2", "app --db-pass=" + M},
        {"basic authorization", "Authorization: Basic YWRtaW46aHVudGVyMg==", "Authorization: Basic " + M},
        {"authorization in a curl header", "curl -H 'Authorization: Basic YWRtaW46aHVudGVyMg==' x",
         "curl -H 'Authorization: Basic " + M + "' x"},
        {"proxy authorization", "Proxy-Authorization: Digest abc", "Proxy-Authorization: Digest " + M},
        {"authorization as json", R"({"Authorization": "token abc"})", R"({"Authorization": "token )" + M + R"("})"},
    };
    for (const auto& c : cases) check(c);

    // Neighbours: the same shapes without a password stay as they are.
    const std::string untouched[] = {
        "git push -u origin main",
        "sort -u -t: -k1 /etc/group",
        "curl -u admin https://x.example",
        "https://host.example:8080/path?q=1",
        "ssh://git@github.com/org/repo.git",
        "PWD=/home/alice OLDPWD=/tmp",
        "bypass=1 compass=north passwords.txt",
        "docker login --password-stdin registry.example",
        "Basic usage: run --help",
        "Authorization: Basic",
        "le mot de passe a été changé",
        "input_tokens=1234 durée=12:30:45",
    };
    for (const std::string& s : untouched) EXPECT_EQ(redact(s), s) << s;
}

TEST(Redact, PasswordsTakeLinearTime) {
    // Shapes that make a careless scanner look back or ahead again and again.
    const std::string lines[] = {repeat("-u a", 200'000), repeat("password=", 100'000), repeat("a:", 400'000),
                                 repeat("x://", 200'000), repeat("\"pass\":\"", 100'000), repeat(repeat("k", 50) + "=", 20'000)};
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines) (void)redact(line);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)); // quadratic would take hours
}

TEST(Redact, MixedLong) {
    using common::redact::mixed_long;
    EXPECT_TRUE(mixed_long(repeat("a", 31) + "1"));
    EXPECT_TRUE(mixed_long(repeat("a", 31) + "B"));
    EXPECT_TRUE(mixed_long(repeat("A", 31) + "1"));
    EXPECT_FALSE(mixed_long(repeat("a", 32)));
    EXPECT_FALSE(mixed_long(repeat("a+", 20)));
    EXPECT_TRUE(mixed_long(repeat("-", 30) + "a1"));
    EXPECT_FALSE(mixed_long(repeat("a", 30) + "1"));
}

TEST(Redact, RedactRunsLeavesKeyAndBearerShapesAlone) {
    EXPECT_EQ(common::redact::redact_runs("Bearer abc.def"), "Bearer abc.def");
    EXPECT_EQ(common::redact::redact_runs("k=sk-abcdefghijklmnop x"), M + " x");
}

TEST(Redact, ResultIsValidUtf8AndStable) {
    const std::string inputs[] = {
        "\xFF\xFE Bearer tok\xC3 suite",
        "-----BEGIN PRIVATE KEY-----\n\xE2\x82",
        "Authorization: Bearer abc " + repeat("aB3", 20) + " /tmp/ghp_abcdefghijkl",
        "é" + repeat("x1", 16),
        "curl -u a:b 'https://u:p@h' -H 'Authorization: Basic xyz' PGPASSWORD=\"p w\" password=",
    };
    for (const std::string& input : inputs) {
        const std::string once = redact(input);
        EXPECT_TRUE(common::text::is_valid_utf8(once)) << input;
        EXPECT_EQ(redact(once), once) << input;
    }
    EXPECT_EQ(redact("Bearer a\xFF"), "Bearer " + M);
}

} // namespace

namespace {

TEST(Redact, JsonWebTokens) {
    const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
    const std::string payload = "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFsaWNlIn0";
    const std::string signed_jwt = header + "." + payload + ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    const std::string none_jwt = "eyJhbGciOiJub25lIn0." + payload + ".";
    const std::string encrypted = "eyJhbGciOiJSU0EtT0FFUCJ9.OKOawDo13gRp2ojaHV7LFpZc.48V1_ALb6US04U3b.5eym8TW_c8SuK0ltJ3rp.XFBoMYUZodetZdvTiFvSkQ";
    for (const Case& c : {
             Case{"signed", "token: " + signed_jwt + " fin", "token: " + M + " fin"},
             Case{"unsigned, at the end of a sentence", "voici " + none_jwt + ".", "voici " + M + "."},
             Case{"encrypted", "jwe=" + encrypted, "jwe=" + M},
             Case{"in JSON", R"({"id_token":")" + signed_jwt + R"("})", R"({"id_token":")" + M + R"("})"},
             // Shapes that only look alike.
             Case{"one dot", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0"},
             Case{"short, but three parts", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", M},
             Case{"inside a word", "keyJustice.allowed.names", "keyJustice.allowed.names"},
             Case{"short parts", "eyJ.ab.cd", "eyJ.ab.cd"},
         })
        check(c);
}

TEST(MaskEmails, HiddenAddressesAreMaskedAndProseIsNot) {
    const std::string E = "«e-mail masqué»";
    struct Row {
        std::string in, out;
    };
    for (const Row& r : {
             Row{"écris à jean(at)exemple.fr", "écris à " + E},
             Row{"jean [at] exemple [dot] fr, merci", E + ", merci"},
             Row{"jean{AT}exemple{dot}co{dot}uk", E},
             Row{"jean <at> exemple.org", E},
             Row{"jean＠exemple.fr", E},
             Row{"jean﹫exemple.fr!", E + "!"},
             Row{"jean＠exemple．fr", E},
             Row{"jean at exemple dot fr", E},
             Row{"Jean.Dupont AT exemple.fr.", E + "."},
             Row{"jean@exemple[dot]fr", E},
             Row{"a@b.c (at) d", E + " (at) d"},
             // Prose and near misses stay as they are.
             Row{"look at this", "look at this"},
             Row{"regarde at home.com et arrive at 10.30", "regarde at home.com et arrive at 10.30"},
             Row{"meet (at) noon", "meet (at) noon"},
             Row{"jean(at)localhost", "jean(at)localhost"},
             Row{"what (at) 3.14", "what (at) 3.14"},
             Row{"(at) exemple.fr", "(at) exemple.fr"},
             Row{"la dot com bubble", "la dot com bubble"},
         }) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(common::redact::mask_emails(r.in), r.out);
    }
}

} // namespace
