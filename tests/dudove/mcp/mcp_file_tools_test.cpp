// telegram_send_file, set_avatar and skills_sync_request through the tool-call frame, against a
// loopback stand-in of the daemon's API.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "mcp/skill_tools.hpp"
#include "mcp_tool_fixture.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using mcp_test::failed;
using mcp_test::ok;
using mcp_test::Outcome;

class McpFileTools : public mcp_test::ToolFixture {};

// Two hours east of UTC, all year.
struct PlusTwo final : clock::Tz {
    std::int64_t offset_s(std::int64_t) const override { return 7'200; }
};

TEST_F(McpFileTools, SendFileMarksTheTaskFromTheProfileAndDropsAnOddCaption) {
    struct Case {
        mcp::Profile profile;
        Json args;
        std::string body;
    } cases[] = {
        {mcp::Profile::Full, Json{{"caption", 5}, {"path", "out/a.png"}}, R"({"path":"out/a.png","task":false})"},
        // The agent cannot claim to be a task, nor deny it.
        {mcp::Profile::Task, Json{{"caption", 5}, {"path", "out/a.png"}, {"task", false}},
         R"({"path":"out/a.png","task":true})"},
        {mcp::Profile::Full, Json{{"caption", "vue"}, {"path", " x "}, {"task", true}},
         R"({"caption":"vue","path":" x ","task":false})"},
        {mcp::Profile::Full, Json{{"caption", nullptr}, {"path", ""}}, R"({"path":"","task":false})"},
    };
    stub_.answer(202, R"({"kept_in_app":false,"queued":true})");
    for (const Case& c : cases) {
        run("telegram_send_file", c.args, c.profile);
        EXPECT_EQ(last_request(),
                  (std::vector<std::string>{"POST", "/agents/" + id_ + "/telegram/send-file", c.body}))
            << c.args.dump();
    }
}

TEST_F(McpFileTools, SendFileReadsWhereTheFileWent) {
    const std::string app = "fichier a.png montré à ton propriétaire dans l'app (ce tour ne passe pas par Telegram)";
    const std::string queued = "fichier a.png mis en file d'envoi sur Telegram";
    struct Case {
        int status;
        std::string reply;
        Outcome outcome;
    } cases[] = {
        {202, R"({"kept_in_app":true,"queued":false})", ok(app)},
        {202, R"({"kept_in_app":false,"queued":true})", ok(queued)},
        {202, R"({"kept_in_app":"true"})", ok(queued)},
        // Unlike every other tool, a success that does not read is still a success.
        {202, "", ok(queued)},
        {200, "pas du json", ok(queued)},
        {404, R"({"nope":1})", failed("envoi refusé (404) : ?")},
        {409, R"({"error":"aucune conversation Telegram"})", failed("envoi refusé (409) : aucune conversation Telegram")},
        {500, "", failed("envoi refusé (500) : ?")},
    };
    for (const Case& c : cases) {
        stub_.answer(c.status, c.reply);
        test_support::LogCapture logs;
        EXPECT_EQ(run("telegram_send_file", Json{{"path", "a.png"}}), c.outcome) << c.status << " " << c.reply;
        if (c.status >= 400) {
            EXPECT_EQ(logs.count("mcp: envoi de fichier refusé par dudove agent=\"" + id_ + "\" code=" +
                                 std::to_string(c.status)),
                      1u);
        }
    }
}

TEST_F(McpFileTools, SendFileWithoutADaemonOrAPath) {
    EXPECT_EQ(run("telegram_send_file", Json{{"caption", "x"}}), failed("argument manquant: path"));
    EXPECT_EQ(run("telegram_send_file", nullptr), failed("argument manquant: path"));
    EXPECT_EQ(run("set_avatar", Json{{"path", 3}}), failed("argument manquant: path"));
    EXPECT_EQ(stub_.connections(), 0);

    test_support::ClosedPort closed;
    ASSERT_TRUE(service::write_info(home_, {closed.port(), "tok", "2.8.117", 1}));
    EXPECT_EQ(run("telegram_send_file", Json{{"path", "a"}}), failed("dudove injoignable : Connection Failed"));
    std::filesystem::remove(home_.root / "dudove.json");
    EXPECT_EQ(run("telegram_send_file", Json{{"path", "a"}}),
              failed("dudove ne tourne pas (dudove.json absent ou illisible)"));
}

TEST_F(McpFileTools, AvatarSendsThePathAndPassesTheDaemonsRefusalOn) {
    stub_.answer(200, R"({})");
    test_support::LogCapture logs;
    EXPECT_EQ(run("set_avatar", Json{{"path", "moi.png"}, {"agent", "autre"}}),
              ok("image de profil changée (moi.png) ; ton propriétaire le voit dans la conversation"));
    EXPECT_EQ(last_request(),
              (std::vector<std::string>{"POST", "/agents/" + id_ + "/avatar/from-workspace", R"({"path":"moi.png"})"}));
    EXPECT_EQ(logs.count("mcp: image de profil changée agent=\"" + id_ + "\""), 1u);

    stub_.answer(429, R"({"error":"6 changements par heure au plus"})");
    EXPECT_EQ(run("set_avatar", Json{{"path", "moi.png"}}), failed("refusé (429) : 6 changements par heure au plus"));
    // The avatar route answers nothing worth reading; an empty success is still unreadable.
    stub_.answer(200, "");
    EXPECT_TRUE(run("set_avatar", Json{{"path", "moi.png"}}).first.starts_with("réponse d'dudove illisible : "));
}

TEST_F(McpFileTools, SyncRequestSendsTheReasonAndDatesTheLastSync) {
    const PlusTwo tz;
    const std::string head = "Demande de synchro enregistrée. L'app la fera dès qu'elle est ouverte (vérification "
                             "chaque minute). Dernière synchro faite : ";
    struct Case {
        std::string reply;
        std::string label;
    } cases[] = {
        {R"({"last_done_ms":null})", "jamais"},
        {R"({})", "jamais"},
        {R"([])", "jamais"},
        {R"({"last_done_ms":1772874300999})", "2026-03-07 11:05"},
        {R"({"last_done_ms":0})", "1970-01-01 02:00"},
        // Before the epoch the seconds are floored, not truncated.
        {R"({"last_done_ms":-1})", "1970-01-01 01:59"},
        {R"({"last_done_ms":1.5e3})", "jamais"},
        {R"({"last_done_ms":"1772874300000"})", "jamais"},
        {R"({"last_done_ms":9223372036854775808})", "jamais"},
    };
    for (const Case& c : cases) {
        stub_.answer(200, c.reply);
        EXPECT_EQ(mcp::skills_sync_request(home_, id_, Json{{"reason", "besoin du skill x"}}, tz),
                  head + c.label + ".")
            << c.reply;
    }
    EXPECT_EQ(last_request(), (std::vector<std::string>{"POST", "/skills-sync/request",
                                                        R"({"agent":")" + id_ + R"(","reason":"besoin du skill x"})"}));

    // Through the frame; a reason that is not a text is sent empty.
    for (const Json& args : {Json(), Json{{"reason", 4}}, Json{{"reason", nullptr}}, Json{{"agent", "autre"}}}) {
        EXPECT_FALSE(run("skills_sync_request", args).second);
        EXPECT_EQ(last_request().at(2), R"({"agent":")" + id_ + R"(","reason":""})") << args.dump();
    }
    stub_.answer(422, R"({"error":"reason : texte attendu"})");
    EXPECT_EQ(run("skills_sync_request", Json()), failed("refusé (422) : reason : texte attendu"));
}

} // namespace
