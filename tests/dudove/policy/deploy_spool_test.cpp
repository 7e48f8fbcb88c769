#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "policy/autonomy.hpp"
#include "policy_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using autonomy::DeployError;
using autonomy::Json;

class Spool : public ::testing::Test {
protected:
    policy_test::TempHome tmp;
    policy_test::LogCapture log;
    fs::path spool = tmp.root() / "spool";
    fs::path recipes = tmp.root() / "recipes";
    const std::vector<std::string> granted{"blog", "shop"};

    void SetUp() override {
        fs::create_directories(spool / "requests");
        fs::create_directories(spool / "status");
        fs::create_directories(recipes);
        write(recipes / "blog.conf", "x");
        write(recipes / "docs.conf", "x");
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    DeployError refusal(std::string_view site, const std::vector<std::string>& sites) {
        auto r = autonomy::submit(spool, recipes, "a1", site, sites);
        return r ? DeployError{"accepté", 0} : r.error();
    }
    std::string submit_ok() {
        auto id = autonomy::submit(spool, recipes, "a1", "blog", granted);
        EXPECT_TRUE(id);
        return id.value_or("");
    }
};

TEST_F(Spool, SubmitWritesOneRequest) {
    const mode_t old = ::umask(022);
    std::string id = submit_ok();
    ::umask(old);
    EXPECT_TRUE(autonomy::valid_request(id)) << id;
    fs::path file = spool / "requests" / (id + ".conf");
    EXPECT_EQ(read(file), "site=blog\nagent=a1\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The deployment service may run as another user: the usual bits of a new file.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(spool / "requests"), fs::directory_iterator()), 1);
    EXPECT_NE(log.text().find("warning mise en ligne : demande déposée agent=\"a1\" site=\"blog\" request=\"" + id + "\""),
              std::string::npos);
    EXPECT_NE(submit_ok(), id);
}

TEST_F(Spool, RequestModeFollowsTheUmask) {
    for (auto [mask, expect] : {std::pair<mode_t, unsigned>{0, 0666}, {027, 0640}, {077, 0600}}) {
        const mode_t old = ::umask(mask);
        std::string id = submit_ok();
        ::umask(old);
        struct stat st{};
        ASSERT_EQ(::stat((spool / "requests" / (id + ".conf")).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, expect) << std::oct << mask;
    }
}

TEST_F(Spool, SubmitRefusals) {
    struct Case {
        std::string site;
        DeployError expect;
    } cases[] = {
        {"Mon-Site", {"site invalide (minuscules, chiffres, tirets)", 422}},
        {"-site", {"site invalide (minuscules, chiffres, tirets)", 422}},
        {std::string(65, 'a'), {"site invalide (minuscules, chiffres, tirets)", 422}},
        {"docs", {"site docs non accordé : le propriétaire règle la liste dans Machines et comptes", 403}},
        {"shop", {"aucune recette pour shop sur ce serveur (" + recipes.string() + "/shop.conf)", 409}},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.site, granted), c.expect) << c.site;

    fs::remove(spool / "requests");
    EXPECT_EQ(refusal("blog", granted),
              (DeployError{"mise en ligne pas installée sur ce serveur (dudove/deploy/install-vps.sh)", 503}));
    EXPECT_FALSE(fs::exists(spool / "requests"));

    // A recipe that is a folder is no recipe.
    fs::create_directories(recipes / "shop.conf");
    EXPECT_EQ(refusal("shop", granted).status, 409);
}

TEST_F(Spool, SpoolFolders) {
    setenv("KESTRUNE_DEPLOY_SPOOL", "", 1);
    EXPECT_EQ(autonomy::spool_dir(), "/var/lib/kestrune-deploy");
    setenv("KESTRUNE_DEPLOY_SPOOL", "/x/spool", 1);
    EXPECT_EQ(autonomy::spool_dir(), "/x/spool");
    unsetenv("KESTRUNE_DEPLOY_SPOOL");
    EXPECT_EQ(autonomy::spool_dir(), "/var/lib/kestrune-deploy");
    unsetenv("KESTRUNE_DEPLOY_RECIPES");
    EXPECT_EQ(autonomy::recipes_dir(), "/etc/kestrune-deploy");
    setenv("KESTRUNE_DEPLOY_RECIPES", "/x/recipes", 1);
    EXPECT_EQ(autonomy::recipes_dir(), "/x/recipes");
}

TEST_F(Spool, RequestIds) {
    for (const char* ok : {"1700000000000-0a1b2c3d", "1234567890-abcdef01", "1234567890123456-00000000"})
        EXPECT_TRUE(autonomy::valid_request(ok)) << ok;
    for (const char* bad : {"123456789-0a1b2c3d", "12345678901234567-0a1b2c3d", "1700000000000-0A1B2C3D",
                            "1700000000000-0a1b2c3", "1700000000000-0a1b2c3d0", "1700000000000_0a1b2c3d",
                            "17000000000x0-0a1b2c3d", "-0a1b2c3d", "../../etc-0a1b2c3d"})
        EXPECT_FALSE(autonomy::valid_request(bad)) << bad;
}

TEST_F(Spool, StatusWithoutStateFile) {
    EXPECT_EQ(autonomy::status(spool, "a1", "123456789-0a1b2c3d").error(),
              (DeployError{"identifiant de demande invalide", 422}));
    EXPECT_EQ(autonomy::status(spool, "a1", "1700000000000-0a1b2c3d")->dump(),
              R"({"request":"1700000000000-0a1b2c3d","status":"unknown"})");
    std::string id = submit_ok();
    EXPECT_EQ((*autonomy::status(spool, "a1", id))["status"], "queued");
}

TEST_F(Spool, StatusReadsTheStateAndLog) {
    const std::string id = "1700000000000-0a1b2c3d";
    Json state = {{"agent", "a1"}, {"site", "blog"}, {"state", "failed"}, {"code", 2}, {"started_ms", 1000},
                  {"ms", 126000}, {"extra", true}};
    Json changed = Json::array();
    for (int i = 0; i < 30; ++i) changed.push_back("src/f" + std::to_string(i) + ".ts");
    state["build_changed"] = changed;
    state["build_changed_during"] = {"/etc/passwd", "a/../b", "with space", "ok@1.0/x+y_z-w", 7};
    state["build_changed_during_total"] = 2;
    write(spool / "status" / (id + ".json"), state.dump());
    std::string log_text;
    for (int i = 1; i <= 100; ++i) log_text += "ligne " + std::to_string(i) + "\r\n";
    log_text += "token ghp_abcdefghijklmnopqrstuvwxyz0123456789\n";
    write(spool / "status" / (id + ".log"), log_text);

    auto out = autonomy::status(spool, "a1", id);
    ASSERT_TRUE(out);
    std::string tail;
    for (int i = 62; i <= 100; ++i) tail += "ligne " + std::to_string(i) + "\n";
    tail += "token «…masqué…»";
    Json expect = {{"build_changed", Json(std::vector<Json>(changed.begin(), changed.begin() + 20))},
                   {"build_changed_total", 30},
                   {"build_changed_during", {"ok@1.0/x+y_z-w"}},
                   {"build_changed_during_total", 2},
                   {"code", 2},
                   {"log_tail", tail},
                   {"message", nullptr},
                   {"ms", 126000},
                   {"request", id},
                   {"site", "blog"},
                   {"started_ms", 1000},
                   {"state", "failed"}};
    EXPECT_EQ(out->dump(), expect.dump());
}

TEST_F(Spool, StatusRefusals) {
    const std::string id = "1700000000000-0a1b2c3d";
    write(spool / "status" / (id + ".json"), R"({"agent":"a2","state":"ok"})");
    EXPECT_EQ(autonomy::status(spool, "a1", id).error(), (DeployError{"demande d'un autre agent", 403}));
    EXPECT_NE(log.text().find("mise en ligne : état d'une demande d'un autre agent refusé"), std::string::npos);
    write(spool / "status" / (id + ".json"), "{\"agent\":");
    auto bad = autonomy::status(spool, "a1", id);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 500);
    EXPECT_TRUE(bad.error().message.starts_with("état illisible : ")) << bad.error().message;
}

TEST_F(Spool, Recipes) {
    for (const char* name : {"Shop.conf", "notes.txt", "-x.conf", "a.conf.bak"}) write(recipes / name, "x");
    EXPECT_EQ(autonomy::recipes(recipes), (std::vector<std::string>{"blog", "docs"}));
    EXPECT_TRUE(autonomy::recipes(tmp.root() / "none").empty());
}

TEST_F(Spool, Notices) {
    struct Case {
        Json state;
        std::string expect;
    } cases[] = {
        {{{"site", "blog"}, {"state", "failed"}, {"message", "tests rouges"}, {"started_ms", 1000}, {"ms", 126000}},
         "🚀 Nova a mis en ligne blog (échec : tests rouges, 2 min 05 s)"},
        {{{"site", "blog"}, {"state", "ok"}, {"started_ms", 0}, {"ms", 59999}}, "🚀 Nova a mis en ligne blog (ok, 59 s)"},
        {{{"state", "ok"}, {"started_ms", 5}, {"ms", 4}}, "🚀 Nova a mis en ligne ? (ok)"},
        {{{"state", "refused"}, {"started_ms", 1.5}, {"ms", 4}}, "🚀 Nova a mis en ligne ? (échec : ?)"},
        {{{"site", "blog"}, {"state", "ok"}, {"build_changed", {"package.json"}}, {"build_changed_during", {"a", "b"}},
          {"build_changed_during_total", 3}},
         "🚀 Nova a mis en ligne blog (ok) — ⚠️ définition de build modifiée (1 fichier : package.json) — ⚠️ modifié "
         "pendant le build (3 fichiers : a, b +1 autre fichier)"},
    };
    for (const Case& c : cases) EXPECT_EQ(autonomy::deploy_notice("Nova", c.state), c.expect) << c.state.dump();
    EXPECT_EQ(autonomy::build_warning(Json::object()), std::nullopt);
}

} // namespace
