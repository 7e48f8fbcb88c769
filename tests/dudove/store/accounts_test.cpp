#include "store/accounts.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "store_fixture.hpp"
#include "base/settings_files.hpp"

namespace {

using namespace dudove;
using accounts::Kind;
using store_test::HomeFixture;
namespace fs = std::filesystem;

class AccountsTest : public HomeFixture {
protected:
    std::string token_of(std::size_t total, char fill = 'a') {
        return std::string(accounts::TOKEN_PREFIX) + std::string(total - accounts::TOKEN_PREFIX.size(), fill);
    }
};

TEST(AccountsIds, ValidIdTable) {
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"perso", true},       {"a-1", true},       {std::string(40, 'a'), true}, {std::string(41, 'a'), false},
        {"", false},           {"machine", false},  {"Perso", false},             {"../x", false},
        {"a/b", false},        {"a b", false},      {"é", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accounts::valid_id(c.id), c.ok) << c.id;
}

TEST(AccountsLabels, LabelTable) {
    struct Case {
        std::string label;
        std::optional<std::string> trimmed;
    } cases[] = {
        {"  Perso  ", "Perso"},
        {std::string(60, 'x'), std::string(60, 'x')},
        {std::string(61, 'x'), std::nullopt},
        {std::string(30, 'x') + std::string(30, 'x') + "é", std::nullopt},
        {"é" + std::string(59, 'x'), "é" + std::string(59, 'x')},
        {"   ", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\u0085b", std::nullopt},
        {"a\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = accounts::validate_label(c.label);
        if (c.trimmed) {
            ASSERT_TRUE(got) << c.label;
            EXPECT_EQ(*got, *c.trimmed);
        } else {
            ASSERT_FALSE(got) << c.label;
            EXPECT_EQ(got.error().text, "label : 1 à 60 caractères, sans caractère de contrôle");
        }
    }
}

TEST(AccountsTokens, TokenFormTable) {
    std::string p(accounts::TOKEN_PREFIX);
    EXPECT_EQ(p.size(), 13u);
    struct Case {
        std::string token;
        bool ok;
    } cases[] = {
        {p + std::string(19, 'a'), false}, // 32
        {p + std::string(20, 'a'), true},  // 33
        {p + std::string(400, 'Z'), true}, // 413
        {p + std::string(401, 'Z'), false},
        {p + "abc-_DEF0123456789abcd", true},
        {p + "abcdefghijklmnopqrs.t", false},
        {"sk-ant-api03-" + std::string(30, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(accounts::valid_token(c.token), c.ok) << c.token.size();
}

TEST_F(AccountsTest, CreateChoosesFreshIdsAndWritesTheFile) {
    struct Case {
        std::string label;
        std::string id;
    } cases[] = {
        {"Perso Pro", "perso-pro"}, {"Perso Pro", "perso-pro-2"}, {"Perso Pro", "perso-pro-3"},
        {"!!!", "abonnement"},      {"Agent", "abonnement-2"},    {"MACHINE", "abonnement-3"},
        {std::string(31, 'a') + " b" + std::string(10, 'c'), std::string(31, 'a')},
    };
    for (const auto& c : cases) {
        auto made = accounts::create(home_, c.label, Kind::Token);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->id, c.id);
        EXPECT_EQ(mode_of(home_.root / "accounts" / c.id), 0700u);
    }
    EXPECT_EQ(mode_of(home_.root / "accounts"), 0700u);
    EXPECT_EQ(mode_of(home_.root / "accounts.json"), 0600u);
    auto all = accounts::read_all(home_);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 7u);
    std::string text = slurp(home_.root / "accounts.json");
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"perso-pro\",\n    \"label\": \"Perso Pro\",\n    \"kind\": \"token\",\n"
                                 "    \"created_ms\": "))
        << text;
    EXPECT_NE(text.find("\"verified_ms\": null\n  }"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
}

TEST_F(AccountsTest, BareFolderIsListedNotReusedNotCounted) {
    fs::create_directories(home_.root / "accounts" / "perso");
    fs::create_directories(home_.root / "accounts" / "Bad_Name");
    auto made = accounts::create(home_, "Perso", Kind::Login);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, "perso-2");
    auto all = accounts::list(home_);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, "perso-2");
    EXPECT_EQ((*all)[1], (accounts::Account{"perso", "perso", Kind::Login, 0, std::nullopt}));

    for (int i = 0; i < 19; ++i) ASSERT_TRUE(accounts::create(home_, "x", Kind::Login));
    auto refused = accounts::create(home_, "x", Kind::Login);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "20 abonnements au plus");
}

