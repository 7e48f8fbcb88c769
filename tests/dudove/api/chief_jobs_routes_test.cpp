// The Chief's passes through the route table of a real daemon, run by the scripted claude: the
// watcher's whole round (prepare, upload, run, view, download, close) and the routes' refusals.
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/routes.hpp"
#include "botapi.hpp"
#include "chief/link.hpp"
#include "chief/registry.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "gateway/gateway.hpp"
#include "log_capture.hpp"
#include "postforme.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram_daemon.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
namespace fs = std::filesystem;

constexpr std::int64_t JOBS_OWNER = 111;
constexpr std::int64_t JOBS_T0 = 1'700'000'000'000;
constexpr std::string_view JOBS_SOURCE = "deux lignes\nde texte\n";

std::string jobs_sha(std::string_view bytes) { return common::crypto::hex(common::crypto::sha256(bytes)); }

class ChiefJobsRoutes : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        botapi = test_support::start_botapi();
        ASSERT_TRUE(botapi);
        test_support::scripted_claude(dir_ / "claude-config");
        ids = test_support::agents_with_bots(home_, *botapi, {"Chef"}, [](std::size_t, store::AgentConfig& c) {
            c.chief = true;
        });
        ASSERT_TRUE(store::create(home_, {"Bob", "", std::nullopt, std::nullopt}));
        test_support::write_telegram(home_.root / "settings.json",
                                     {{"allowed_users", Json::array({{{"id", JOBS_OWNER}, {"username", "u1"}}})},
                                      {"owner_user_id", JOBS_OWNER}});
        auto ctx = runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/true");
        ctx->clock = &clock;
        api::Timing timing;
        for (auto* t : {&timing.quota_first, &timing.quota_period, &timing.first_deadline, &timing.sweep_every,
                        &timing.team_every, &timing.scheduler_every, &timing.quota_wait, &timing.flush_every})
            *t = 3'600'000ms;
        daemon = api::Daemon::with_telegram(std::move(ctx), telegram::TgEnv::with_base(botapi->base_url()), timing);
        daemon->set_host_check([](std::string_view host) { return host.starts_with("public."); });
    }
    void TearDown() override {
        daemon.reset();
        botapi.reset();
        test_support::end_scripted_claude();
        HomeFixture::TearDown();
    }

    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)});
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }
    static std::string compact(const api::Reply& r) { return common::json::compact(r.body); }

    Json pass(std::string_view id, std::string_view type, std::string_view need, bool with_file = true) const {
        Json files = Json::array();
        if (with_file) files.push_back({{"chemin", "a.txt"}, {"octets", JOBS_SOURCE.size()}, {"sha256", jobs_sha(JOBS_SOURCE)}});
        return {{"id", id},           {"type", type},       {"besoin", need},
                {"machine", "m2"},    {"fichiers", files},  {"demandeur_nom", " Bob "}};
    }
    fs::path pass_folder(std::string_view id) const { return store::workspace(home_, "chef") / "jobs" / std::string(id); }

    common::ManualClock clock{JOBS_T0};
    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<api::Daemon> daemon;
    std::vector<std::string> ids;
};

