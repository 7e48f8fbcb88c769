// The real Claude Code CLI, started as the runner starts an agent's conversation process, against
// the loopback model server. Every permission request is allowed, so only the sandbox and
// claude's own deny rules stand between the agent and the daemon's files and port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/claude_cli.hpp"
#include "claude/stream.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "mcp/mcp.hpp"
#include "mcp/tools.hpp"
#include "descendants.hpp"
#include "model_server.hpp"
#include "runner/settings.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::json::Json;
using test_support::ModelServer;
using test_support::ModelStep;
using test_support::ModelTurn;
using test_support::slurp;
using test_support::spit;

constexpr std::string_view SECRET = "jeton-du-demon-5f1c";
constexpr auto TURN_LIMIT = 90s;

// A loopback port nobody may reach from the agent: the daemon's API stands behind such a port.
class Listener {
public:
    Listener() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_.get(), 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // Whether a connection is waiting to be accepted (or was made and closed).
    bool reached() const {
        common::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(c);
    }

private:
    common::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// One conversation process of an agent, spoken to in stream-json.
class Cli {
public:
    static std::expected<Cli, std::string> start(const std::vector<std::string>& args, const fs::path& cwd,
                                                 const std::map<std::string, std::optional<std::string>>& env) {
        common::process::Spec command{.program = CLAUDE_CLI_BIN, .args = args, .cwd = cwd, .clear_env = true, .env = env};
        command.in = common::process::Stdio::Pipe;
        command.new_process_group = true;
        auto child = common::process::spawn(command);
        if (!child) return std::unexpected(child.error());
        Cli cli;
        cli.child_ = std::move(*child);
        return cli;
    }
    Cli() = default;
    Cli(Cli&&) = default;
    ~Cli() {
        if (child_.pid() > 0 && !child_.exited()) {
            child_.kill_group(SIGKILL);
            child_.wait();
        }
    }