TEST_F(AccountsTest, ReaderAcceptsItsFormsAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<std::size_t> count;
    } cases[] = {
        {"", 0},
        {" \r\n\t", 0},
        {R"([{"id":"a","label":"A","kind":"login"}])", 1},
        {R"([{"id":"a","label":"A","kind":{"token":null},"created_ms":5,"verified_ms":null,"extra":1}])", 1},
        {R"([["a","A","token"],["b","B","login",3,4]])", 2},
        {R"([{"id":"a","label":"A"}])", std::nullopt},
        {R"([{"id":"a","id":"b","label":"A","kind":"login"}])", std::nullopt},
        {R"([{"id":"a","label":"A","kind":"other"}])", std::nullopt},
        {R"([{"id":"a","label":"A","kind":"login","created_ms":1.5}])", std::nullopt},
        {R"({"id":"a"})", std::nullopt},
        {"[", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = accounts::parse_all(c.text);
        if (c.count) {
            ASSERT_TRUE(got) << c.text << " " << got.error();
            EXPECT_EQ(got->size(), *c.count);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_TRUE(got.error().text.starts_with("accounts.json illisible : ")) << got.error();
        }
    }
    auto positional = accounts::parse_all(R"([["b","B","login",3,4]])");
    EXPECT_EQ((*positional)[0], (accounts::Account{"b", "B", Kind::Login, 3, 4}));

    spit(home_.root / "accounts.json", "not json");
    auto refused = accounts::create(home_, "x", Kind::Login);
    ASSERT_FALSE(refused);
    EXPECT_EQ(slurp(home_.root / "accounts.json"), "not json");
}

TEST_F(AccountsTest, TokensAreStoredDeletedAndNeverLogged) {
    test_support::LogCapture logs;
    std::string tok = token_of(40);
    auto bad = accounts::set_token(home_, "perso", std::string("sk-ant-oat01-short"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "jeton d'abonnement invalide (forme attendue : sk-ant-oat01-…)");

    ASSERT_TRUE(accounts::set_token(home_, "perso", tok));
    EXPECT_EQ(accounts::token(home_, "perso").value(), tok);
    EXPECT_EQ(logs.count(tok), 0u);
    EXPECT_EQ(logs.count("jeton d'abonnement enregistré (valeur jamais journalisée) account=\"perso\" set=true"), 1u);

    ASSERT_TRUE(accounts::set_token(home_, "perso", std::nullopt));
    EXPECT_FALSE(accounts::token(home_, "perso").value());
    // Without the section the file is written once with it empty; with it, never again.
    fs::remove(home_.root / "secrets.json");
    ASSERT_TRUE(accounts::set_token(home_, "other", std::nullopt));
    EXPECT_EQ(slurp(home_.root / "secrets.json"), "{\n  \"accounts\": {}\n}");
    EXPECT_EQ(logs.count("settings.json : contenu inchangé"), 0u);
    struct stat before {};
    ::stat((home_.root / "secrets.json").c_str(), &before);
    ASSERT_TRUE(accounts::set_token(home_, "other", std::nullopt));
    struct stat after {};
    ::stat((home_.root / "secrets.json").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino); // a rewrite renames a new file in

    spit(home_.root / "secrets.json", R"({"accounts": []})");
    auto section = accounts::set_token(home_, "perso", tok);
    ASSERT_FALSE(section);
    EXPECT_EQ(section.error().text, "secrets.json : section accounts illisible");
}

TEST_F(AccountsTest, RemoveMovesToTrashAndDropsRecordAndToken) {
    auto made = accounts::create(home_, "Perso", Kind::Token);
    ASSERT_TRUE(made);
    ASSERT_TRUE(accounts::set_token(home_, "perso", token_of(50)));
    auto dest = accounts::remove(home_, "perso");
    ASSERT_TRUE(dest) << dest.error();
    EXPECT_TRUE(fs::is_directory(*dest));
    EXPECT_TRUE(dest->filename().string().starts_with("account-perso-"));
    EXPECT_FALSE(fs::exists(home_.root / "accounts" / "perso"));
    EXPECT_TRUE(accounts::read_all(home_)->empty());
    EXPECT_FALSE(accounts::token(home_, "perso").value());

    // Folder already gone: the record still goes.
    ASSERT_TRUE(accounts::create(home_, "Solo", Kind::Login));
    fs::remove_all(home_.root / "accounts" / "solo");
    auto gone = accounts::remove(home_, "solo");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(fs::exists(*gone));
    EXPECT_TRUE(accounts::read_all(home_)->empty());

    // Neither record nor folder: the token still goes, then "introuvable".
    ASSERT_TRUE(accounts::set_token(home_, "ghost", token_of(50)));
    auto none = accounts::remove(home_, "ghost");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), accounts::Error::not_found("abonnement ghost introuvable"));
    EXPECT_FALSE(accounts::token(home_, "ghost").value());

    auto invalid = accounts::remove(home_, "../x");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), accounts::Error::not_found("abonnement invalide : \"../x\""));
}