TEST_F(ChiefJobsRoutes, AWatchersRoundDeliversTheOutputsAndClosesThePass) {
    test_support::scripted_steps(
        dir_ / "scenario.txt",
        {"read", "write out/film.mp4 IMAGES", "write out/BLOCAGE.md Raison : plus de place\\nIl faut : un disque\\n",
         "link out/l film.mp4", "write out/.cache x",
         R"(out {"type":"result","subtype":"success","is_error":false,"result":"rendu fait"})"});
    Json body = pass("0a1b", "rendu", "monte le film");
    body["hotes"] = Json::array({"public.cdn.example", 7, "interne.example"});
    auto made = call("POST", "/chief/jobs", body);
    ASSERT_EQ(made.status, 200) << compact(made);
    EXPECT_EQ(compact(made), R"({"ok":true})");
    EXPECT_EQ(store::get(home_, "chef").value().pass_hosts, std::vector<std::string>{"public.cdn.example"});

    for (const auto& [url, chunk, status, error] : std::vector<std::tuple<std::string, Json, int, std::string>>{
             {"/chief/jobs/0a1b/in/x", {{"data", ""}, {"offset", 0}}, 422, "numéro de fichier attendu"},
             {"/chief/jobs/0a1b/in/0", {{"data", "@@"}, {"offset", 0}}, 422, "data : base64 attendu"},
             {"/chief/jobs/0a1b/in/0", {{"data", ""}}, 422, "offset requis"},
             {"/chief/jobs/0a1b/in/0", {{"data", ""}, {"offset", -1}}, 422, "offset requis"},
             {"/chief/jobs/0a1b/in/0", {{"data", ""}, {"offset", 3}}, 409, "décalage attendu : 0"},
             {"/chief/jobs/0a1b/in/1", {{"data", ""}, {"offset", 0}}, 404, "fichier inconnu"},
             {"/chief/jobs/ffff/in/0", {{"data", ""}, {"offset", 0}}, 404, "passe inconnue"}}) {
        auto r = call("PUT", url, chunk);
        EXPECT_EQ(r.status, status) << url << " " << chunk.dump();
        EXPECT_EQ(error_of(r), error);
    }
    const std::string half(JOBS_SOURCE.substr(0, 5));
    const std::string rest(JOBS_SOURCE.substr(5));
    EXPECT_EQ(compact(call("PUT", "/chief/jobs/0a1b/in/0", {{"data", common::crypto::base64(half)}, {"offset", 0}})),
              R"({"ok":true})");
    // A missing "data" is an empty chunk.
    EXPECT_EQ(call("PUT", "/chief/jobs/0a1b/in/0", {{"offset", 5}}).status, 200);
    EXPECT_EQ(call("PUT", "/chief/jobs/0a1b/in/0", {{"data", common::crypto::base64(rest)}, {"offset", 5}}).status, 200);

    auto run = call("POST", "/chief/jobs/0a1b/run");
    ASSERT_EQ(run.status, 202) << compact(run);
    EXPECT_EQ(compact(run), R"({"started":true})");
    Json view;
    ASSERT_TRUE(test_support::eventually([&] {
        view = call("GET", "/chief/jobs/0a1b").body;
        return view.value("etat", "") == "faite" || view.value("etat", "") == "echouee";
    })) << view.dump();
    EXPECT_EQ(view["etat"], "faite") << view.dump();
    EXPECT_EQ(view["note"], "rendu fait");
    EXPECT_EQ(view["livrables"], Json::array({"film.mp4"}));
    EXPECT_EQ(view["blocage"], Json({{"il_faut", "un disque"}, {"raison", "plus de place"}}));
    std::set<std::string> names;
    for (const auto& o : view["sorties"]) {
        names.insert(o["nom"].get<std::string>());
        EXPECT_EQ(o["sha256"], jobs_sha(test_support::slurp(pass_folder("0a1b") / "out" / o["nom"].get<std::string>())));
    }
    EXPECT_EQ(names, (std::set<std::string>{"BLOCAGE.md", "film.mp4"}));
    EXPECT_EQ(test_support::slurp(pass_folder("0a1b") / "in" / "0-a.txt"), JOBS_SOURCE);

    std::size_t film = view["sorties"][0]["nom"] == "film.mp4" ? 0 : 1;
    auto out = call("GET", "/chief/jobs/0a1b/out/" + std::to_string(film) + "?offset=abc");
    ASSERT_EQ(out.status, 200) << compact(out);
    EXPECT_EQ(common::crypto::base64_decode(out.body["data"].get<std::string>()), "IMAGES");
    EXPECT_EQ(out.body["eof"], true);
    EXPECT_EQ(out.body["total"], 6);
    auto tail = call("GET", "/chief/jobs/0a1b/out/" + std::to_string(film) + "?offset=6");
    EXPECT_EQ(compact(tail), R"({"data":"","eof":true,"total":6})");
    EXPECT_EQ(error_of(call("GET", "/chief/jobs/0a1b/out/x")), "numéro attendu");
    EXPECT_EQ(call("GET", "/chief/jobs/0a1b/out/2").status, 404);

    // Ten older "chief-" entries and one of another kind wait in the trash.
    const fs::path trash = home_.trash_dir();
    for (int i = 0; i < 10; ++i) {
        const fs::path old = trash / ("chief-old-" + std::to_string(i));
        fs::create_directories(old);
        const timeval times[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 0}};
        ASSERT_EQ(::utimes(old.c_str(), times), 0);
    }
    fs::create_directories(trash / "other");
    clock.set_ms(JOBS_T0 + 9);
    EXPECT_EQ(compact(call("DELETE", "/chief/jobs/0a1b")), R"({"ok":true})");
    EXPECT_TRUE(fs::is_directory(trash / "chief-job-0a1b-1700000000009" / "out"));
    EXPECT_TRUE(fs::is_directory(trash / "chief-stage-0a1b-1700000000009"));
    EXPECT_FALSE(fs::exists(trash / "chief-old-0"));
    EXPECT_FALSE(fs::exists(trash / "chief-old-1"));
    EXPECT_TRUE(fs::exists(trash / "chief-old-2"));
    EXPECT_TRUE(fs::exists(trash / "other"));
    EXPECT_EQ(error_of(call("GET", "/chief/jobs/0a1b")), "passe inconnue");
    EXPECT_EQ(call("DELETE", "/chief/jobs/0a1b").status, 200);
}