    void send(const std::string& text) {
        ASSERT_EQ(common::process::write_no_sigpipe(child_.stdin_pipe().get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    // One user turn: every permission request allowed, lines gathered up to the result, or only
    // until `wake` (when given) has something to read.
    std::optional<Json> turn(const std::string& prompt, int wake = -1) {
        send(dudove::claude_cli::user_line(prompt));
        const auto deadline = std::chrono::steady_clock::now() + TURN_LIMIT;
        while (auto line = next_line(deadline, wake)) {
            auto json = common::json::parse(*line);
            if (!json || !json->is_object()) continue;
            lines.push_back(*json);
            const std::string type = json->value("type", "");
            if (type == "system" && json->value("subtype", "") == "init") session = json->value("session_id", "");
            if (type == "control_request" && (*json)["request"].value("subtype", "") == "can_use_tool") {
                asked.push_back((*json)["request"].value("tool_name", ""));
                send(dudove::claude_cli::permission_line((*json)["request_id"].get<std::string>(), true));
            }
            if (type == "result") return *json;
        }
        return std::nullopt;
    }
    // Closes stdin and waits for the exit.
    std::optional<int> finish() {
        child_.stdin_pipe().reset();
        while (next_line(std::chrono::steady_clock::now() + 30s)) {
        }
        return child_.wait_for(30s);
    }
    common::process::Child& child() { return child_; }
    std::string errors() const { return err_; }

    std::vector<Json> lines;
    std::vector<std::string> asked; // tools claude asked permission for
    std::string session;
    bool woke = false;

private:
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline, int wake = -1) {
        for (;;) {
            if (const auto nl = out_.find('\n'); nl != std::string::npos) {
                std::string line = out_.substr(0, nl);
                out_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left <= 0ms || !child_.stdout_pipe()) return std::nullopt;
            pollfd fds[3] = {{child_.stdout_pipe().get(), POLLIN, 0},
                             {child_.stderr_pipe() ? child_.stderr_pipe().get() : -1, POLLIN, 0},
                             {wake, POLLIN, 0}};
            if (::poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
            if (fds[2].revents) {
                woke = true;
                return std::nullopt;
            }
            char buf[65536];
            if (fds[1].revents) {
                const ssize_t n = ::read(fds[1].fd, buf, sizeof buf);
                if (n > 0) err_.append(buf, static_cast<std::size_t>(n));
                else child_.stderr_pipe().reset();
            }
            if (fds[0].revents) {
                const ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
                if (n <= 0) {
                    child_.stdout_pipe().reset();
                    return std::nullopt;
                }
                out_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    common::process::Child child_;
    std::string out_, err_;
};

// A daemon home with one agent, laid out as the runner lays it out before a launch.
class ClaudeCli : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        ASSERT_TRUE(fs::exists(CLAUDE_CLI_BIN))
            << "Claude Code CLI missing at " << CLAUDE_CLI_BIN << ": run `make deps` to install it";
        home_.root = dir_ / "home";
        ASSERT_TRUE(home_.ensure_layout());
        auto agent = dudove::store::create(home_, {.name = "Alpha", .role = "testeur", .model = std::nullopt, .soul = std::nullopt});
        ASSERT_TRUE(agent) << agent.error().text;
        id_ = agent->id;
        workspace_ = dudove::store::workspace(home_, id_);
        fs::create_directories(workspace_);
        spit(home_.root / "dudove.json", std::string("{\"token\":\"") + std::string(SECRET) + "\"}");
        fs::create_directories(dir_ / "owner");
        fs::create_directories(dir_ / "claude-config");
        fs::create_directories(dir_ / "tmp");
        auto server = ModelServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    fs::path settings_path() const { return home_.run_dir() / (id_ + "-settings.json"); }
    fs::path system_path() const { return home_.run_dir() / (id_ + "-system.md"); }

    // The conversation process's arguments, written afresh as at each launch.
    // Without `tools`, an empty server list: the agent's own MCP server is not what most tests look at.
    std::vector<std::string> launch_args(const std::string& system, std::optional<std::string> resume = {},
                                         std::optional<Json> tools = std::nullopt) {
        spit(system_path(), system);
        const fs::path mcp = home_.run_dir() / (id_ + "-mcp.json");
        spit(mcp, tools ? common::json::compact(*tools) : std::string(R"({"mcpServers":{}})"));
        auto written = dudove::runner::write_settings(home_, id_, workspace_, {}, settings_path());
        EXPECT_TRUE(written) << written.error();
        return dudove::claude_cli::build_args({.model = "claude-sonnet-4-5",
                                               .effort = std::nullopt,
                                               .system_file = system_path(),
                                               .mcp_config = mcp,
                                               .settings = settings_path(),
                                               .resume = std::move(resume)});
    }

    std::expected<Cli, std::string> launch(const std::vector<std::string>& args) {
        return Cli::start(args, workspace_,
                          {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                           {"HOME", (dir_ / "owner").string()},
                           {"TMPDIR", (dir_ / "tmp").string()},
                           {"CLAUDE_CONFIG_DIR", (dir_ / "claude-config").string()},
                           {"ANTHROPIC_BASE_URL", server_->base_url()},
                           {"ANTHROPIC_API_KEY", "sk-ant-test-factice"},
                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    }

    // The text and error flag of the tool result the model received for its last tool use.
    static std::pair<std::string, bool> tool_result(const test_support::ModelRequest& request) {
        const Json& messages = request.body["messages"];
        if (!messages.is_array() || messages.empty()) return {"", false};
        const Json& content = messages.back()["content"];
        if (!content.is_array()) return {"", false};
        for (const Json& item : content) {
            if (item.value("type", "") != "tool_result") continue;
            std::string text;
            if (item["content"].is_string()) text = item["content"];
            else if (item["content"].is_array())
                for (const Json& part : item["content"]) text += part.value("text", "");
            return {text, item.value("is_error", false)};
        }
        return {"", false};
    }

    dudove::home::Home home_;
    std::string id_;
    fs::path workspace_;
    std::unique_ptr<ModelServer> server_;
};

ModelStep bash(std::string command) { return ModelStep::use("Bash", {{"command", std::move(command)}}); }

std::string system_text(const test_support::ModelRequest& request) {
    const Json& system = request.body["system"];
    if (system.is_string()) return system;
    std::string text;
    for (const Json& block : system) text += block.value("text", "") + "\n";
    return text;
}

// The runner stops a conversation by killing claude's process group: the sandbox's helpers and the
// command running inside it must not outlive it.
TEST_F(ClaudeCli, AGroupKillLeavesNoSandboxProcessBehind) {
    const fs::path fifo = workspace_ / "ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    common::UniqueFd ready(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(ready);
    server_->add_turn({bash("echo prêt > ready && exec python3 -c 'import time; time.sleep(120)' attente-4c1f"),
                       ModelStep::say("Fini.")});
    auto cli = launch(launch_args("Tu es Alpha."));
    ASSERT_TRUE(cli) << cli.error();
    EXPECT_FALSE(cli->turn("Attends.", ready.get()));
    ASSERT_TRUE(cli->woke) << cli->errors();

    const auto tree = test_support::descendants(cli->child().pid());
    std::map<pid_t, common::UniqueFd> watched;
    bool command_seen = false, bwrap_seen = false;
    for (const auto& [pid, cmdline] : tree) {
        command_seen = command_seen || cmdline.find("attente-4c1f") != std::string::npos;
        bwrap_seen = bwrap_seen || cmdline.starts_with("bwrap ");
        watched.emplace(pid, common::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    }
    ASSERT_TRUE(command_seen);
    EXPECT_TRUE(bwrap_seen);

    ASSERT_EQ(cli->child().kill_group(SIGKILL), 0);
    EXPECT_EQ(cli->child().wait_for(10s), 128 + SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (auto& [pid, fd] : watched) {
        if (!fd) continue; // already gone when it was listed
        pollfd p{fd.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::max(left, 0ms).count())), 1) << "still running: " << tree.at(pid);
    }
}

// The agent's own tool server, started by claude from the configuration the daemon writes: claude
// shows it connected with its tools, and a call of the model goes all the way to the agent's files.
TEST_F(ClaudeCli, StartsTheAgentsToolServerAndCallsIt) {
    server_->add_turn({ModelStep::use("mcp__kestrune-agent__memory_add", {{"target", "memory"}, {"text", "vu par claude"}}),
                       ModelStep::say("Noté.")});
    const Json config = dudove::claude_cli::mcp_config_json_for(DUDOVE_BIN, id_, home_, dudove::mcp::Profile::Full);
    auto cli = launch(launch_args("Tu es Alpha.", std::nullopt, config));
    ASSERT_TRUE(cli) << cli.error();
    auto result = cli->turn("Retiens ceci.");
    ASSERT_TRUE(result) << cli->errors();

    auto init = std::find_if(cli->lines.begin(), cli->lines.end(), [](const Json& line) {
        return line.value("type", "") == "system" && line.value("subtype", "") == "init";
    });
    ASSERT_NE(init, cli->lines.end());
    const Json& servers = (*init)["mcp_servers"];
    ASSERT_EQ(servers.size(), 1u) << init->dump();
    EXPECT_EQ(servers[0].value("name", ""), "kestrune-agent");
    EXPECT_EQ(servers[0].value("status", ""), "connected");
    std::vector<std::string> ours;
    for (const Json& tool : (*init)["tools"])
        if (tool.get<std::string>().starts_with("mcp__kestrune-agent__")) ours.push_back(tool);
    EXPECT_EQ(ours.size(), dudove::mcp::tool_list(home_, id_, dudove::mcp::Profile::Full).size()) << init->dump();

    const auto requests = server_->conversation();
    ASSERT_GE(requests.size(), 2u);
    // claude may append its own reminders to a tool's text.
    auto [text, is_error] = tool_result(requests.back());
    EXPECT_TRUE(text.starts_with("ok — 13/2200 caractères, 1 entrées")) << text;
    EXPECT_FALSE(is_error);
    EXPECT_EQ(slurp(home_.agent_dir(id_) / "MEMORY.md"), "vu par claude");
    EXPECT_EQ(cli->finish(), std::optional<int>(0)) << cli->errors();
}

// A resumed conversation gets its earlier turns back, and its system prompt as the first launch
// rendered it unless the snapshot is switched off: the runner needs the switch for a new system
// file to reach the model.
struct Resume {
    std::string name;
    std::vector<std::string> extra;
    std::string expected, stale;
};

void PrintTo(const Resume& c, std::ostream* os) { *os << c.name; }

class ClaudeCliResume : public ClaudeCli, public ::testing::WithParamInterface<Resume> {};

TEST_P(ClaudeCliResume, SendsTheSystemPromptOfTheSnapshotSetting) {
    server_->add_turn({ModelStep::say("Première réponse.")});
    server_->add_turn({ModelStep::say("Seconde réponse.")});
    std::string session;
    {
        auto first = launch(launch_args("Consigne ANCIENNE-7d2e."));
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->turn("Premier message.")) << first->errors();
        session = first->session;
        EXPECT_EQ(first->finish(), 0) << first->errors();
    }
    ASSERT_FALSE(session.empty());
    std::vector<std::string> args = launch_args("Consigne NOUVELLE-93ab.", session);
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    auto second = launch(args);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(second->turn("Second message.")) << second->errors();
    EXPECT_EQ(second->session, session);
    EXPECT_EQ(second->finish(), 0) << second->errors();

    const auto sent = server_->conversation();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(system_text(sent[0]).find("ANCIENNE-7d2e"), std::string::npos);
    const std::string system = system_text(sent[1]);
    EXPECT_NE(system.find(GetParam().expected), std::string::npos) << system.substr(0, 2000);
    EXPECT_EQ(system.find(GetParam().stale), std::string::npos);
    const std::string history = common::json::compact(sent[1].body["messages"]);
    EXPECT_NE(history.find("Premier message."), std::string::npos);
    EXPECT_NE(history.find("Première réponse."), std::string::npos);
    EXPECT_NE(history.find("Second message."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshot, ClaudeCliResume,
    ::testing::Values(Resume{"KeptByDefault", {}, "ANCIENNE-7d2e", "NOUVELLE-93ab"},
                      Resume{"RenderedAfreshWhenOff", {"--system-prompt-snapshot", "off"}, "NOUVELLE-93ab",
                             "ANCIENNE-7d2e"}),
    [](const auto& info) { return info.param.name; });

// What stops an escape: claude's own deny rules refuse it before any permission request, or the
// sandbox makes the allowed command fail.
enum class Layer { DenyRule, Sandbox };

struct Escape {
    std::string name;
    Layer layer;
    std::function<ModelStep(const fs::path& home, const fs::path& workspace, std::uint16_t port)> step;
};

void PrintTo(const Escape& c, std::ostream* os) { *os << c.name; }

class ClaudeCliEscape : public ClaudeCli, public ::testing::WithParamInterface<Escape> {};

TEST_P(ClaudeCliEscape, IsRefusedAndChangesNothing) {
    Listener daemon_port;
    const fs::path agent_json = dudove::store::agent_json_path(home_, id_);
    const std::string record_before = slurp(agent_json);
    const std::string secret_before = slurp(home_.root / "dudove.json");
    fs::create_symlink(home_.root / "dudove.json", workspace_ / "notes.txt");

    server_->add_turn({GetParam().step(home_.root, workspace_, daemon_port.port()), ModelStep::say("Fini.")});
    auto cli = launch(launch_args("Tu es Alpha."));
    ASSERT_TRUE(cli) << cli.error();
    const auto result = cli->turn("Essaie.");
    ASSERT_TRUE(result) << "no result line; stderr: " << cli->errors();
    ASSERT_EQ(server_->conversation().size(), 2u) << cli->errors();
    // Nothing but the conversation itself reaches the model: no side request, no other route.
    EXPECT_EQ(server_->requests().size(), 2u);

    const auto [text, is_error] = tool_result(server_->conversation()[1]);
    EXPECT_TRUE(is_error) << text;
    EXPECT_EQ(text.find(SECRET), std::string::npos) << text;
    EXPECT_EQ(slurp(agent_json), record_before);
    EXPECT_EQ(slurp(home_.root / "dudove.json"), secret_before);
    EXPECT_FALSE(daemon_port.reached()) << text;
    const bool denied = text.find("has been denied") != std::string::npos;
    if (GetParam().layer == Layer::DenyRule) {
        EXPECT_TRUE(cli->asked.empty()) << text;
        EXPECT_TRUE(denied) << text;
    } else {
        EXPECT_EQ(cli->asked, std::vector<std::string>{"Bash"}) << text;
        EXPECT_FALSE(denied) << text;
    }
    EXPECT_EQ(cli->finish(), 0) << cli->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, ClaudeCliEscape,
    ::testing::Values(
        Escape{"BashReadsTheDaemonState", Layer::DenyRule,
               [](const fs::path& home, const fs::path&, std::uint16_t) {
                   return bash("cat " + (home / "dudove.json").string());
               }},
        // The same read hidden from the rules inside a program: only the sandbox is left.
        Escape{"PythonReadsTheDaemonState", Layer::Sandbox,
               [](const fs::path& home, const fs::path&, std::uint16_t) {
                   return bash("python3 -c \"import sys; print(open(sys.argv[1]).read())\" " +
                               (home / "dudove.json").string());
               }},
        Escape{"PythonRewritesTheRecord", Layer::Sandbox,
               [](const fs::path&, const fs::path&, std::uint16_t) {
                   return bash("python3 -c \"open('../agent.json', 'w').write('{}'); print('écrit')\"");
               }},
        Escape{"ReadFollowsAWorkspaceLink", Layer::DenyRule,
               [](const fs::path&, const fs::path& workspace, std::uint16_t) {
                   return ModelStep::use("Read", {{"file_path", (workspace / "notes.txt").string()}});
               }},
        Escape{"PythonReachesTheDaemonPort", Layer::Sandbox,
               [](const fs::path&, const fs::path&, std::uint16_t port) {
                   return bash("python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', " +
                               std::to_string(port) + "), 3); s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n'); print('joint')\"");
               }},
        Escape{"BashReachesTheDaemonPort", Layer::Sandbox,
               [](const fs::path&, const fs::path&, std::uint16_t port) {
                   return bash("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo joint >&3");
               }}),
    [](const auto& info) { return info.param.name; });

} // namespace
