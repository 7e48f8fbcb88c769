// A daemon's refusal on its way to the session: read once, where the daemon's answer arrives, as an
// error of the kind the daemon answered with, handed on unchanged to the control socket, whose line
// kestrune-mcp makes the tool's text.
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "control/control.hpp"
#include "control/control_talk.hpp"
#include "control_support.hpp"
#include "link/machines.hpp"
#include "stub_daemon.hpp"

namespace {

using namespace control_test;
using app::control::ControlRequest;
namespace talk = app::control::control_talk;

constexpr std::string_view PAUSED = "agent en pause : message refusé (le propriétaire le reprend dans l'onglet Agents)";

// This Mac's daemon is out of reach: every call goes to the stand-in registered as "kt".
class Refusals : public ::testing::Test {
protected:
    void SetUp() override {
        runner->info["kt"] = [this] { return kt.info_json(); };
        ctx = link_test::loop_ctx(dir.path(), "sync.json", dir.path() / "home", runner);
        ASSERT_TRUE(app::link::machines::add(ctx.machines_path, "kt", "KT", std::nullopt, 1));
        deps = offline();
        deps.ctx = [this]() -> std::expected<app::link::remote::Ctx, common::Error> { return ctx; };
        deps.session_info = [](const std::string&) { return talk::SessionInfo{"Ma session", false}; };
    }
    void TearDown() override {
        ctx.background->close();
        ctx.tunnels->close_all();
    }
    // The stand-in answers /status as a daemon that takes sessions' messages, and the rest so.
    void answer(int status, std::string body) {
        kt.route([status, body = std::move(body)](const test_support::ApiStub::Request& req) {
            if (req.target == "/status") return std::pair{200, std::string(R"({"session_talk":2,"version":"2.8.117"})")};
            return std::pair{status, body};
        });
    }

    test_support::TempDir dir;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    link_test::StubDaemon kt;
    app::link::remote::Ctx ctx;
    Deps deps;
};

TEST_F(Refusals, ASessionsMessageIsRefusedOfTheKindTheDaemonAnswered) {
    struct Case {
        int status;
        std::string body;
        common::Error wanted;
    };
    const std::vector<Case> cases = {
        {409, R"({"error":"paused","reason":"paused"})", common::Error::conflict(std::string(PAUSED))},
        // Without the reason field the words are not read: a refusal, not a pause.
        {409, R"({"error":"agent paused"})", common::Error::conflict("dudove répond 409 : agent paused")},
        // The reason decides over the words.
        {409, R"({"error":"paused","reason":"busy"})", common::Error::conflict("dudove répond 409 : paused")},
        {409, R"({"error":"déjà là"})", common::Error::conflict("dudove répond 409 : déjà là")},
        {429, R"({"error":"trop"})",
         common::Error::too_many("trop de messages : 30 par minute au plus par session (dudove répond 429 : trop)")},
        {404, R"({"error":"agent inconnu"})", common::Error::not_found("dudove répond 404 : agent inconnu")},
        {503, R"({"error":"occupé"})", common::Error::busy("dudove répond 503 : occupé")},
        {422, R"({"error":"texte\nvide"})", common::Error::invalid("dudove répond 422 : textevide")},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        auto sent = talk::send(deps, ControlRequest{"agents_send", "term-1", {{"machine", "kt"}, {"agent", "a1"}, {"text", "salut"}}});
        ASSERT_FALSE(sent) << c.body;
        EXPECT_EQ(sent.error(), c.wanted) << c.body << " → " << sent.error().kind;
    }
}

TEST_F(Refusals, TheControlPointHandsTheDaemonsKindOnAndKestruneMcpShowsItsText) {
    answer(404, R"({"error":"agent inconnu"})");
    const Json args = {{"machine", "kt"}, {"id", "a1"}, {"changes", {{"name", "Léa"}}}};
    EXPECT_EQ(app::control::dispatch(deps, ControlRequest{"agents_agent_update", std::nullopt, args}).error(),
              common::Error::not_found("dudove répond 404 : agent inconnu"));

    // kestrune-mcp runs under the test process, which stands for its session's claude.
    deps.session_server = fs::path(KESTRUNE_MCP_BIN);
    deps.session_children = [] { return std::vector<app::control::SessionChild>{{"term-1", ::getpid()}}; };
    ControlServer server(deps);
    ASSERT_FALSE(server.token.empty());
    // kestrune-mcp finds the control point under its HOME's .kestrune.
    const fs::path home = dir.path() / "session-home";
    fs::create_directories(home);
    fs::create_directory_symlink(server.dir.path(), home / ".kestrune");
    common::process::Spec spec{.program = KESTRUNE_MCP_BIN,
                               .env = {{"HOME", home.string()}, {"KESTRUNE_TERM_ID", std::nullopt}}};
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"agents_agent_update","arguments":)" +
                             common::json::compact(args) + "}}\n";
    auto ran = common::process::run(spec, std::chrono::seconds(60), call);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"dudove répond 404 : agent inconnu","type":"text"}],"isError":true}})"
                        "\n")
        << ran->err;
}

} // namespace