TEST_F(ChiefJobsRoutes, AnInputChangedAfterUploadIsRefusedAndThePassStaysPrepared) {
    ASSERT_EQ(call("POST", "/chief/jobs", pass("0c", "rendu", "monte")).status, 200);
    std::string changed(JOBS_SOURCE);
    changed[0] = 'D';
    ASSERT_EQ(call("PUT", "/chief/jobs/0c/in/0", {{"data", common::crypto::base64(changed)}, {"offset", 0}}).status, 200);
    auto run = call("POST", "/chief/jobs/0c/run");
    EXPECT_EQ(run.status, 409);
    EXPECT_EQ(error_of(run), "empreinte fausse");
    EXPECT_EQ(call("GET", "/chief/jobs/0c").body["etat"], "preparee");
    EXPECT_EQ(error_of(call("POST", "/chief/jobs/0d/run")), "passe inconnue");
}

TEST_F(ChiefJobsRoutes, ATypeOffTheListRunsOnceForEachAcceptedOwnerCard) {
    const Json request = pass("0e", "autre", "relis le texte", false);
    auto refused = call("POST", "/chief/jobs", request);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(refused), "aucun accord local du propriétaire");
    Json accept = request;
    accept["accept"] = true;
    accept["owner_key"] = std::string(64, 'k');
    ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", std::string(64, 'k')}}).status, 200);
    ASSERT_EQ(call("POST", "/chief/approve", accept).status, 200);
    EXPECT_EQ(call("POST", "/chief/jobs", request).status, 200);
    auto again = call("POST", "/chief/jobs", request);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_of(again), "aucun accord local du propriétaire");
    auto bad = call("POST", "/chief/jobs", {{"id", "0f"}, {"type", "calcul"}, {"besoin", ""}, {"fichiers", Json::array()}});
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(error_of(bad), "mission : texte vide");
    EXPECT_EQ(call("POST", "/chief/jobs", pass("0f", "calcul", "sudo ls", false)).status, 409);
}

