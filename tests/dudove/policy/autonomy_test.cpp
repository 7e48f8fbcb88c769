#include "policy/autonomy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "policy_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using autonomy::Json;

class Autonomy : public ::testing::Test {
protected:
    policy_test::TempHome tmp;
    policy_test::LogCapture log;
    home::Home home{tmp.home() / ".kestrune-agents"};
    fs::path sites = tmp.root() / "sites";

    void SetUp() override { fs::create_directories(home.root); }

    fs::path mkdir(const fs::path& p) {
        fs::create_directories(p);
        return p;
    }
    void write_settings(const std::string& text) { std::ofstream(home.root / "settings.json") << text; }
};

TEST_F(Autonomy, CheckDir) {
    fs::path shop = mkdir(sites / "shop");
    mkdir(sites / "keys" / ".ssh");
    mkdir(sites / ".hidden" / "x");
    std::ofstream(sites / "file") << "x";
    fs::create_symlink(shop, sites / "link");
    mkdir(home.root / "agents");
    struct Case {
        std::string path;
        std::string expect; // canonical path, or the refusal
    } cases[] = {
        {"", "dossier refusé (chemin absolu attendu) : "},
        {"srv/site", "dossier refusé (chemin absolu attendu) : srv/site"},
        {(sites / "shop/../shop").string(), "dossier refusé (« .. » interdit) : " + (sites / "shop/../shop").string()},
        {(sites / "none").string(), "dossier refusé (introuvable) : " + (sites / "none").string()},
        {(sites / "file").string(), "dossier refusé (pas un dossier) : " + (sites / "file").string()},
        {"/", "dossier refusé (trop haut dans l'arborescence) : /"},
        {"/tmp", "dossier refusé (trop haut dans l'arborescence) : /tmp"},
        {"/etc/ssl", "dossier refusé (dossier système) : /etc/ssl"},
        {"/usr/share", "dossier refusé (dossier système) : /usr/share"},
        {(sites / ".hidden/x").string(), "dossier refusé (dossier caché) : " + (sites / ".hidden/x").string()},
        {(sites / "keys").string(), "dossier refusé (contient .ssh) : " + (sites / "keys").string()},
        {tmp.root().string(), "dossier refusé (home d'dudove) : " + tmp.root().string()},
        {(home.root / "agents").string(), "dossier refusé (dossier caché) : " + (home.root / "agents").string()},
        {shop.string(), shop.string()},
        {(sites / "link").string(), shop.string()},
    };
    for (const Case& c : cases) {
        auto got = autonomy::check_dir(c.path, home, tmp.home());
        EXPECT_EQ(got ? *got : got.error(), c.expect) << c.path;
    }
    // The user's own home folder, and a folder above it.
    home::Home elsewhere{tmp.root() / "other-home"};
    EXPECT_EQ(autonomy::check_dir(tmp.home().string(), elsewhere, tmp.home()).error(),
              "dossier refusé (dossier personnel de l'utilisateur d'dudove) : " + tmp.home().string());
    EXPECT_NE(log.text().find("warning autonomie : dossier de travail refusé dir=\"\" why=\"chemin absolu attendu\""),
              std::string::npos);
}

TEST_F(Autonomy, CheckLists) {
    fs::path a = mkdir(sites / "a"), ab = mkdir(sites / "a" / "b"), c = mkdir(sites / "c");
    auto err = [](const auto& r) { return r ? std::string("ok") : r.error(); };

    EXPECT_EQ(*autonomy::check_dirs(Json{" " + c.string() + "\n", c.string()}, home, tmp.home()),
              std::vector<std::string>{c.string()});
    EXPECT_EQ(err(autonomy::check_dirs(Json{a.string(), ab.string()}, home, tmp.home())),
              "dossier déjà couvert : " + ab.string() + " est dans " + a.string());
    EXPECT_EQ(err(autonomy::check_dirs(Json(std::vector<std::string>(33, c.string())), home, tmp.home())),
              "32 dossiers au plus");
    EXPECT_EQ(err(autonomy::check_dirs(Json{1}, home, tmp.home())), "work_dirs : liste de chemins (texte) attendue");

    EXPECT_EQ(*autonomy::check_excludes(Json{"/nowhere/x//", c.string() + "/", "/nowhere/x"}),
              (std::vector<std::string>{"/nowhere/x", c.string()}));
    EXPECT_EQ(err(autonomy::check_excludes(Json{"rel\n"})), "retrait refusé : \"rel\" (chemin absolu attendu)");
    EXPECT_EQ(err(autonomy::check_excludes(Json{"/a/../b"})), "retrait refusé : \"/a/../b\" (chemin absolu attendu)");
    EXPECT_EQ(err(autonomy::check_excludes(Json{false})), "work_dirs_exclude : liste de chemins attendue");

    EXPECT_EQ(*autonomy::check_sites(Json{"blog", " shop-2 ", "blog"}), (std::vector<std::string>{"blog", "shop-2"}));
    EXPECT_EQ(err(autonomy::check_sites(Json{"Mon-Site"})),
              "site refusé : \"Mon-Site\" (minuscules, chiffres, tirets ; jamais un tiret en tête)");
    EXPECT_EQ(err(autonomy::check_sites(Json(std::vector<std::string>(33, "a")))), "32 sites au plus");

    auto repos = autonomy::check_repos(Json::parse(R"([{"site":" blog ","github":"me/blog"},
                                                       {"site":"shop","github":"me/shop","base":"release/1.0"}])"));
    ASSERT_TRUE(repos);
    EXPECT_EQ(*repos, (std::vector<autonomy::Repo>{{"blog", "me/blog", "main"}, {"shop", "me/shop", "release/1.0"}}));
    struct Case {
        const char* input;
        const char* expect;
    } bad[] = {
        {R"([{"github":"me/x"}])", "repos : champ site requis (texte)"},
        {R"([{"site":"x","github":"  "}])", "repos : champ github requis (texte)"},
        {R"([{"site":"X","github":"me/x"}])", "repos : site refusé : \"X\" (minuscules, chiffres, tirets)"},
        {R"([{"site":"x","github":"me/x.git"}])", "repos : dépôt GitHub refusé : \"me/x.git\" (owner/name)"},
        {R"([{"site":"x","github":"me/x","base":"a.lock"}])", "repos : branche de base refusée : \"a.lock\""},
        {R"([{"site":"x","github":"me/x"},{"site":"x","github":"me/y"}])", "repos : site en double : x"},
    };
    for (const Case& c : bad) EXPECT_EQ(err(autonomy::check_repos(Json::parse(c.input))), c.expect) << c.input;
}

