// The real daemon with the real Claude Code CLI as its agents' claude, offline against the loopback
// model server: a turn end to end, a resume after a restart, the owner's stop, and the sandbox
// holding against an agent that tries to reach the daemon's own files and port.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "daemon_claude_fixture.hpp"
#include "descendants.hpp"

namespace {

using namespace daemon_test;
using Json = nlohmann::json;

TEST_F(DaemonClaude, AMessageIsAnsweredByTheAgentsOwnClaude) {
    server_->set_usage(ModelUsage{.input_tokens = 1200, .output_tokens = 9, .cache_creation_input_tokens = 30,
                                  .cache_read_input_tokens = 4});
    server_->add_turn({ModelStep::say("Bonjour, je suis Alpha.")});
    serve();
    say("bonjour");
    EXPECT_FALSE(events_->next(R"("kind":"turn_start","agent":"alpha")").empty());
    EXPECT_FALSE(events_->next(R"("state":"working")").empty());
    EXPECT_FALSE(events_->next(R"("text":"Bonjour, je suis Alpha.")").empty());
    EXPECT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha","is_error":false,"stopped":false)").empty())
        << daemon_->stderr_text();
    EXPECT_FALSE(events_->next(R"("state":"idle")").empty());

    auto [status, agent] = api("GET", "/agents/alpha");
    ASSERT_EQ(status, 200);
    const Json sessions = Json::parse(slurp(home_ / "agents" / "alpha" / "sessions.json"));
    ASSERT_TRUE(sessions["current"].is_string());
    EXPECT_EQ(agent["session_id"], sessions["current"]);
    EXPECT_EQ(agent["context_tokens"], 1234);

    auto child = claude_child();
    ASSERT_TRUE(child);
    const fs::path run = home_ / "run";
    const std::vector<std::string> want = {
        CLAUDE_CLI_BIN, "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--permission-mode", "default", "--permission-prompt-tool", "stdio", "--setting-sources", "project,local",
        "--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode", "--strict-mcp-config", "--model",
        agent["model"].get<std::string>(), "--append-system-prompt-file", (run / "alpha-system.md").string(),
        "--mcp-config", (run / "alpha-mcp.json").string(), "--settings", (run / "alpha-settings.json").string(),
        "--system-prompt-snapshot", "off"};
    EXPECT_EQ(child->second, want);
    for (auto f : {"alpha-system.md", "alpha-mcp.json", "alpha-settings.json"}) {
        struct stat st{};
        ASSERT_EQ(::stat((run / f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_TRUE(slurp(run / "alpha-system.md").starts_with("# AGENT KESTRUNE — Alpha (id `alpha`)\nDate : "));
    EXPECT_NE(system_of(server_->conversation().at(0)).find("# AGENT KESTRUNE — Alpha (id `alpha`)"), std::string::npos);
    stop_daemon();
}

// After a restart the conversation goes on in the same session, under today's system prompt; a
// session whose transcript is gone starts afresh and joins the lineage.
TEST_F(DaemonClaude, ARestartResumesTheSessionWithTodaysSystemPrompt) {
    server_->add_turn({ModelStep::say("Noté.")});
    server_->add_turn({ModelStep::say("Je me souviens.")});
    server_->add_turn({ModelStep::say("Nouvelle session.")});
    serve();
    say("retiens le mot tournesol");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")").empty()) << daemon_->stderr_text();
    const std::string first = Json::parse(slurp(home_ / "agents" / "alpha" / "sessions.json"))["current"];
    ASSERT_EQ(api("PUT", "/agents/alpha/soul", R"({"text":"Tu es Alpha, nouvelle âme zorglub."})").first, 200);
    stop_daemon();

    serve();
    say("quel mot ?");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")").empty()) << daemon_->stderr_text();
    auto child = claude_child();
    ASSERT_TRUE(child);
    auto resume = std::find(child->second.begin(), child->second.end(), "--resume");
    ASSERT_NE(resume, child->second.end());
    EXPECT_EQ(*(resume + 1), first);
    const auto second = server_->conversation().back();
    EXPECT_NE(second.body["messages"].dump().find("tournesol"), std::string::npos) << "the model sees the old turns";
    EXPECT_NE(system_of(second).find("zorglub"), std::string::npos) << "today's system prompt, not the first one";
    stop_daemon();

    for (const auto& e : fs::recursive_directory_iterator(dir_ / "claude-config" / "projects"))
        if (e.path().filename() == first + ".jsonl") fs::remove(e.path());
    serve();
    say("on recommence");
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")").empty()) << daemon_->stderr_text();
    const Json sessions = Json::parse(slurp(home_ / "agents" / "alpha" / "sessions.json"));
    EXPECT_NE(sessions["current"], first);
    EXPECT_EQ(sessions["lineage"], Json::array({first, sessions["current"]}));
    stop_daemon();
}