TEST_F(ChiefJobsRoutes, AConnectionLinkGoesToTheOwnerAndItsKeyToNoLog) {
    constexpr std::string_view KEY = "pfm-key-7f3a9c";
    test_support::spit(dir_ / "pfm.env", "POSTFORME_API_KEY=" + std::string(KEY) + "\n");
    auto pfm = fakes::FakePostForMe::start(std::string(KEY));
    ASSERT_TRUE(pfm) << pfm.error();
    (*pfm)->add_account({"instagram", "@bob.k", ""});
    ::setenv("KESTRUNE_POSTFORME_API", (*pfm)->base().c_str(), 1);
    ::setenv("KESTRUNE_POSTFORME_ENV", (dir_ / "pfm.env").c_str(), 1);
    test_support::LogCapture logs;

    const Json body = {{"id", "0c0c"},
                       {"type", "lien_connexion"},
                       {"besoin", chief::link::besoin("instagram", "Bob.K")},
                       {"fichiers", Json::array()},
                       {"demandeur_nom", "Bob"}};
    ASSERT_EQ(call("POST", "/chief/jobs", body).status, 200);
    EXPECT_EQ(call("POST", "/chief/jobs/0c0c/run").status, 202);
    Json view;
    EXPECT_TRUE(test_support::eventually([&] {
        view = call("GET", "/chief/jobs/0c0c").body;
        return view.value("etat", "") == "faite";
    })) << view.dump();
    ::unsetenv("KESTRUNE_POSTFORME_API");
    ::unsetenv("KESTRUNE_POSTFORME_ENV");
    EXPECT_EQ(view["note"], "lien envoyé au propriétaire");
    EXPECT_EQ(view["livrables"], Json::array({"lien envoyé sur Telegram"}));
    EXPECT_EQ(view["blocage"], Json());
    EXPECT_EQ(view["sorties"], Json::array());
    std::vector<std::string> links;
    // The outbox sends on its own thread.
    EXPECT_TRUE(test_support::eventually([&] {
        links.clear();
        for (const auto& r : botapi->requests("sendMessage")) {
            const std::string text = r.json.value("text", "");
            if (text.starts_with("🔗")) links.push_back(text);
        }
        return !links.empty();
    }));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0].starts_with("🔗 Lien de reconnexion Instagram @Bob.K (demandé par Bob) : https://")) << links[0];
    EXPECT_EQ(logs.text().find(KEY), std::string::npos);
    EXPECT_EQ(logs.count("chief: lien_connexion fini"), 1u);
}

TEST_F(ChiefJobsRoutes, ALinkWithNobodyToReceiveItEndsDoneWithItsBlockage) {
    test_support::spit(dir_ / "pfm.env", "POSTFORME_API_KEY=k\n");
    auto pfm = fakes::FakePostForMe::start("k");
    ASSERT_TRUE(pfm) << pfm.error();
    daemon->jobs().set_link_conf(chief::link::Conf{.api = (*pfm)->base(), .env_files = {dir_ / "pfm.env"}});
    // No Chief any more: its Telegram line reaches nobody.
    ASSERT_TRUE(store::update(home_, "chef", [](store::AgentConfig& c) { c.chief = false; }));
    const Json body = {{"id", "0d0d"},
                       {"type", "lien_connexion"},
                       {"besoin", chief::link::besoin("youtube", "chaine")},
                       {"fichiers", Json::array()}};
    ASSERT_EQ(call("POST", "/chief/jobs", body).status, 200);
    EXPECT_EQ(call("POST", "/chief/jobs/0d0d/run").status, 202);
    Json view;
    ASSERT_TRUE(test_support::eventually([&] {
        view = call("GET", "/chief/jobs/0d0d").body;
        return view.value("etat", "") == "faite";
    })) << view.dump();
    const std::string raison = "lien généré mais personne pour le recevoir : le chef n'a pas de bot Telegram ou le "
                               "propriétaire n'est pas renseigné";
    EXPECT_EQ(view["blocage"],
              Json({{"raison", raison},
                    {"il_faut", "donne un bot Telegram au Chef et renseigne ton compte de propriétaire, puis redemande"}}));
    EXPECT_EQ(view["note"], "lien non envoyé : " + raison);
    EXPECT_EQ(view["livrables"], Json::array());
}

} // namespace
