// task_create, task_list and task_delete, and owner_update, through the tool-call frame against a
// loopback stand-in of the daemon's API; the list reads the agent's real task file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/civil_time.hpp"
#include "log_capture.hpp"
#include "mcp/task_tools.hpp"
#include "mcp_tool_fixture.hpp"
#include "tasks/store.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using mcp_test::failed;
using mcp_test::ok;
using mcp_test::Outcome;

class McpTaskTools : public mcp_test::ToolFixture {};

struct Utc final : clock::Tz {
    std::int64_t offset_s(std::int64_t) const override { return 0; }
};

TEST_F(McpTaskTools, CreationIsAlwaysInTheCallersName) {
    stub_.answer(201, R"({"id":"t-0123456789ab","next_run_ms":1772874300000})");
    const Json cadence{{"every_seconds", 3600}, {"kind", "interval"}};
    struct Case {
        Json args;
        std::string body;
    } cases[] = {
        {Json{{"author", "beta"}, {"cadence", cadence}, {"prompt", "p"}, {"title", "T"}},
         R"({"author":"ana","cadence":{"every_seconds":3600,"kind":"interval"},"prompt":"p","title":"T"})"},
        {Json{{"author", nullptr}, {"title", "T"}}, R"({"author":"ana","title":"T"})"},
        // Missing and unknown fields are the daemon's to refuse.
        {Json{{"x", 1}}, R"({"author":"ana","x":1})"},
        {Json::object(), R"({"author":"ana"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run("task_create", c.args), ok("tâche créée : t-0123456789ab (prochain passage : 1772874300000)"));
        EXPECT_EQ(last_request(), (std::vector<std::string>{"POST", "/agents/ana/tasks", c.body})) << c.args.dump();
    }
}

TEST_F(McpTaskTools, CreationRepliesAndRefusals) {
    struct Case {
        int status;
        std::string reply;
        Outcome outcome;
    } cases[] = {
        {201, R"({"id":"t-1","next_run_ms":null})", ok("tâche créée : t-1 (prochain passage : null)")},
        {201, R"({"id":"t-1"})", ok("tâche créée : t-1 (prochain passage : null)")},
        {201, R"({"next_run_ms":5})", ok("tâche créée : ? (prochain passage : 5)")},
        {201, R"({"id":7,"next_run_ms":-5})", ok("tâche créée : ? (prochain passage : -5)")},
        {403, R"({"error":"aucune validation humaine pour cette tâche — refusée"})",
         failed("refusé (403) : aucune validation humaine pour cette tâche — refusée")},
        {422, R"({"error":"tâche invalide : missing field `cadence`"})",
         failed("refusé (422) : tâche invalide : missing field `cadence`")},
    };
    for (const auto& c : cases) {
        stub_.answer(c.status, c.reply);
        EXPECT_EQ(run("task_create", Json{{"prompt", "p"}, {"title", "T"}}), c.outcome) << c.reply;
    }
    const int before = stub_.connections();
    for (const Json& args : {Json(), Json::array(), Json("T")}) {
        test_support::LogCapture logs;
        EXPECT_EQ(run("task_create", args), failed("task_create : les arguments doivent être un objet"));
        EXPECT_EQ(logs.count("task_create : arguments qui ne sont pas un objet — refusé agent=\"ana\""), 1u);
    }
    EXPECT_EQ(stub_.connections(), before);
}

TEST_F(McpTaskTools, DeletionChecksTheIdBeforeAnyRequest) {
    stub_.answer(200, R"({"deleted":"t-0123456789ab"})");
    struct Case {
        Json args;
        Outcome outcome;
        std::string target; // empty: no request
    } cases[] = {
        {Json{{"id", "t-0123456789ab"}}, ok("tâche t-0123456789ab supprimée"), "/agents/ana/tasks/t-0123456789ab"},
        {Json{{"id", "T-ABC"}}, ok("tâche T-ABC supprimée"), "/agents/ana/tasks/T-ABC"},
        {Json{{"id", ""}}, ok("tâche  supprimée"), "/agents/ana/tasks/"},
        {Json{{"id", "t_1"}}, failed("id de tâche invalide"), ""},
        {Json{{"id", "t 1"}}, failed("id de tâche invalide"), ""},
        {Json{{"id", "tâche"}}, failed("id de tâche invalide"), ""},
        {Json{{"id", "../../approvals"}}, failed("id de tâche invalide"), ""},
        {Json{{"id", "t-1?x=1"}}, failed("id de tâche invalide"), ""},
        {Json{{"id", "t-1%2F"}}, failed("id de tâche invalide"), ""},
        {Json{{"id", 7}}, failed("argument manquant: id"), ""},
        {Json(), failed("argument manquant: id"), ""},
    };
    for (const auto& c : cases) {
        const int before = stub_.connections();
        EXPECT_EQ(run("task_delete", c.args), c.outcome) << c.args.dump();
        if (c.target.empty()) {
            EXPECT_EQ(stub_.connections(), before) << c.args.dump();
        } else {
            EXPECT_EQ(last_request(), (std::vector<std::string>{"DELETE", c.target, "null"}));
        }
    }
    stub_.answer(404, R"({"error":"tâche t-9 introuvable"})");
    EXPECT_EQ(run("task_delete", Json{{"id", "t-9"}}), failed("refusé (404) : tâche t-9 introuvable"));
}

TEST_F(McpTaskTools, TheListReadsTheTaskFileInItsOrder) {
    const Utc utc;
    EXPECT_EQ(mcp::task_tool(home_, id_, "task_list", Json(), utc), "aucune tâche planifiée");
    std::vector<tasks::Task> all(2);
    all[0].id = "t-aaaaaaaaaaaa";
    all[0].title = "Veille";
    all[0].cadence = *cadence::Cadence::from_json(Json{{"hour", 10}, {"kind", "daily_at"}, {"minute", 30}});
    all[0].paused = true;
    all[1] = all[0];
    all[1].id = "t-bbbbbbbbbbbb";
    all[1].title = "Bilan";
    all[1].paused = false;
    all[1].cadence = *cadence::Cadence::from_json(Json{{"every_seconds", 5400}, {"kind", "interval"}});
    ASSERT_TRUE(tasks::write(home_, id_, all));
    EXPECT_EQ(mcp::task_tool(home_, id_, "task_list", Json(), utc),
              "t-aaaaaaaaaaaa · Veille · chaque jour à 10:30 · en pause\nt-bbbbbbbbbbbb · Bilan · toutes les 90 min");
    EXPECT_EQ(run("task_list", Json{{"id", "x"}}).second, false);
    EXPECT_EQ(stub_.connections(), 0);

    std::ofstream(tasks::path(home_, id_)) << "{";
    auto [text, error] = run("task_list", Json());
    EXPECT_TRUE(error);
    EXPECT_TRUE(text.starts_with("tasks.json de ana illisible : ")) << text;
    EXPECT_EQ(mcp::task_tool(home_, id_, "task_edit", Json(), utc),
              std::unexpected(std::string("outil de tâche inconnu : task_edit")));
}

TEST_F(McpTaskTools, OwnerUpdateSendsThePointAndSaysWhereItWent) {
    struct Case {
        int status;
        std::string reply;
        Outcome outcome;
    } cases[] = {
        {200, R"({"sent":true})", ok("point envoyé au propriétaire")},
        {200, R"({"note":"n","sent":true,"to_lead":"Léa"})", ok("point envoyé au propriétaire")},
        {200, R"({"to_lead":"Léa"})", ok("point déposé chez ton sous-chef « Léa » : il le lira à son prochain tour")},
        {200, R"({"deferred":"quiet","note":"heures calmes (22 h – 8 h, heure du propriétaire) : il partira à 8 h, regroupé"})",
         ok("point gardé : heures calmes (22 h – 8 h, heure du propriétaire) : il partira à 8 h, regroupé")},
        {200, R"({"sent":false})", failed("réponse d'dudove inattendue")},
        {200, R"({"sent":"true","to_lead":1,"note":null})", failed("réponse d'dudove inattendue")},
        {200, R"([])", failed("réponse d'dudove inattendue")},
        {422, R"({"error":"mode proactif non activé pour cet agent"})",
         failed("refusé (422) : mode proactif non activé pour cet agent")},
    };
    for (const auto& c : cases) {
        stub_.answer(c.status, c.reply);
        EXPECT_EQ(run("owner_update", Json{{"texte", "fini"}}), c.outcome) << c.reply;
    }
    EXPECT_EQ(last_request(),
              (std::vector<std::string>{"POST", "/agents/ana/owner-update", R"({"priority":null,"text":"fini"})"}));

    stub_.answer(200, R"({"deferred":"cap","note":"6 points aujourd'hui"})");
    test_support::LogCapture logs;
    run("owner_update", Json{{"priorite", "haute"}, {"texte", ""}});
    EXPECT_EQ(last_request().at(2), R"({"priority":"haute","text":""})");
    EXPECT_EQ(logs.count("[team] owner_update agent=\"ana\" sent=false deferred=\"cap\" to_lead=false"), 1u);
    run("owner_update", Json{{"priorite", nullptr}, {"texte", "x"}});
    EXPECT_EQ(last_request().at(2), R"({"priority":null,"text":"x"})");

    const int before = stub_.connections();
    EXPECT_EQ(run("owner_update", Json{{"priorite", true}, {"texte", "x"}}), failed("priorite : normale ou urgente"));
    EXPECT_EQ(run("owner_update", Json{{"texte", 42}}), failed("argument manquant: texte"));
    EXPECT_EQ(run("owner_update", Json()), failed("argument manquant: texte"));
    EXPECT_EQ(stub_.connections(), before);
}

} // namespace
