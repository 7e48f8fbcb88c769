// The real daemon with the real Claude Code CLI as its agents' claude, offline against the loopback
// model server: a turn end to end, a resume after a restart, the owner's stop, and the sandbox
// holding against an agent that tries to reach the daemon's own files and port.
#include <sys/stat.h>

#include <algorithm>

#include "daemon_fixture.hpp"
#include "model_server.hpp"

namespace {

using namespace daemon_test;
using test_support::ModelServer;
using test_support::ModelStep;
using test_support::ModelUsage;
using Json = nlohmann::json;

class DaemonClaude : public Daemon {
protected:
    void SetUp() override {
        Daemon::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN))
            << "Claude Code CLI missing at " << CLAUDE_CLI_BIN << ": run `make deps` to install it";
        auto server = ModelServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        fs::create_directories(dir_ / "claude-config");
        fs::create_directories(dir_ / "tmp");
        env_["KESTRUNE_CLAUDE_BIN"] = CLAUDE_CLI_BIN;
        env_["ANTHROPIC_BASE_URL"] = server_->base_url();
        env_["ANTHROPIC_API_KEY"] = "sk-ant-test-factice";
        env_["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
        env_["CLAUDE_CONFIG_DIR"] = (dir_ / "claude-config").string();
        env_["TMPDIR"] = (dir_ / "tmp").string();
    }

    // Starts the daemon and opens its event stream; the agent "alpha" exists once it is ready.
    void serve() {
        daemon_ = start({"serve"});
        auto info = wait_ready(*daemon_);
        ASSERT_FALSE(info.empty());
        port_ = static_cast<std::uint16_t>(info["port"].get<int>());
        token_ = info["token"];
        events_ = std::make_unique<EventStream>();
        ASSERT_TRUE(events_->open(port_, token_));
        if (!fs::exists(home_ / "agents" / "alpha")) {
            ASSERT_EQ(api("POST", "/agents", R"({"name":"Alpha"})").first, 201);
        }
    }
    void stop_daemon() {
        events_.reset();
        ::kill(daemon_->pid, SIGTERM);
        ASSERT_EQ(daemon_->wait_for(15s), std::optional<int>(0)) << daemon_->stderr_text() << logs();
    }
    std::pair<int, Json> api(const std::string& method, const std::string& path, const std::string& body = "") {
        return http_json(port_, token_, method, path, body);
    }
    void say(const std::string& text) {
        auto [status, body] = api("POST", "/agents/alpha/message", Json{{"text", text}}.dump());
        ASSERT_EQ(status, 202) << body;
    }
    // The owner allows whatever the agent asks while `busy` holds: only the sandbox stands.
    void allow_all_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            auto [status, list] = api("GET", "/approvals");
            if (status == 200 && list.is_array())
                for (const auto& p : list) api("POST", "/approvals/" + p["id"].get<std::string>(), R"({"decision":"allow"})");
            std::this_thread::sleep_for(100ms);
        }
    }
    // The agent's claude: the daemon's child running the CLI, with its arguments.
    std::optional<std::pair<pid_t, std::vector<std::string>>> claude_child() const {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = slurp(e.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != daemon_->pid) continue;
            const std::string cmdline = slurp(e.path() / "cmdline");
            std::vector<std::string> args;
            for (std::size_t at = 0; at < cmdline.size();) {
                auto end = cmdline.find('\0', at);
                args.push_back(cmdline.substr(at, end - at));
                at = end == std::string::npos ? cmdline.size() : end + 1;
            }
            if (!args.empty() && args[0] == CLAUDE_CLI_BIN) return std::pair{static_cast<pid_t>(std::stoi(name)), args};
        }
        return std::nullopt;
    }
    static std::string system_of(const test_support::ModelRequest& r) {
        const Json& system = r.body["system"];
        if (system.is_string()) return system;
        std::string text;
        for (const auto& block : system) text += block.value("text", "") + "\n";
        return text;
    }
    static std::string tool_result_of(const test_support::ModelRequest& r) {
        std::string text;
        for (const auto& item : r.body["messages"].back()["content"]) {
            if (item.value("type", "") != "tool_result") continue;
            if (item["content"].is_string()) text += item["content"].get<std::string>();
            else
                for (const auto& part : item["content"]) text += part.value("text", "");
        }
        return text;
    }

    std::unique_ptr<ModelServer> server_;
    std::unique_ptr<Proc> daemon_;
    std::unique_ptr<EventStream> events_;
    std::uint16_t port_ = 0;
    std::string token_;
};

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

} // namespace