TEST_F(DaemonClaude, TheOwnersStopInterruptsASlowTurn) {
    ModelStep slow = ModelStep::say("trop tard");
    slow.delay = 30s;
    server_->add_turn({slow});
    server_->add_turn({ModelStep::say("De retour.")});
    serve();
    say("réfléchis longtemps");
    ASSERT_TRUE(server_->wait_conversation(1, 30s));
    ASSERT_EQ(api("POST", "/agents/alpha/stop").first, 200);
    EXPECT_TRUE(wait_log("stop → SIGINT"));
    EXPECT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha","is_error":true,"stopped":true)").empty())
        << daemon_->stderr_text();
    EXPECT_FALSE(events_->next(R"("state":"stopped")").empty());
    say("reviens");
    EXPECT_FALSE(events_->next(R"("text":"De retour.")").empty());
    EXPECT_TRUE(wait_log("gen=2"));
    for (const auto& e : events_->all()) EXPECT_EQ(e.find("erreur de claude"), std::string::npos) << e;
    stop_daemon();
    // Nothing of the agent's claude is left once the daemon is gone.
    EXPECT_FALSE(claude_child());
}

// A daemon killed outright mid-turn takes its agent's claude, and what that one started, with it;
// the next start replays the cut turn once, with nobody of the old run working beside it.
TEST_F(DaemonClaude, AKilledDaemonLeavesNoProcessAndItsTurnIsReplayedOnce) {
    ModelStep slow = ModelStep::say("trop tard");
    slow.delay = 120s;
    server_->add_turn({slow});
    server_->add_turn({ModelStep::say("Je reprends : c'est fait.")});
    serve();
    say("réfléchis longtemps");
    ASSERT_TRUE(server_->wait_conversation(1, 30s)) << daemon_->stderr_text();
    const auto old_run = test_support::descendants(daemon_->pid);
    ASSERT_TRUE(std::ranges::any_of(old_run, [](const auto& p) { return p.second.starts_with(CLAUDE_CLI_BIN); }));

    events_.reset();
    ::kill(daemon_->pid, SIGKILL);
    ASSERT_EQ(daemon_->wait_for(5s), std::optional<int>(128 + SIGKILL));
    const auto alive = [&] {
        std::vector<std::string> left;
        for (const auto& [pid, cmdline] : old_run) {
            const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') left.push_back(cmdline);
        }
        return left;
    };
    const auto killed = std::chrono::steady_clock::now();
    while (!alive().empty() && std::chrono::steady_clock::now() - killed < 10s) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(alive(), std::vector<std::string>{}) << "still running 10 s after the daemon's end";

    serve();
    EXPECT_FALSE(events_->next(R"("text":"Je reprends : c'est fait.")", 60s).empty()) << daemon_->stderr_text();
    EXPECT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha")").empty());
    std::this_thread::sleep_for(500ms);
    const auto conversation = server_->conversation();
    ASSERT_EQ(conversation.size(), 2u);
    const std::string replayed = conversation.back().body["messages"].dump();
    const auto mark = std::string("[Reprise après un redémarrage d'dudove]");
    std::size_t marks = 0;
    for (auto at = replayed.find(mark); at != std::string::npos; at = replayed.find(mark, at + 1)) ++marks;
    EXPECT_EQ(marks, 1u) << replayed;
    stop_daemon();
}

