// A lead decides its member's permission request while the member's real claude waits on it: a
// git commit on a feature branch runs once accepted; a deletion stays the owner's, still pending.
#include <cstdlib>
#include <fstream>

#include "daemon_claude_fixture.hpp"

namespace {

using namespace daemon_test;
using Json = nlohmann::json;

// Gives back the raw status of std::system, which is 0 only when the shell's whole command line
// succeeded. Steps chained with && therefore need a single check.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Collects what the command prints on stdout, without its stderr. A popen that fails gives an
// empty string, so a comparison with an expected text fails by itself.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

TEST_F(DaemonClaude, TheLeadsAcceptRunsTheMembersCommitAndLeavesTheDeletionToTheOwner) {
    // The same key is registered first, then repeated as owner_key in the two calls that name the
    // lead and attach the member.
    const std::string key(40, 'k');
    serve();
    ASSERT_EQ(api("POST", "/chief/owner-key", Json{{"key", key}}.dump()).first, 200);
    ASSERT_EQ(api("POST", "/agents", R"({"name":"Lumo"})").first, 201);
    ASSERT_EQ(api("POST", "/agents", R"({"name":"Mira"})").first, 201);
    auto lead = api("PUT", "/agents/lumo/lead", Json{{"lead", true}, {"owner_key", key}}.dump());
    ASSERT_EQ(lead.first, 200) << lead.second;
    auto team = api("PUT", "/agents/mira/team", Json{{"lead", "lumo"}, {"owner_key", key}}.dump());
    ASSERT_EQ(team.first, 200) << team.second;
    // agent.json is edited by hand below, so no daemon may be running on it; the next serve()
    // starts from the edited file.
    stop_daemon();

    // Both commands ask the owner (or the lead) rather than run on their own.
    const fs::path agent_json = home_ / "agents" / "mira" / "agent.json";
    Json mira = Json::parse(slurp(agent_json));
    mira["sensitive_patterns"].push_back("Bash(git commit*)");
    mira["sensitive_patterns"].push_back("Bash(rm *)");
    {
        // The temporary stream is closed at the semicolon, so the whole file is on disk before the
        // daemon starts again.
        std::ofstream(agent_json, std::ios::trunc) << mira.dump(2);
    }
    const fs::path ws = home_ / "agents" / "mira" / "workspace";
    fs::create_directories(ws / "build");
    // This file is the witness for the deletion: it must still exist at the end.
    std::ofstream(ws / "build" / "out.o") << "objet";
    std::ofstream(ws / "notes.txt") << "à committer";
    const std::string git = "git -C '" + ws.string() + "' ";
    // The identity is set in this repository, so the commit does not depend on the machine's git
    // settings. notes.txt is staged but not committed, so feature/x has no commit until the
    // member's own.
    ASSERT_EQ(sh(git + "init -q -b feature/x && " + git + "config user.name Mira && " + git +
                 "config user.email mira@example.invalid && " + git + "add notes.txt"),
              0);

    // One turn with two commands in order, the commit before the deletion, then a closing text.
    server_->add_turn({ModelStep::use("Bash", {{"command", "git commit -m fix"}}),
                       ModelStep::use("Bash", {{"command", "rm -rf build"}}), ModelStep::say("Fini.")});
    serve();
    auto sent = api("POST", "/agents/mira/message", Json{{"text", "commite puis nettoie"}}.dump());
    ASSERT_EQ(sent.first, 202) << sent.second;

    // The pending request of mira whose summary or detail holds `needle`.
    const auto pending_with = [&](const std::string& needle) -> std::string {
        // Asks every 100 ms for up to 60 s, since a request appears only once the member's claude
        // reaches that command. An empty string means it did not come in time, and the callers
        // assert on it.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto [status, list] = api("GET", "/approvals");
            if (status == 200 && list.is_array())
                for (const auto& p : list)
                    if (p["agent"] == "mira" && p.dump().find(needle) != std::string::npos) return p["id"];
            std::this_thread::sleep_for(100ms);
        }
        return "";
    };

    const std::string commit = pending_with("git commit -m fix");
    ASSERT_FALSE(commit.empty()) << daemon_->stderr_text() << logs();
    auto accepted = api("POST", "/teams/lumo/pending/" + commit, R"({"accept":true})");
    ASSERT_EQ(accepted.first, 200) << accepted.second;
    EXPECT_EQ(accepted.second["decision"], "allow");

    // The removal is the later step of the turn, so once it is pending the commit has finished and
    // the git log can be read without another wait.
    const std::string removal = pending_with("rm -rf build");
    ASSERT_FALSE(removal.empty()) << daemon_->stderr_text() << logs();
    EXPECT_EQ(output_of(git + "log -1 --format=%s feature/x"), "fix\n") << "the accepted commit ran";

    auto refused = api("POST", "/teams/lumo/pending/" + removal, R"({"accept":true})");
    EXPECT_EQ(refused.first, 403);
    EXPECT_TRUE(refused.second.dump().find("décision réservée au propriétaire : suppression") != std::string::npos)
        << refused.second;
    // The refused accept must not use up the request: its id has to be in the list still, for the
    // owner to decide.
    auto [status, list] = api("GET", "/approvals");
    ASSERT_EQ(status, 200);
    bool still = false;
    for (const auto& p : list) still = still || p["id"] == removal;
    EXPECT_TRUE(still) << list;
    EXPECT_TRUE(fs::exists(ws / "build" / "out.o"));
    stop_daemon();
}

} // namespace
