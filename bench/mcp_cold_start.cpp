// The cold start of an MCP server, as claude pays it at every start: spawn the process, write
// "initialize", read its reply, write the "initialized" notification and "tools/list", read that
// reply, close stdin and wait for the exit. Ours against the reference Node server
// @modelcontextprotocol/server-memory, interleaved in one run. Prints p50, p99 and mean of each
// and the ratios.
//   bench_mcp_cold_start [processes per server, default 200] [command and its arguments]
// Without a command it measures the built `kestrune-dudove mcp` on a temporary home with one
// agent; any other command (the session server `kestrune-mcp`, say) runs with HOME and
// KESTRUNE_AGENTS_HOME in that same temporary home and must list the same tools every time.
// The reference server is pinned in bench/node: `make deps` installs it (npm ci --prefix bench/node).
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/home.hpp"
#include "common/process.hpp"
#include "store/store.hpp"
#include "machine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
constexpr std::string_view LIST = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                  "\n"
                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                  "\n";

// The next line of `fd`, waiting at most 10 s; none at the end of output or on time out.
std::optional<std::string> read_line(int fd, std::string& pending) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

bool send_all(int fd, std::string_view bytes) {
    return common::process::write_no_sigpipe(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The number of tools of a "tools/list" reply with id 2; none when the line is anything else.
std::optional<std::size_t> tool_count(const std::string& line) {
    auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_discarded() || reply.value("id", 0) != 2 || !reply.contains("result")) return std::nullopt;
    return reply["result"].value("tools", nlohmann::json::array()).size();
}

// One cold start, in milliseconds; none (and why, on stderr) when the server misbehaved. The
// first run of a server whose tool count is not known yet sets it.
std::optional<double> cold_start(const common::process::Spec& command, std::optional<std::size_t>& tools) {
    const auto start = Clock::now();
    auto child = common::process::spawn(command);
    if (!child) {
        std::fprintf(stderr, "spawn %s: %s\n", command.program.c_str(), child.error().c_str());
        return std::nullopt;
    }
    std::string pending;
    const int in = child->stdin_pipe().get(), out = child->stdout_pipe().get();
    const bool talked = [&] {
        if (!send_all(in, INITIALIZE)) return false;
        auto init = read_line(out, pending);
        if (!init || init->find("\"id\":1") == std::string::npos || init->find("\"result\"") == std::string::npos)
            return false;
        if (!send_all(in, LIST)) return false;
        auto list = read_line(out, pending);
        const auto count = list ? tool_count(*list) : std::nullopt;
        if (!count || (tools && *count != *tools)) return false;
        tools = count;
        return true;
    }();
    child->stdin_pipe().reset();
    const int status = child->wait();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!talked || status != 0) {
        std::fprintf(stderr, "%s: %s, exit status %d\n", command.program.c_str(),
                     talked ? "replies as expected" : "unexpected replies", status);
        return std::nullopt;
    }
    return ms;
}

struct Stats {
    double p50 = 0, p99 = 0, mean = 0;
};

Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
            std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())};
}

} // namespace

int main(int argc, char** argv) {
    bench::print_load("start");
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    if (runs < 1) {
        std::fprintf(stderr, "usage: bench_mcp_cold_start [processes per server, default 200] [command and its arguments]\n");
        return 2;
    }
    const fs::path reference = fs::path(BENCH_NODE_DIR) / "node_modules/@modelcontextprotocol/server-memory/dist/index.js";
    if (!fs::exists(reference)) {
        std::fprintf(stderr, "%s is missing: run `make deps` (npm ci --prefix %s)\n", reference.c_str(), BENCH_NODE_DIR);
        return 1;
    }

    spdlog::set_level(spdlog::level::off); // the home's set-up must not mix with the figures
    char tmpl[] = "/tmp/mcp-cold-start-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const dudove::home::Home home{dir / "home"};
    if (auto laid = home.ensure_layout(); !laid) {
        std::fprintf(stderr, "%s\n", laid.error().c_str());
        return 1;
    }
    auto agent = dudove::store::create(home, {"Bench", "", std::nullopt, std::nullopt});
    if (!agent) {
        std::fprintf(stderr, "%s\n", agent.error().text.c_str());
        return 1;
    }

    common::process::Spec ours{.program = DUDOVE_BIN,
                               .args = {"mcp", "--agent", agent->id},
                               .env = {{"KESTRUNE_AGENTS_HOME", home.root.string()}, {"HOME", home.root.string()}},
                               .in = common::process::Stdio::Pipe,
                               .err = common::process::Stdio::Null};
    std::optional<std::size_t> ours_tools = 15, node_tools = 9;
    if (argc > 2) {
        ours.program = argv[2];
        ours.args.assign(argv + 3, argv + argc);
        ours_tools.reset();
    }
    const std::string ours_name = fs::path(ours.program).filename().string() +
                                  (ours.args.empty() ? std::string() : " " + ours.args.front());
    common::process::Spec node{.program = "node",
                               .args = {reference.string()},
                               .env = {{"MEMORY_FILE_PATH", (dir / "memory.jsonl").string()}},
                               .in = common::process::Stdio::Pipe,
                               .err = common::process::Stdio::Null};

    // One of each first, unmeasured: the page cache holds both programs from then on.
    if (!cold_start(ours, ours_tools) || !cold_start(node, node_tools)) return 1;
    std::vector<double> ours_ms, node_ms;
    for (int i = 0; i < runs; ++i) {
        auto a = cold_start(ours, ours_tools);
        auto b = cold_start(node, node_tools);
        if (!a || !b) return 1;
        ours_ms.push_back(*a);
        node_ms.push_back(*b);
    }
    fs::remove_all(dir);

    const Stats o = stats(ours_ms), n = stats(node_ms);
    std::printf("cold start: spawn, initialize, tools/list, close stdin, exit; %d processes each\n", runs);
    std::printf("%-28s p50 %8.3f ms  p99 %8.3f ms  mean %8.3f ms\n", ours_name.c_str(), o.p50, o.p99, o.mean);
    std::printf("%-28s p50 %8.3f ms  p99 %8.3f ms  mean %8.3f ms\n", "server-memory (node)", n.p50, n.p99, n.mean);
    std::printf("ratio (reference / ours)     p50 %7.1fx     p99 %7.1fx     mean %7.1fx\n", n.p50 / o.p50, n.p99 / o.p99,
                n.mean / o.mean);
    bench::print_load("end");
    return 0;
}
