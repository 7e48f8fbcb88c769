#pragma once
// The real daemon with the real Claude Code CLI as its agents' claude, offline against the loopback
// model server, and what the tests read of both.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "model_server.hpp"

namespace daemon_test {

using test_support::ModelServer;
using test_support::ModelStep;
using test_support::ModelUsage;

class DaemonClaude : public ServedDaemon {
protected:
    void SetUp() override {
        ServedDaemon::SetUp();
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
        ServedDaemon::serve();
        if (HasFatalFailure()) return;
        if (!fs::exists(home_ / "agents" / "alpha")) {
            ASSERT_EQ(api("POST", "/agents", R"({"name":"Alpha"})").first, 201);
        }
    }
    void stop_daemon() {
        events_.reset();
        ::kill(daemon_->pid, SIGTERM);
        ASSERT_EQ(daemon_->wait_for(15s), std::optional<int>(0)) << daemon_->stderr_text() << logs();
    }
    std::pair<int, nlohmann::json> api(const std::string& method, const std::string& path, const std::string& body = "") {
        return http_json(port_, token_, method, path, body);
    }
    // The owner's request as the app sends it: with the launch key it presented first.
    std::pair<int, nlohmann::json> owner(const std::string& method, const std::string& path, nlohmann::json body) {
        const std::string key(64, 'k');
        api("POST", "/chief/owner-key", nlohmann::json{{"key", key}}.dump());
        body["owner_key"] = key;
        return api(method, path, body.dump());
    }
    // The owner's answer to an approval.
    std::pair<int, nlohmann::json> decide(const std::string& id, const std::string& decision) {
        return owner("POST", "/approvals/" + id, nlohmann::json{{"decision", decision}});
    }
    void say(const std::string& text) {
        auto [status, body] = api("POST", "/agents/alpha/message", nlohmann::json{{"text", text}}.dump());
        ASSERT_EQ(status, 202) << body;
    }
    // The owner allows whatever the agent asks while `busy` holds: only the sandbox stands.
    void allow_all_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            auto [status, list] = api("GET", "/approvals");
            if (status == 200 && list.is_array())
                for (const auto& p : list) decide(p["id"].get<std::string>(), "allow");
            std::this_thread::sleep_for(100ms);
        }
    }
    // The owner gives `decision` to every card until the model server has played its turn: each
    // card's tool and summary, in the order they came.
    std::vector<std::string> answer_every_card(const std::string& decision, std::chrono::seconds limit) {
        std::vector<std::string> asked;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (server_->pending_steps() > 0 && std::chrono::steady_clock::now() < deadline) {
            auto [status, list] = api("GET", "/approvals");
            if (status == 200 && list.is_array())
                for (const auto& p : list) {
                    asked.push_back(p.value("tool", "") + " " + p.value("summary", ""));
                    decide(p["id"].get<std::string>(), decision);
                }
            std::this_thread::sleep_for(100ms);
        }
        return asked;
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
        const nlohmann::json& system = r.body["system"];
        if (system.is_string()) return system;
        std::string text;
        for (const auto& block : system) text += block.value("text", "") + "\n";
        return text;
    }
    // The results of the last message that carries any: the CLI may add a reminder of its own
    // after them.
    static std::string tool_result_of(const test_support::ModelRequest& r) {
        const auto& messages = r.body["messages"];
        for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
            if (!(*m)["content"].is_array()) continue;
            std::string text;
            bool any = false;
            for (const auto& item : (*m)["content"]) {
                if (item.value("type", "") != "tool_result") continue;
                any = true;
                if (item["content"].is_string()) text += item["content"].get<std::string>();
                else
                    for (const auto& part : item["content"]) text += part.value("text", "");
            }
            if (any) return text;
        }
        return {};
    }

    std::unique_ptr<ModelServer> server_;
};

} // namespace daemon_test
