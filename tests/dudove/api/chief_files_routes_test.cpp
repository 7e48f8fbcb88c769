// A request's files and the Chief's result moved by chunks through the route table, as the app's
// watcher does, and the refresh after a file changed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/routes.hpp"
#include "base/home.hpp"
#include "chief/files.hpp"
#include "chief/queue.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr std::string_view TASK = "0123456789abcdef";

class ChiefFilesRoutes : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        bob = store::create(home_, {"Bob", "", std::nullopt, std::nullopt})->id;
        ws = store::workspace(home_, bob);
        spit(ws / "a.txt", "contenu de a");
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
        put_task(chief::State::EnCours, 1);
    }
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }

    void put_task(chief::State state, std::uint32_t prises) {
        chief::queue::Task t;
        t.id = TASK;
        t.type = chief::Kind::calcul;
        t.demandeur = bob;
        t.demandeur_nom = "Bob";
        t.besoin = "somme";
        t.raison = "trop lourd";
        t.fichiers = {*chief::queue::check_file(ws, "a.txt")};
        t.etat = state;
        t.prises = prises;
        const std::int64_t now = home::now_ms();
        if (state == chief::State::EnCours) t.claimed_ms = now;
        t.created_ms = t.updated_ms = now;
        ASSERT_TRUE(chief::queue::save(home_, {t}));
    }

    api::Reply call(std::string method, std::string target, std::string body = "") {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(target), std::move(body)});
    }
    api::Reply result(const Json& body) { return call("POST", "/chief/tasks/" + std::string(TASK) + "/result", body.dump()); }

    std::string bob;
    fs::path ws;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ChiefFilesRoutes, FileChunkThenResultIntoTheInbox) {
    auto read = call("GET", "/chief/tasks/" + std::string(TASK) + "/files/0");
    ASSERT_EQ(read.status, 200) << read.body.dump();
    EXPECT_EQ(read.body.dump(), R"({"data":")" + common::crypto::base64("contenu de a") + R"(","eof":true,"total":12})");
    auto later = call("GET", "/chief/tasks/" + std::string(TASK) + "/files/0?offset=8");
    ASSERT_EQ(later.status, 200);
    EXPECT_EQ(common::crypto::base64_decode(later.body["data"].get<std::string>()), "de a");

    auto first = result({{"name", "r.txt"}, {"offset", 0}, {"total", 6}, {"data", common::crypto::base64("abc")}});
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(first.body.dump(), R"({"saved":null})");
    auto last = result({{"name", "r.txt"}, {"offset", 3}, {"total", 6}, {"data", common::crypto::base64("def")}});
    ASSERT_EQ(last.status, 200) << last.body.dump();
    const std::string saved = last.body["saved"].get<std::string>();
    EXPECT_TRUE(saved.starts_with("inbox/") && saved.ends_with("-r.txt")) << saved;
    EXPECT_EQ(slurp(ws / saved), "abcdef");

    spit(ws / "a.txt", "contenu de a.");
    auto changed = call("GET", "/chief/tasks/" + std::string(TASK) + "/files/0");
    EXPECT_EQ(changed.status, 409);
    EXPECT_EQ(changed.body.dump(), R"({"error":"fichier changé depuis la demande"})");
}

TEST_F(ChiefFilesRoutes, RouteRefusals) {
    const std::string base = "/chief/tasks/" + std::string(TASK);
    struct Case {
        std::string method, target;
        Json body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"GET", base + "/files/x", nullptr, 422, "numéro de fichier attendu"},
        {"GET", base + "/files/-1", nullptr, 422, "numéro de fichier attendu"},
        {"GET", base + "/files/0?offset=abc", nullptr, 422, "offset : entier attendu"},
        {"GET", base + "/files/0?offset=", nullptr, 422, "offset : entier attendu"},
        {"GET", base + "/files/0?offset=99", nullptr, 422, "offset hors du fichier"},
        {"GET", base + "/files/1", nullptr, 404, "fichier inconnu"},
        {"GET", "/chief/tasks/fedcba9876543210/files/0", nullptr, 404, "tâche inconnue"},
        // Base64 is checked before anything else.
        {"POST", base + "/result", Json{{"data", "@@"}}, 422, "data : base64 attendu"},
        {"POST", base + "/result", Json{{"offset", 0}, {"total", 0}}, 422, "name requis"},
        {"POST", base + "/result", Json{{"name", "r"}, {"offset", -1}, {"total", 0}}, 422, "offset requis"},
        {"POST", base + "/result", Json{{"name", "r"}, {"offset", 0.0}, {"total", 0}}, 422, "offset requis"},
        {"POST", base + "/result", Json{{"name", "r"}, {"offset", 0}, {"total", "1"}}, 422, "total requis"},
        {"POST", base + "/result", Json{{"name", "r"}, {"offset", 0}, {"total", 268435457}}, 413, "résultat hors bornes"},
        {"POST", base + "/result", Json{{"name", "r"}, {"offset", 2}, {"total", 5}, {"data", common::crypto::base64("ab")}},
         409, "décalage attendu : 0"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.dump();
        EXPECT_EQ(r.body.value("error", std::string()), c.error) << c.target << " " << c.body.dump();
    }
}

TEST_F(ChiefFilesRoutes, RefreshAfterAChangeGivesTheRequestBackWithWhy) {
    const std::string target = "/chief/tasks/" + std::string(TASK) + "/refresh";
    auto unchanged = call("POST", target);
    EXPECT_EQ(unchanged.status, 409);
    EXPECT_EQ(unchanged.body.dump(), R"({"error":"aucun fichier changé"})");

    auto events = daemon->ctx()->bus->subscribe();
    spit(ws / "a.txt", "contenu de a.");
    auto r = call("POST", target);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string why = r.body["raison"].get<std::string>();
    EXPECT_TRUE(why.starts_with("fichier 0 : empreinte ") && why.ends_with(" (12 → 13 octets) ; relancée avec la version actuelle"))
        << why;
    // The record's own keys in their order, the reason's place holding why.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "demandeur", "demandeur_nom", "besoin", "raison", "fichiers",
                                              "etat", "accord", "prises", "claimed_ms", "created_ms", "updated_ms",
                                              "note", "relances"}));
    EXPECT_EQ(r.body["etat"], "attente");
    EXPECT_EQ(r.body["fichiers"][0]["octets"], 13);
    auto event = events.try_recv();
    ASSERT_EQ(event.status, events::Subscription::Status::text);
    EXPECT_EQ(event.text, R"({"kind":"chief_task","id":"0123456789abcdef","agent":")" + bob + R"("})");
    EXPECT_EQ(chief::queue::load(home_)->front().raison, "trop lourd");
}

TEST_F(ChiefFilesRoutes, ResultWithoutDataIsAnEmptyChunk) {
    auto r = result({{"name", "vide.txt"}, {"offset", 0}, {"total", 0}, {"data", 12}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(fs::file_size(ws / r.body["saved"].get<std::string>()), 0u);
}

} // namespace