TEST_F(Autonomy, Validators) {
    for (const char* ok : {"a", "blog", "shop-2", "0x"}) EXPECT_TRUE(autonomy::valid_site(ok)) << ok;
    for (std::string bad : {std::string(), std::string("-site"), std::string("Mon-Site"), std::string("a_b"), std::string(65, 'a')})
        EXPECT_FALSE(autonomy::valid_site(bad)) << bad;
    for (const char* ok : {"me/blog", "Me-1/my_repo.js"}) EXPECT_TRUE(autonomy::valid_github(ok)) << ok;
    for (const char* bad : {"me/blog.git", "me/a..b", "me/x/y", "me/.x", ".me/x", "me", "/x", "me/"})
        EXPECT_FALSE(autonomy::valid_github(bad)) << bad;
    for (const char* ok : {"main", "release/1.0", "feat_x-2"}) EXPECT_TRUE(autonomy::valid_base(ok)) << ok;
    for (const char* bad : {"", "x.lock", "/x", "-x", "a//b", "a/", "a..b", "a b"})
        EXPECT_FALSE(autonomy::valid_base(bad)) << bad;
}

TEST_F(Autonomy, DefaultsRoundTripAndUnreadable) {
    write_settings(R"({"telegram":{"x":1}})");
    autonomy::Defaults d{{"/srv/a"}, {"blog"}, {{"blog", "me/blog", "main"}}};
    ASSERT_TRUE(autonomy::save_defaults(home, d));
    EXPECT_EQ(autonomy::load_defaults(home), d);
    std::ifstream in(home.root / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"telegram\""), std::string::npos);
    EXPECT_NE(log.text().find("autonomie : réglages communs de la machine changés dirs=1 sites=1"), std::string::npos);

    log.clear();
    write_settings(R"({"agents_defaults":{"repos":[{"site":"blog","github":"me/blog"}]}})");
    EXPECT_EQ(autonomy::load_defaults(home), autonomy::Defaults{});
    EXPECT_NE(log.text().find("autonomie : section agents_defaults illisible — ignorée"), std::string::npos);

    log.clear();
    write_settings("{not json");
    EXPECT_EQ(autonomy::load_defaults(home), autonomy::Defaults{});
    EXPECT_NE(log.text().find("autonomie : settings.json illisible — aucun dossier commun"), std::string::npos);

    fs::remove(home.root / "settings.json");
    log.clear();
    EXPECT_EQ(autonomy::load_defaults(home), autonomy::Defaults{});
    EXPECT_EQ(log.text(), "");
}

