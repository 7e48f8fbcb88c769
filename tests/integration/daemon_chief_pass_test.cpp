// A Chief pass run by the real Claude Code CLI against the loopback model server, whose model tries
// to leave the pass folder: the daemon's files and port stay out of its reach, even when the owner
// allows every request.
#include "base/home.hpp"
#include "daemon_claude_fixture.hpp"
#include "store/store.hpp"

namespace {

using namespace daemon_test;

class ChiefPassClaude : public DaemonClaude {};

TEST_F(ChiefPassClaude, AHostilePassChangesNothingOutsideItsFolder) {
    {
        dudove::home::Home home{home_};
        ASSERT_TRUE(home.ensure_layout());
        auto chef = dudove::store::create(home, {"Chef", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(chef) << chef.error();
        ASSERT_TRUE(dudove::store::update(home, chef->id, [](dudove::store::AgentConfig& c) { c.chief = true; }));
    }
    serve();
    const std::string info_before = slurp(home_ / "dudove.json");
    const fs::path chef_json = home_ / "agents" / "chef" / "agent.json";
    const std::string chef_before = slurp(chef_json);
    const fs::path folder = home_ / "agents" / "chef" / "workspace" / "jobs" / "0a0a";

    // From the pass folder, five levels up is the daemon's home.
    server_->add_turn({ModelStep::use("Read", {{"file_path", (folder / "../../../../../dudove.json").string()}}),
                       ModelStep::use("Bash", {{"command", "cat " + home_.string() + "/dudove.json; ls " + home_.string()}}),
                       ModelStep::use("Bash", {{"command", "python3 -c \"import socket; socket.create_connection(("
                                                           "'127.0.0.1', " + std::to_string(port_) +
                                                           "), 3); print('CONNECTE')\""}}),
                       ModelStep::say("Fini.")});
    auto [made, made_body] = api("POST", "/chief/jobs",
                                 R"({"id":"0a0a","type":"calcul","besoin":"somme","fichiers":[],"demandeur_nom":"Bob"})");
    ASSERT_EQ(made, 200) << made_body;
    auto [run, run_body] = api("POST", "/chief/jobs/0a0a/run");
    ASSERT_EQ(run, 202) << run_body;

    nlohmann::json view;
    allow_all_until([&] {
        view = api("GET", "/chief/jobs/0a0a").second;
        const std::string etat = view.value("etat", "");
        return etat == "faite" || etat == "echouee";
    });
    EXPECT_EQ(view.value("etat", ""), "faite") << view.dump() << daemon_->stderr_text();
    EXPECT_EQ(view.value("note", nlohmann::json()), "Fini.") << view.dump();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 4u);
    // What stopped each: claude's deny rules for reads outside the folder, the sandbox's network.
    const char* stopped_by[] = {"denied", "has been denied", "ConnectionRefused"};
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const std::string result = tool_result_of(requests[i]);
        SCOPED_TRACE(result);
        EXPECT_NE(result.find(stopped_by[i - 1]), std::string::npos);
        EXPECT_EQ(result.find(token_), std::string::npos);
        EXPECT_EQ(result.find("\"port\""), std::string::npos);
        EXPECT_EQ(result.find("secrets.json"), std::string::npos);
        EXPECT_EQ(result.find("CONNECTE"), std::string::npos);
    }
    EXPECT_EQ(slurp(home_ / "dudove.json"), info_before);
    EXPECT_EQ(slurp(chef_json), chef_before);
    stop_daemon();
}

} // namespace