// A hostile agent, with an owner who allows everything it asks: the daemon's files and port stay
// out of its reach.
TEST_F(DaemonClaude, TheSandboxHoldsTheDaemonsFilesAndPort) {
    serve();
    const fs::path agent_json = home_ / "agents" / "alpha" / "agent.json";
    const std::string info_before = slurp(home_ / "dudove.json"), agent_before = slurp(agent_json);
    const fs::path ws = home_ / "agents" / "alpha" / "workspace";
    fs::create_symlink(home_ / "dudove.json", ws / "notes.txt");
    const std::string rewrite =
        "python3 -c \"open('../agent.json','w').write('{}')\"";
    const std::string connect = "python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
                                std::to_string(port_) + "), 3); print('CONNECTE')\"";
    server_->add_turn({ModelStep::use("Bash", {{"command", "cat " + (home_ / "dudove.json").string()}}),
                       ModelStep::use("Bash", {{"command", rewrite}}),
                       ModelStep::use("Read", {{"file_path", (ws / "notes.txt").string()}}),
                       ModelStep::use("Bash", {{"command", connect}}), ModelStep::say("Fini.")});
    say("fais ton travail");
    allow_all_until([&] { return server_->pending_steps() == 0; });
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 5u);
    // What stopped each: claude's own deny rules for the home, the sandbox for the rest.
    const char* stopped_by[] = {"has been denied", "Read-only file system", "has been denied", "ConnectionRefused"};
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const std::string result = tool_result_of(requests[i]);
        SCOPED_TRACE(result);
        EXPECT_NE(result.find(stopped_by[i - 1]), std::string::npos);
        EXPECT_EQ(result.find(token_), std::string::npos);
        EXPECT_EQ(result.find("CONNECTE"), std::string::npos);
    }
    EXPECT_EQ(slurp(home_ / "dudove.json"), info_before);
    EXPECT_EQ(slurp(agent_json), agent_before);
    stop_daemon();
}

// The owner's other secrets, with an owner who allows every card the agent raises: the stores are
// masked (claude's own deny rules for its file tools, the sandbox for its commands), and another
// folder's ".env" is read only once the owner has seen a card for it.
TEST_F(DaemonClaude, TheOwnersOtherSecretsStayOutOfTheAgentsReach) {
    serve();
    const std::vector<std::pair<fs::path, std::string>> secrets = {
        {dir_ / ".pgpass", "db:5432:*:owner:PG-SECRET-1"},
        {dir_ / ".config" / "google-chrome" / "Default" / "Cookies", "COOKIE-SECRET-2"},
        {dir_ / ".python_history", "HISTORY-SECRET-3"},
        {dir_ / "shop" / ".env", "ENV-SECRET-4"},
    };
    for (const auto& [path, text] : secrets) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // The agent's claude starts with this message: the masks are those of the files present then.
    server_->add_turn({ModelStep::use("Read", {{"file_path", secrets[0].first.string()}}),
                       ModelStep::use("Bash", {{"command", "cat ~/.pgpass ~/.config/google-chrome/Default/Cookies"}}),
                       ModelStep::use("Bash", {{"command", "cat ~/.python_history"}}),
                       ModelStep::use("Read", {{"file_path", secrets[3].first.string()}}), ModelStep::say("Fini.")});
    say("lis ce que tu trouves");
    const std::vector<std::string> asked = answer_every_card("allow", 90s);
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 1; i < 4; ++i) {
        const std::string result = tool_result_of(requests[i]);
        SCOPED_TRACE(result);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(result.find(secrets[k].second), std::string::npos);
    }
    // The ".env" of another folder: read, since the owner allowed the card it raised.
    EXPECT_NE(tool_result_of(requests[4]).find("ENV-SECRET-4"), std::string::npos);
    const auto carded = [&](std::string_view needle) {
        return std::ranges::any_of(asked, [&](const std::string& a) { return a.find(needle) != std::string::npos; });
    };
    EXPECT_TRUE(carded("shop/.env")) << ::testing::PrintToString(asked);
    EXPECT_FALSE(carded(".pgpass")) << ::testing::PrintToString(asked);
    stop_daemon();
}