TEST_F(Autonomy, EffectiveMerge) {
    fs::path a = mkdir(sites / "a"), ab = mkdir(sites / "a" / "b"), c = mkdir(sites / "c"), d = mkdir(sites / "x" / "d");
    autonomy::Defaults defaults{{ab.string(), c.string(), d.string(), (sites / "gone").string()},
                                {"blog", "Bad", "shop"},
                                {{"blog", "me/blog", "main"}, {"shop", "me/shop.git", "main"}}};
    ASSERT_TRUE(autonomy::save_defaults(home, defaults));
    store::AgentConfig agent;
    agent.id = "a1";
    agent.work_dirs = {a.string(), c.string()};
    agent.work_dirs_exclude = {(sites / "x").string()};
    agent.deploy_sites = {"docs", "blog"};
    agent.deploy_sites_exclude = {"shop"};

    autonomy::Effective eff = autonomy::effective(home, agent);
    EXPECT_EQ(eff.dirs, (std::vector<std::string>{c.string(), a.string()}));
    EXPECT_EQ(eff.sites, (std::vector<std::string>{"blog", "docs"}));
    EXPECT_EQ(eff.repos, (std::vector<autonomy::Repo>{{"blog", "me/blog", "main"}}));
    ASSERT_NE(eff.repo("blog"), nullptr);
    EXPECT_EQ(eff.repo("shop"), nullptr);
    using Drop = std::pair<std::string, std::string>;
    EXPECT_EQ(eff.dropped, (std::vector<Drop>{{(sites / "gone").string(), "introuvable"}, {"Bad", "nom de site invalide"}}));
    EXPECT_NE(log.text().find("warning autonomie : entrée écartée au lancement agent=\"a1\" entry=\"Bad\" "
                              "why=\"nom de site invalide\""),
              std::string::npos);
    EXPECT_NE(log.text().find("debug autonomie : dossier retiré pour cet agent agent=\"a1\" dir=\"" + d.string()),
              std::string::npos);

    agent.chief = true;
    eff = autonomy::effective(home, agent);
    EXPECT_TRUE(eff.dirs.empty() && eff.sites.empty() && eff.repos.empty() && eff.dropped.empty());
}

TEST_F(Autonomy, EffectiveKeepsThirtyTwoFolders) {
    store::AgentConfig agent;
    agent.id = "a1";
    for (int i = 0; i < 33; ++i) agent.work_dirs.push_back(mkdir(sites / ("s" + std::to_string(i))).string());
    auto eff = autonomy::effective(home, agent);
    ASSERT_EQ(eff.dirs.size(), 32u);
    EXPECT_EQ(eff.dirs.back(), (sites / "s31").string());
}

TEST_F(Autonomy, PromptSection) {
    EXPECT_EQ(autonomy::prompt_section({}), "");
    autonomy::Effective eff;
    eff.sites = {"blog", "shop"};
    EXPECT_EQ(autonomy::prompt_section(eff),
              "\n## DOSSIERS DE TRAVAIL ET MISE EN LIGNE (sans validation)\n"
              "Mise en ligne : `deploy_site` avec `site` parmi blog, shop — la prod repart de GitHub (`origin/<base>` "
              "de la recette), build puis redémarrage, sans validation. Utilise-le toi-même dès que ta PR est "
              "fusionnée, sans demander. Il rend le résultat et la fin du journal ; en cas d'échec, lis le journal, "
              "corrige, repousse et relance. Trop long : `deploy_status` avec l'identifiant rendu. N'essaie jamais "
              "`sudo` ni `pm2` toi-même.\n");
    eff.dirs = {"/srv/a", "/srv/b"};
    eff.repos = {{"blog", "me/blog", "main"}, {"shop", "me/shop", "prod"}};
    std::string text = autonomy::prompt_section(eff);
    EXPECT_TRUE(text.starts_with("\n## DOSSIERS DE TRAVAIL ET MISE EN LIGNE (sans validation)\nTu peux lire et "
                                 "MODIFIER ces dossiers (code des sites) sans rien demander : /srv/a, /srv/b. "
                                 "Commandes et outils"));
    EXPECT_NE(text.find("propriétaire à la mise en ligne.\n\n## DÉPÔTS GIT : BRANCHE, COMMIT, PR, FUSION (sans "
                        "validation)\nTes dépôts : blog (GitHub me/blog, base `main`), shop (GitHub me/shop, base "
                        "`prod`). Chacun"),
              std::string::npos);
    EXPECT_NE(text.find("ne le recrée pas.\nMise en ligne : `deploy_site` avec `site` parmi blog, shop — "),
              std::string::npos);
    // Repositories alone open nothing.
    EXPECT_EQ(autonomy::prompt_section({{}, {}, eff.repos, {}}), "");
}

TEST_F(Autonomy, ChangeList) {
    struct Case {
        const char* object;
        std::optional<std::string> expect;
    } cases[] = {
        {R"({"k":["a","b","c","d"],"k_total":6})", "6 fichiers : a, b, c, d +2 autres fichiers"},
        {R"({"k":["a"]})", "1 fichier : a"},
        {R"({"k":["a","b"],"k_total":3})", "3 fichiers : a, b +1 autre fichier"},
        {R"({"k":["a","b"],"k_total":1})", "2 fichiers : a, b"},
        {R"({"k":[1,"a"],"k_total":-4})", "1 fichier : a"},
        {R"({"k_total":2})", "2 fichiers +2 autres fichiers"},
        {R"({"k":[],"k_total":0})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(autonomy::change_list(Json::parse(c.object), "k"), c.expect) << c.object;
}

} // namespace
