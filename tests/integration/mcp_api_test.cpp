// The agent's MCP server calling the real daemon's API: a write the daemon refuses, a daemon
// gone from its port, a daemon that never ran.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_stub.hpp"
#include "common/process.hpp"
#include "service/service.hpp"
#include "store/store.hpp"

#include "daemon_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using daemon_test::Daemon;

class McpApiDaemon : public Daemon {
protected:
    void SetUp() override {
        Daemon::SetUp();
        if (HasFatalFailure()) return;
        daemon_home_.root = home_;
        ASSERT_TRUE(daemon_home_.ensure_layout());
        auto agent = dudove::store::create(daemon_home_, {"Alpha", "testeur", std::nullopt, std::nullopt});
        ASSERT_TRUE(agent) << agent.error();
        agent_ = agent->id;
    }

    // The tool result of one skill_write call made through a fresh `mcp` process.
    std::pair<std::string, bool> skill_write(const std::string& content = "x") {
        const nlohmann::json call = {
            {"jsonrpc", "2.0"},
            {"id", 3},
            {"method", "tools/call"},
            {"params", {{"name", "skill_write"}, {"arguments", {{"name", "demo"}, {"content", content}}}}}};
        const std::string line = call.dump();
        auto p = start({"mcp", "--agent", agent_}, line + "\n");
        EXPECT_EQ(p->wait_for(20s), std::optional<int>(0)) << p->stderr_text();
        auto reply = nlohmann::json::parse(p->stdout_text(), nullptr, false);
        if (reply.is_discarded() || !reply.contains("result")) {
            ADD_FAILURE() << p->stdout_text();
            return {};
        }
        const auto& result = reply["result"];
        return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
    }

    dudove::home::Home daemon_home_;
    std::string agent_;
};

TEST_F(McpApiDaemon, SkillWriteReachesTheDaemonAndReadsEachFailure) {
    auto daemon = start({"serve"});
    ASSERT_FALSE(wait_ready(*daemon).empty());
    // "x" is no SKILL.md: the library refuses it before any validation is looked for.
    EXPECT_EQ(skill_write(), std::pair(std::string("refusé (422) : frontmatter YAML manquant (le fichier doit "
                                                   "commencer par « --- »)"),
                                       true));
    EXPECT_TRUE(wait_log("mcp: refusé par dudove agent=\"" + agent_ + "\" code=422 path=\"/skills/demo\""));
    // A valid skill, but no owner's validation was given for this write.
    EXPECT_EQ(skill_write("---\r\nname: demo\r\ndescription: Démo\r\n---\r\nCorps\r\n"),
              std::pair(std::string("refusé (403) : aucune validation humaine pour cette écriture — refusée"), true));
    EXPECT_FALSE(std::filesystem::exists(home_ / "skills" / "demo"));
    ::kill(daemon->pid, SIGTERM);
    ASSERT_EQ(daemon->wait_for(10s), std::optional<int>(0));

    test_support::ClosedPort closed;
    ASSERT_TRUE(dudove::service::write_info(daemon_home_, {closed.port(), "tok", "2.8.117", 1}));
    EXPECT_EQ(skill_write(), std::pair(std::string("dudove injoignable : Connection Failed"), true));
    EXPECT_TRUE(wait_log("mcp: dudove injoignable agent=\"" + agent_ + "\" kind=\"Connection Failed\""));

    std::filesystem::remove(info_path());
    EXPECT_EQ(skill_write(), std::pair(std::string("dudove ne tourne pas (dudove.json absent ou illisible)"), true));
}

} // namespace

// claude starts a tool server for every session and pass and waits for it: answering its first
// requests must not load the HTTP, crypto, Unicode or database libraries.
// A 20 MiB request line is refused unread, in little memory, and the server goes on.
TEST_F(McpApiDaemon, AnOversizedLineIsRefusedAndTheNextRequestAnswered) {
    // The replies and the peak resident size (KiB) of one server run over `input`.
    const auto served = [&](const std::string& input) -> std::pair<std::vector<nlohmann::json>, long> {
        auto p = start({"mcp", "--agent", agent_}, input);
        rusage use{};
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        pid_t done = 0;
        while ((done = ::wait4(p->pid, &status, WNOHANG, &use)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (done != p->pid) {
            ADD_FAILURE() << "the server did not end";
            return {};
        }
        p->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(p->status, 0) << p->stderr_text();
        std::istringstream out(p->stdout_text());
        std::vector<nlohmann::json> replies;
        for (std::string line; std::getline(out, line);) replies.push_back(nlohmann::json::parse(line));
        return {replies, use.ru_maxrss};
    };
    const std::string ping_1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                               "\n";
    const std::string ping_3 = R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                               "\n";
    const std::string huge =
        R"({"jsonrpc":"2.0","id":2,"method":"ping","params":")" + std::string(20 * 1024 * 1024, 'x') + "\"}\n";

    const auto [small, base_kib] = served(ping_1 + ping_3);
    ASSERT_EQ(small.size(), 2u);
    const auto [replies, peak_kib] = served(ping_1 + huge + ping_3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[1]["id"], nullptr);
    EXPECT_EQ(replies[1]["error"]["code"], -32700);
    EXPECT_EQ(replies[1]["error"]["message"], "parse error: ligne de plus de 16777216 octets");
    EXPECT_EQ(replies[2]["id"], 3);
    EXPECT_EQ(replies[2]["result"], nlohmann::json::object());

    std::cout << "[ figures ] tool server peak RSS: " << base_kib / 1024 << " MiB for two pings, " << peak_kib / 1024
              << " MiB with a 20 MiB line between them\n";
    RecordProperty("peak_rss_kib", static_cast<int>(peak_kib));
#if defined(__SANITIZE_THREAD__)
    // The race detector's shadow counts every byte touched several times over: the bound is held
    // by the plain and AddressSanitizer builds.
#elif defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime alone weighs more than that: only what the line costs counts, shadow
    // and quarantine included. A line read whole costs several times its size.
    EXPECT_LT(peak_kib - base_kib, 64 * 1024);
#else
    EXPECT_LT(peak_kib, 64 * 1024);
#endif
}

TEST_F(McpApiDaemon, AToolServerAnswersItsFirstRequestsWithoutItsHeavyLibraries) {
    auto child = common::process::spawn({.program = DUDOVE_BIN,
                                         .args = {"mcp", "--agent", agent_},
                                         .env = {{"KESTRUNE_AGENTS_HOME", home_.string()}},
                                         .in = common::process::Stdio::Pipe,
                                         .err = common::process::Stdio::Null});
    ASSERT_TRUE(child) << child.error();
    const std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n";
    ASSERT_EQ(common::process::write_no_sigpipe(child->stdin_pipe().get(), requests.data(), requests.size()),
              static_cast<ssize_t>(requests.size()));
    // Both replies read: the server has done all its start-up work.
    std::string replies;
    char buf[65536];
    while (std::count(replies.begin(), replies.end(), '\n') < 2) {
        const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << replies;
        replies.append(buf, static_cast<std::size_t>(n));
    }
    std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(mapped.empty());
    for (const char* library : {"libcurl", "libcrypto", "libssl", "libicu", "libsqlite"})
        EXPECT_EQ(mapped.find(library), std::string::npos) << library;
    child->stdin_pipe().reset();
    EXPECT_EQ(child->wait(), 0);
}
