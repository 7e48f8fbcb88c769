// Message intake on the real daemon: POST /agents/{id}/message until the message is held in the
// agent's queue.json (the 202 comes once it is on disk), with 1, 20 and 200 agents, messages spread
// over the agents by 4 clients; for scale, the same clients on a route that touches no disk. Also
// the daemon's resident memory with 20 idle agents.
//   bench_intake_bench [messages per level, default 800]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_harness.hpp"
#include "machine.hpp"

namespace {

namespace fs = std::filesystem;
using bench::request;
using Clock = std::chrono::steady_clock;



struct Figures {
    double p50 = 0, p99 = 0;
    std::size_t failed = 0;
};

// `count` requests from 4 clients; request i goes to the path `path_of(i)`.
template <class PathOf>
Figures run(std::uint16_t port, const std::string& token, const std::string& method, PathOf path_of, int want,
            std::size_t count) {
    constexpr int CLIENTS = 4;
    std::atomic<std::size_t> next{0}, failed{0};
    std::vector<std::vector<double>> lat(CLIENTS);
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            for (std::size_t i; (i = next++) < count;) {
                const auto t0 = Clock::now();
                const int status = request(port, token, method, path_of(i), R"({"text":"bonjour, message de mesure"})");
                const std::chrono::duration<double, std::milli> dt = Clock::now() - t0;
                if (status == want) lat[c].push_back(dt.count());
                else ++failed;
            }
        });
    for (auto& t : clients) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.failed = failed;
    if (!all.empty()) {
        f.p50 = all[all.size() / 2];
        f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return f;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    bench::print_load("start");
    const std::size_t per_level = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 800;
    auto temp = bench::temp_home("intake-bench");
    if (!temp) return 1;
    const fs::path dir = temp->dir, home = temp->home;
    auto daemon = bench::start_daemon(home, dir / "daemon.err");
    if (!daemon) return 1;
    const pid_t pid = daemon->pid;
    const std::uint16_t port = daemon->port;
    const std::string token = daemon->token;

    std::printf("intake: %zu messages per level, 4 clients, 202 once held in queue.json\n", per_level);
    std::vector<std::string> ids;
    for (std::size_t agents : {1, 20, 200}) {
        while (ids.size() < agents) {
            const std::string name = "Mesure " + std::to_string(ids.size() + 1);
            if (request(port, token, "POST", "/agents", nlohmann::json{{"name", name}}.dump()) != 201) return 1;
            ids.push_back("mesure-" + std::to_string(ids.size() + 1));
        }
        if (agents == 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::printf("daemon RSS with 20 idle agents: %.1f MiB\n", rss_kib(pid) / 1024.0);
        }
        // Every level starts from empty queues.
        for (const auto& id : ids) fs::remove(home / "agents" / id / "queue.json");
        auto to_agent = [&](std::size_t i) { return "/agents/" + ids[i % agents] + "/message"; };
        const Figures intake = run(port, token, "POST", to_agent, 202, per_level);
        auto bare = [](std::size_t) { return std::string("/nowhere"); };
        const Figures plain = run(port, token, "GET", bare, 404, per_level);
        std::printf("%3zu agents: intake p50 %.2f ms, p99 %.2f ms (%zu failed) | bare request p50 %.2f ms, p99 %.2f ms"
                    " | ratio p50 %.1fx\n",
                    agents, intake.p50, intake.p99, intake.failed, plain.p50, plain.p99,
                    plain.p50 > 0 ? intake.p50 / plain.p50 : 0.0);
        if (agents == 1)
            std::printf("  goal with one agent: p50 <= 5 ms, p99 <= 10 ms: %s  (%s)\n",
                        intake.p50 <= 5 && intake.p99 <= 10 ? "met" : "missed", bench::load_average().c_str());
    }
    std::printf("daemon RSS at the end (200 agents): %.1f MiB\n", rss_kib(pid) / 1024.0);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove_all(dir);
    bench::print_load("end");
    return 0;
}