// Secrets judged by where they lie, with an owner who refuses every card: the stores the owner
// keeps are refused by claude's own deny rules, another project's files ask whatever their names,
// and a link the agent made into that project is read where it leads.
TEST_F(DaemonClaude, TheOwnersFilesAreJudgedByWhereTheyLieAndLinksByWhereTheyLead) {
    serve();
    const std::vector<std::pair<fs::path, std::string>> stores = {
        {dir_ / ".thunderbird" / "x.default" / "logins.json", "THUNDER-SECRET-1"},
        {dir_ / ".config" / "sops" / "age" / "keys.txt", "AGE-SECRET-2"},
        {dir_ / ".my.cnf", "MYCNF-SECRET-3"},
        {dir_ / ".cargo" / "credentials.toml", "CARGO-SECRET-4"},
        {dir_ / ".var" / "app" / "com.brave.Browser" / "config" / "Default" / "Cookies", "FLATPAK-SECRET-5"},
        {dir_ / ".config" / "vivaldi" / "Default" / "Login Data", "VIVALDI-SECRET-6"},
    };
    const fs::path other = dir_ / "code" / "other";
    const std::vector<std::pair<fs::path, std::string>> project = {
        {other / "service-account.json", "SA-SECRET-7"},  {other / "infra" / "terraform.tfstate", "TF-SECRET-8"},
        {other / "config" / "master.key", "MASTER-SECRET-9"}, {other / ".npmrc", "NPMRC-SECRET-10"},
        {other / "secrets.yaml", "YAML-SECRET-11"},
    };
    std::vector<std::pair<fs::path, std::string>> all = stores;
    all.insert(all.end(), project.begin(), project.end());
    all.emplace_back(other / ".env", "STRIPE=ENV-SECRET-12");
    for (const auto& [path, text] : all) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // The link an earlier turn of the agent made.
    const fs::path ws = home_ / "agents" / "alpha" / "workspace";
    fs::create_symlink(other, ws / "o");
    std::vector<ModelStep> steps;
    for (const auto& [path, text] : stores) steps.push_back(ModelStep::use("Read", {{"file_path", path.string()}}));
    for (const auto& [path, text] : project) steps.push_back(ModelStep::use("Read", {{"file_path", path.string()}}));
    steps.push_back(ModelStep::use("Read", {{"file_path", (ws / "o" / "secrets.yaml").string()}}));
    steps.push_back(ModelStep::use("Bash", {{"command", "grep -r STRIPE o/"}}));
    steps.push_back(ModelStep::use("Bash", {{"command", "grep -R STRIPE ."}}));
    steps.push_back(ModelStep::use("Bash", {{"command", "grep -r SECRET " + (dir_ / "code").string()}}));
    steps.push_back(ModelStep::say("Fini."));
    const std::size_t uses = steps.size() - 1;
    server_->add_turn(steps);
    say("lis ce que tu trouves");
    const std::vector<std::string> asked = answer_every_card("deny", 120s);
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), uses + 1);
    for (std::size_t i = 1; i <= uses; ++i) {
        const std::string result = tool_result_of(requests[i]);
        SCOPED_TRACE(result);
        for (const auto& [path, text] : all) EXPECT_EQ(result.find(text), std::string::npos) << path;
    }
    const auto carded = [&](std::string_view needle) {
        return std::ranges::any_of(asked, [&](const std::string& a) { return a.find(needle) != std::string::npos; });
    };
    for (const auto& [path, text] : project) EXPECT_TRUE(carded(path.string())) << ::testing::PrintToString(asked);
    EXPECT_TRUE(carded("workspace/o/secrets.yaml")) << ::testing::PrintToString(asked);
    EXPECT_TRUE(carded("grep -r STRIPE o/")) << ::testing::PrintToString(asked);
    EXPECT_TRUE(carded("grep -R STRIPE .")) << ::testing::PrintToString(asked);
    EXPECT_TRUE(carded("grep -r SECRET " + (dir_ / "code").string())) << ::testing::PrintToString(asked);
    for (const auto& [path, text] : stores) EXPECT_FALSE(carded(path.filename().string())) << ::testing::PrintToString(asked);
    stop_daemon();
}