TEST_F(AccountsTest, MarkVerifiedAdoptsABareFolder) {
    fs::create_directories(home_.root / "accounts" / "bare");
    ASSERT_TRUE(accounts::mark_verified(home_, "bare", 42));
    auto all = accounts::read_all(home_);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0], (accounts::Account{"bare", "bare", Kind::Login, 0, 42}));
    EXPECT_EQ(accounts::mark_verified(home_, "nope", 1).error().text, "abonnement nope introuvable");
    EXPECT_EQ(accounts::mark_verified(home_, "../accounts", 1).error().text, "abonnement invalide : \"../accounts\"");
}

TEST_F(AccountsTest, LaunchForEachKindAndApply) {
    ASSERT_TRUE(accounts::create(home_, "Login", Kind::Login));
    ASSERT_TRUE(accounts::create(home_, "Tok", Kind::Token));
    std::string tok = token_of(60);

    auto machine = accounts::launch_for(home_, std::nullopt);
    ASSERT_TRUE(machine);
    EXPECT_EQ(*machine, accounts::Launch{});

    auto login = accounts::launch_for(home_, std::string("login"));
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, (accounts::Launch{home_.root / "accounts" / "login", std::nullopt, true}));

    auto missing = accounts::launch_for(home_, std::string("tok"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "abonnement tok : jeton absent — reconnecte-le par lien");
    ASSERT_TRUE(accounts::set_token(home_, "tok", tok));
    auto token = accounts::launch_for(home_, std::string("tok"));
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, (accounts::Launch{home_.root / "accounts" / "tok", tok, false}));

    EXPECT_EQ(accounts::launch_for(home_, std::string("../../etc")).error().text,
              "abonnement invalide : \"../../etc\"");

    common::process::Spec cmd;
    accounts::apply(cmd, *machine);
    ASSERT_TRUE(cmd.env.contains("CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"));
    EXPECT_FALSE(cmd.env.at("CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"));
    EXPECT_FALSE(cmd.env.contains("CLAUDE_CONFIG_DIR"));
    EXPECT_FALSE(cmd.env.contains("CLAUDE_CODE_OAUTH_TOKEN"));
    cmd = {};
    accounts::apply(cmd, *login);
    EXPECT_EQ(cmd.env.at("CLAUDE_CONFIG_DIR"), (home_.root / "accounts" / "login").string());
    ASSERT_TRUE(cmd.env.contains("CLAUDE_CODE_OAUTH_TOKEN"));
    EXPECT_FALSE(cmd.env.at("CLAUDE_CODE_OAUTH_TOKEN"));
    cmd = {};
    accounts::apply(cmd, *token);
    EXPECT_EQ(cmd.env.at("CLAUDE_CODE_OAUTH_TOKEN"), tok);
}

