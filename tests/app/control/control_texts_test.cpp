// The texts the agents tools check and show: argument helpers, invisible characters, the daemon's
// refusals, login links, speaker labels, quoting and masking.
#include <limits>

#include <gtest/gtest.h>

#include "control_support.hpp"
#include "control/control_owner.hpp"
#include "control/control_talk.hpp"
#include "control/control_tools.hpp"

namespace {

using namespace control_test;
namespace tools = app::control::tools;
namespace talk = app::control::control_talk;
namespace owner = app::control::control_owner;

TEST(ToolArgs, StringsAndBooleans) {
    const Json a{{"s", "  x "}, {"blank", " \u3000"}, {"n", 3}, {"nul", nullptr}, {"b", true}, {"t", "true"}};
    EXPECT_EQ(tools::req_str(a, "s").value(), "  x ");
    EXPECT_EQ(tools::req_str(a, "blank").error().text, "blank requis");
    EXPECT_EQ(tools::req_str(a, "nul").error().text, "nul requis");
    EXPECT_EQ(tools::req_str(a, "missing").error().text, "missing requis");
    EXPECT_EQ(tools::req_str(a, "n").error().text, "n : texte attendu");
    EXPECT_EQ(tools::opt_str(a, "blank").value(), std::nullopt);
    EXPECT_EQ(tools::opt_str(a, "n").error().text, "n : texte attendu");
    EXPECT_EQ(tools::opt_bool(a, "b").value(), true);
    EXPECT_EQ(tools::opt_bool(a, "nul").value(), std::nullopt);
    EXPECT_EQ(tools::opt_bool(a, "t").error().text, "t : true ou false attendu");
    EXPECT_EQ(tools::req_str(Json::array(), "x").error().text, "x requis");
    EXPECT_EQ(tools::req_bool(a, "b", "oui", "non").value(), true);
    EXPECT_EQ(tools::req_bool(a, "missing", "oui", "non").error(), common::Error::invalid("missing : true (oui) ou false (non) requis"));
    EXPECT_EQ(tools::req_bool(a, "t", "oui", "non").error().text, "t : true ou false attendu");
}

TEST(ToolArgs, WholeNumbersInARange) {
    const Json a{{"n", 5},   {"low", 0},  {"high", 11}, {"f", 2.5},
                 {"s", "5"}, {"neg", -3}, {"huge", std::numeric_limits<std::uint64_t>::max()}, {"nul", nullptr}};
    EXPECT_EQ(tools::opt_int(a, "n", 1, 10).value(), 5);
    EXPECT_EQ(tools::opt_int(a, "neg", -3, 0).value(), -3);
    EXPECT_EQ(tools::opt_int(a, "nul", 1, 10).value(), std::nullopt);
    EXPECT_EQ(tools::opt_int(a, "missing", 1, 10).value(), std::nullopt);
    for (std::string_view key : {"low", "high", "f", "s", "neg", "huge"})
        EXPECT_EQ(tools::opt_int(a, key, 1, 10).error(), common::Error::invalid(std::string(key) + " : nombre entier de 1 à 10 attendu"))
            << key;
}

TEST(ToolArgs, AgentIdsAndInvisibleCharacters) {
    EXPECT_TRUE(tools::seg("Ab-1_z"));
    EXPECT_EQ(tools::seg("a b").error().text, "identifiant d'agent invalide : ab");
    EXPECT_EQ(tools::seg("").error().text, "identifiant d'agent invalide : ");
    const std::string refusal =
        "name : caractère invisible ou de contrôle refusé (retour à la ligne, espace de largeur nulle, sens d'écriture…)";
    for (const char* bad : {"Léa\u200B", "a\nb", "x\u202Ey", "t\U000E0041", "\u2066i", "v\uFE0F"})
        EXPECT_EQ(tools::visible("name", bad).error().text, refusal) << bad;
    for (const char* good : {"", "Léa", "équipe ✓", "\u2800braille", "\u2065"}) EXPECT_TRUE(tools::visible("name", good)) << good;
}

TEST(ToolArgs, OnlyKeysNamesFiveRefusedKeysAndThePersonaHint) {
    const std::vector<std::string_view> allowed = {"machine", "name", "persona", "soul", "role", "model", "account"};
    EXPECT_EQ(tools::only_keys(Json{{"color", 1}}, allowed).error().text,
              "réglages refusés : color — clés acceptées : machine, name, persona, soul, role, model, account");
    EXPECT_EQ(tools::only_keys(Json{{"persona", 1}}, {"soul"}).error().text,
              "réglages refusés : persona — clés acceptées : soul ; l'âme se change avec la clé soul");
    Json seven;
    for (const char* k : {"g", "a", "f", "b", "e", "c", "d"}) seven[k] = 1;
    EXPECT_EQ(tools::only_keys(seven, {"z"}).error().text, "réglages refusés : a, b, c, d, e, … — clés acceptées : z");
    EXPECT_TRUE(tools::only_keys(Json::array(), {"z"}));
}

TEST(ToolArgs, DaemonRefusalsNameTheStatusAndTheCleanedText) {
    EXPECT_EQ(tools::dudove({201, Json{{"x", 1}}}).value(), (Json{{"x", 1}}));
    EXPECT_EQ(tools::dudove({422, Json{{"error", "nom\ninvalide"}}}).error(),
              common::Error::invalid("dudove répond 422 : nominvalide"));
    EXPECT_EQ(tools::dudove({500, nullptr}).error(), common::Error::io("dudove répond 500 : null"));
    EXPECT_EQ(tools::dudove({409, Json{{"error", std::string(600, 'e')}}}).error(),
              common::Error::conflict("dudove répond 409 : " + std::string(500, 'e')));
    EXPECT_EQ(tools::dudove({404, Json{{"error", "agent inconnu"}, {"reason", "x"}}}).error(),
              common::Error::not_found("dudove répond 404 : agent inconnu"));
}

TEST(LoginLinks, OnlyTheVendorsDomainsInPlainForm) {
    const std::pair<const char*, bool> cases[] = {
        {"https://claude.ai/oauth/authorize?code=1", true},
        {"https://console.anthropic.com/login", true},
        {"https://a.b.claude.com:443/x", true},
        {"https://Claude.ai/", false},
        {"https://user@claude.ai/", false},
        {"https://claude.ai:123456/", false},
        {"https://claude.ai/a b", false},
        {"http://claude.ai/", false},
        {"https://evilclaude.ai/", false},
        {"https://claude.ai.evil.com/", false},
        {"https://", false},
        {"https://:443/", false},
    };
    for (auto [url, ok] : cases) EXPECT_EQ(tools::login_url_ok(url), ok) << url;
}

TEST(TalkTexts, TelegramHeaderLabels) {
    EXPECT_EQ(talk::telegram_label("[de @veille_bot] bonjour"), "relais d'un autre agent (@veille_bot), pas un humain");
    EXPECT_EQ(talk::telegram_label("[groupe @lecteur [123]] salut\nsuite"),
              "utilisateur @lecteur autorisé (groupe Telegram) — pas forcément le propriétaire");
    EXPECT_EQ(talk::telegram_label("  [«Marie» (42)] hé"), "utilisateur «Marie» (42) autorisé (Telegram privé) — pas forcément le propriétaire");
    EXPECT_EQ(talk::telegram_label("[Lecteur] x"), std::nullopt);
    EXPECT_EQ(talk::telegram_label("pas d'en-tête"), std::nullopt);
    EXPECT_EQ(talk::telegram_label(""), std::nullopt);
}

TEST(TalkTexts, SpeakerLabelsByOriginAndRole) {
    auto rec = [](const char* role, Json origin) {
        Json r{{"role", role}, {"text", "x"}};
        if (!origin.is_null()) r["origin"] = origin;
        return r;
    };
    const std::pair<Json, std::string> cases[] = {
        {rec("user", {{"kind", "session"}, {"name", "Ma [session]"}}),
         "relais de la session « Ma session » (un assistant Claude du propriétaire, pas le propriétaire)"},
        {rec("agent", {{"kind", "session"}, {"name", "S"}}), "agent « a1 » (réponse à la session « S »)"},
        {rec("agent", nullptr), "agent « a1 »"},
        {rec("user", {{"kind", "team"}, {"name", ""}}), "sous-chef « ? » (un autre agent, pas le propriétaire)"},
        {rec("user", {{"kind", "mail"}}), "dudove (message automatique, pas le propriétaire)"},
        {rec("user", {{"kind", "telegram"}, {"owner", true}, {"chat", "group"}}), "propriétaire, via Telegram (groupe Telegram)"},
        {rec("user", {{"kind", "telegram"}, {"from", "bob-42 <x>"}}),
         "utilisateur bob42x autorisé (Telegram privé) — pas forcément le propriétaire"},
        {rec("user", {{"kind", "telegram"}}), "utilisateur inconnu autorisé (Telegram privé) — pas forcément le propriétaire"},
        {rec("user", nullptr), "propriétaire, via l'app"},
        {rec("user", {{"kind", "optimizer"}}), "origine inconnue — pas forcément le propriétaire"},
        {rec("robot", nullptr), "?"},
    };
    for (const auto& [r, label] : cases) EXPECT_EQ(talk::speaker(r, "a1"), label) << r.dump();
}

TEST(TalkTexts, QuotingMasksFramesAndCuts) {
    EXPECT_EQ(talk::quote("a\r\n\r\nb\u200B\n", 100), "│ a\n│\n│ b");
    EXPECT_EQ(talk::quote("", 100), "│");
    const std::string secret = "clé sk-ant-api03-" + std::string(40, 'A') + "1b2c3d4e5f";
    EXPECT_EQ(talk::quote(secret, 1000).find("sk-ant"), std::string::npos);
    EXPECT_EQ(talk::quote(std::string(10, 'x'), 5), "│ xxx… (tronqué)");
}

TEST(TalkTexts, LocalTimesFollowTheZone) {
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    EXPECT_EQ(talk::local_time(Json(1'700'000'000'000LL)), "14/11 23:13");
    EXPECT_EQ(talk::local_time(Json("x")), "01/01 01:00");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(talk::local_time(Json(1'700'000'000'000LL)), "14/11 22:13");
}

TEST(OwnerTexts, EmailsAreMaskedAfterSecretsAndTextsCutAt2000) {
    EXPECT_EQ(owner::shown("écris à lea.b+x@mail.example.fr."), "écris à «e-mail masqué».");
    EXPECT_EQ(owner::shown("a@b c@d..e x@y.z"), "a@b c@d..e «e-mail masqué»");
    EXPECT_EQ(owner::shown("@x.fr et a@b.c, d@e.f"), "@x.fr et «e-mail masqué», «e-mail masqué»");
    const std::string exact(2000, 'a');
    EXPECT_EQ(owner::shown(exact), exact);
    EXPECT_EQ(owner::shown(exact + "é"), exact + "… (tronqué)");
    EXPECT_TRUE(owner::would_mask(Json(std::string(2500, 'a'))));
    EXPECT_FALSE(owner::would_mask(Json("court")));
    EXPECT_FALSE(owner::would_mask(Json(42)));
    EXPECT_TRUE(owner::would_mask(Json{{"k", {1, "moi@site.fr"}}}));
    EXPECT_EQ(owner::shown_field(Json{{"n", 3}}, "n"), nullptr);
    EXPECT_EQ(owner::shown_deep(Json{{"a", {"x@y.fr", 2}}}), (Json{{"a", {"«e-mail masqué»", 2}}}));
}

TEST(OwnerTexts, SessionLabelsInLogs) {
    using app::control::ControlRequest;
    EXPECT_EQ(owner::who(ControlRequest{"t", "Ma séance 2", {}}), "Masance2");
    EXPECT_EQ(owner::who(ControlRequest{"t", "   ", {}}), "inconnue");
    EXPECT_EQ(owner::who(ControlRequest{"t", std::nullopt, {}}), "inconnue");
    EXPECT_EQ(owner::with_via(Json{{"via", "x"}, {"a", 1}}), (Json{{"a", 1}, {"via", "session"}}));
}

TEST(OwnerDecide, MalformedIdsAndArgumentsFailBeforeAnyCall) {
    Deps deps = offline();
    auto decide = [&](Json args) { return owner::decide(deps, {"agents_decide", "t", std::move(args)}); };
    for (const char* id : {"ap:local", "ap:local:x:y", "team:local:lead:", "chief:", "task:" "local:" "a b",
                           "ap:local:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "zz:1"})
        EXPECT_TRUE(decide({{"id", id}, {"accept", false}}).error().text.starts_with("id de décision invalide : ")) << id;
    EXPECT_EQ(decide({{"id", "chief:c1"}}).error(), common::Error::invalid("accept : true (accepter) ou false (refuser) requis"));
    EXPECT_EQ(decide({{"id", "chief:c1"}, {"accept", "yes"}}).error(), common::Error::invalid("accept : true ou false attendu"));
    EXPECT_EQ(decide({{"id", "chief:c1"}, {"accept", false}, {"always", true}}).error(), common::Error::invalid("always : seulement avec accept: true"));
    EXPECT_EQ(decide({{"id", "chief:c1"}, {"accept", false}}).error().text, "pas de liaison");
}

TEST(SessionTexts, OneCopyForTheDaemonAndTheApp) {
    namespace shared = app::control::control_talk::shared;
    EXPECT_EQ(shared::clean_session_name("  @Ma [\u201Cséance\u201D]\t\u200B  "), "Ma 'séance'");
    EXPECT_EQ(shared::clean_session_name("@[]"), std::nullopt);
    EXPECT_EQ(shared::quote_lines("\n\nun\r\rdeux\x01\n\n"), "│ un\n│\n│ deux");
    EXPECT_TRUE(shared::session_invisible(U'\u2800'));
    EXPECT_FALSE(shared::session_invisible(U'\uFE0F'));
}

} // namespace

namespace {

TEST(MachineTools, ServerKeysOnlyFromInsideTheUsersSshFolder) {
    test_support::TempDir dir;
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    fs::create_directories(dir.path() / ".ssh/keys");
    test_support::spit(dir.path() / ".ssh/keys/id_kt", "key");
    test_support::spit(dir.path() / "outside", "key");
    fs::create_symlink(dir.path() / "outside", dir.path() / ".ssh/link");
    Deps deps = offline();
    const fs::path registry = dir.path() / "agents-machines.json";
    deps.ctx = [&]() -> std::expected<app::link::remote::Ctx, common::Error> {
        return app::link::remote::Ctx{registry, dir.path() / "sync.json", dir.path() / "agents", nullptr,
                                      std::make_shared<app::link::remote::Seen>(), {}};
    };
    const std::string refused = "identity_file : seulement une clé dans ~/.ssh/ (sinon le propriétaire l'ajoute dans l'app)";
    for (const fs::path& key : {dir.path() / "outside", dir.path() / ".ssh/link", dir.path() / ".ssh", fs::path("~/.ssh/keys/id_kt")})
        EXPECT_EQ(tools::vps_add(deps, {{"host", "root@kt"}, {"identity_file", key.string()}}).error().text, refused) << key;
    auto added = tools::vps_add(deps, {{"host", "  root@kt "}, {"identity_file", (dir.path() / ".ssh/keys/../keys/id_kt").string()}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["machine"]["label"], "root@kt");
    EXPECT_EQ((*added)["machine"]["identity_file"], fs::canonical(dir.path() / ".ssh/keys/id_kt").string());
    EXPECT_EQ((*added)["next"], "agents_vps_check pour vérifier le VPS et préparer son installation");
    EXPECT_EQ(tools::vps_check(deps, {{"machine", "local"}}).error(),
              common::Error::invalid(app::link::remote::machine_label("local") + " ne se vérifie pas ainsi : agents_vps_check vise un VPS ajouté"));
    EXPECT_EQ(tools::vps_check(deps, {{"machine", "kt"}, {"install_voice", "oui"}}).error().text, "install_voice : true ou false attendu");
    EXPECT_EQ(tools::bot_move(deps, {{"from_agent", "a1"}, {"to_agent", "b 2"}}).error().text, "identifiant d'agent invalide : b2");
    EXPECT_EQ(tools::bot_move(deps, {{"from_agent", "a1"}}).error().text, "to_agent requis");
    ::setenv("HOME", saved.c_str(), 1);
}

} // namespace