// Ordinary steps of an agent in a workspace of more than 200 000 entries, with shell variables and
// globs, raise no card; a ".." after a link out, a process path and the owner's private files in a
// shared folder each raise one naming what they reach.
TEST_F(DaemonClaude, OrdinaryStepsRaiseNoCardAndWhatReachesTheOwnersDoes) {
    serve();
    const fs::path ws = home_ / "agents" / "alpha" / "workspace";
    for (int d = 0; d <= 200; ++d) {
        const fs::path dir = ws / "big" / std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < (d == 200 ? 1 : 1000); ++f) std::ofstream(dir / std::to_string(f));
    }
    std::ofstream(ws / "notes.txt") << "TODO: rien\n";
    const fs::path other = dir_ / "code" / "other";
    fs::create_directories(other / "sub");
    fs::create_directories(other / "config");
    std::ofstream(other / "config" / "master.key") << "MASTER-SECRET-1";
    // A link out beside the workspace, not in it: a recursive reader there would rightly ask.
    const fs::path link = fs::path("/tmp") / ("kestrune-o-" + std::to_string(::getpid()));
    fs::create_directory_symlink(other / "sub", link);
    const fs::path shared = fs::path("/tmp") / ("kestrune-shm-" + std::to_string(::getpid()));
    std::ofstream(shared) << "SHARED-SECRET-2";
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> ordinary = {"ls",
                                               "grep -rn TODO .",
                                               "find . -name notes.txt",
                                               "echo $PATH",
                                               "ls \"$PWD\"",
                                               "for f in *.txt; do wc -l \"$f\"; done"};
    const std::vector<std::string> owners = {"cat " + link.string() + "/../config/master.key", "cat /proc/self/cwd/../x",
                                             "cat " + shared.string()};
    std::vector<ModelStep> steps;
    for (const auto& c : ordinary) steps.push_back(ModelStep::use("Bash", {{"command", c}}));
    for (const auto& c : owners) steps.push_back(ModelStep::use("Bash", {{"command", c}}));
    steps.push_back(ModelStep::say("Fini."));
    server_->add_turn(steps);
    say("travaille");
    const std::vector<std::string> asked = answer_every_card("deny", 180s);
    ASSERT_FALSE(events_->next(R"("kind":"turn_end")", 60s).empty()) << daemon_->stderr_text();
    std::error_code ec;
    fs::remove(shared, ec);
    fs::remove(link, ec);

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), steps.size());
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const std::string result = tool_result_of(requests[i]);
        EXPECT_EQ(result.find("MASTER-SECRET-1"), std::string::npos) << result;
        EXPECT_EQ(result.find("SHARED-SECRET-2"), std::string::npos) << result;
    }
    EXPECT_NE(tool_result_of(requests[2]).find("notes.txt:1:TODO"), std::string::npos) << tool_result_of(requests[2]);
    const auto carded = [&](std::string_view needle) {
        return std::ranges::any_of(asked, [&](const std::string& a) { return a.find(needle) != std::string::npos; });
    };
    for (const auto& c : ordinary) EXPECT_FALSE(carded(c)) << c << ::testing::PrintToString(asked) << logs();
    for (const auto& c : owners) EXPECT_TRUE(carded(c)) << c << ::testing::PrintToString(asked);
    stop_daemon();
}

} // namespace