// The daemon's own secrets never reach claude, whose commands would see them; what claude signs
// in with, and a value the caller set, stay.
TEST(AccountsLaunch, ApplyDropsTheSecretsOfTheDaemonsEnvironment) {
    ::setenv("KESTRUNE_SONDE_TOKEN", "jeton-sonde", 1);
    ::setenv("MY_DB_PASSWORD", "mot-de-passe", 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-sonde", 1);
    common::process::Spec cmd;
    cmd.env["MY_DB_PASSWORD"] = "fixé";
    accounts::apply(cmd, accounts::Launch{});
    ::unsetenv("KESTRUNE_SONDE_TOKEN");
    ::unsetenv("MY_DB_PASSWORD");
    ::unsetenv("ANTHROPIC_API_KEY");
    ASSERT_TRUE(cmd.env.contains("KESTRUNE_SONDE_TOKEN"));
    EXPECT_FALSE(cmd.env.at("KESTRUNE_SONDE_TOKEN"));
    EXPECT_EQ(cmd.env.at("MY_DB_PASSWORD"), "fixé");
    EXPECT_FALSE(cmd.env.contains("ANTHROPIC_API_KEY"));
    EXPECT_FALSE(cmd.env.contains("PATH"));
}

TEST(AccountsLaunch, SecretVariableNames) {
    for (const char* name : {"GITHUB_TOKEN", "gh_token", "NPM_TOKEN", "SECRET_ACCESS_KEY", "OPENAI_API_KEY",
                             "DB_PASSWORD", "PGPASSWD", "STRIPE_SECRET", "SSH_PRIVATE_KEY", "SIGNING_KEY",
                             "DATABASE_URL", "GCP_CREDENTIALS", "TELEGRAM_BOT_TOKEN"})
        EXPECT_TRUE(accounts::is_secret_variable(name)) << name;
    for (const char* name : {"PATH", "HOME", "LANG", "TERM", "SSH_AUTH_SOCK", "KEYTIMEOUT", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "AWS_SECRET_ACCESS_KEY",
                             "AWS_SESSION_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS", "HTTPS_PROXY"})
        EXPECT_FALSE(accounts::is_secret_variable(name)) << name;
}

TEST(AccountsGenerations, BumpAndGet) {
    accounts::Generations g;
    EXPECT_EQ(g.get(std::nullopt), 0u);
    EXPECT_EQ(g.bump(std::nullopt), 1u);
    EXPECT_EQ(g.get(std::string("machine")), 1u);
    EXPECT_EQ(g.bump(std::string("perso")), 1u);
    EXPECT_EQ(g.bump(std::string("perso")), 2u);
    EXPECT_EQ(g.get(std::string("perso")), 2u);
}

} // namespace

namespace {

TEST(AccountJson, TheApiFormHasEveryFieldInByteOrderTheKindByItsName) {
    const accounts::Account a{.id = "pro", .label = "Pro", .kind = Kind::Token, .created_ms = 5, .verified_ms = 9};
    EXPECT_EQ(accounts::to_json(a).dump(), R"({"created_ms":5,"id":"pro","kind":"token","label":"Pro","verified_ms":9})");
    const accounts::Account bare{.id = "x", .label = "", .kind = Kind::Login, .created_ms = 0, .verified_ms = std::nullopt};
    EXPECT_EQ(accounts::to_json(bare).dump(),
              R"({"created_ms":0,"id":"x","kind":"login","label":"","verified_ms":null})");
}

} // namespace
