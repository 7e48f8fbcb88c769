// Message intake on the real daemon: POST /agents/{id}/message until the message is held on disk
// (the 202 comes once its save is flushed), with 1, 20 and 200 agents, messages spread over the
// agents by 4 clients. Each agent's stand-in claude answers every message it is given, so the
// agents' turns (their starts, ends and saves) run beside the intake as they do at work. Anchors, interleaved with each level, twice: the same clients on a route
// that touches no disk, and 4 writers each appending a line of the same size to a file of their
// own with one fdatasync. Then the flushes and renames the daemon makes per message (strace, when
// installed), the cost against the queue's length, and the daemon's resident memory with 20 idle
// agents.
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
#include <functional>
#include <iterator>
#include <sstream>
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

Figures percentiles(std::vector<double> all) {
    std::sort(all.begin(), all.end());
    Figures f;
    if (!all.empty()) {
        f.p50 = all[all.size() / 2];
        f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return f;
}

// The floor of a durable intake: 4 writers, each appending a message-sized line to its own file
// and flushing it once, `count` lines in all.
Figures fdatasync_anchor(const fs::path& dir, std::size_t count) {
    constexpr int WRITERS = 4;
    const std::string line(120, 'x');
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<double>> lat(WRITERS);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            const fs::path file = dir / ("anchor-" + std::to_string(w));
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0) return;
            for (std::size_t i; (i = next++) < count;) {
                const auto t0 = Clock::now();
                if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0)
                    break;
                lat[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            ::close(fd);
            fs::remove(file);
        });
    for (auto& t : writers) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return percentiles(std::move(all));
}

// The daemon's flushes and renames while `count` messages go to one agent, counted by strace
// attached to it; none when strace is missing or failed.
struct Syscalls {
    double flushes = 0, renames = 0;
};

std::optional<Syscalls> count_syscalls(pid_t pid, const fs::path& out, const std::function<std::size_t()>& send) {
    const std::string pid_text = std::to_string(pid);
    const char* args[] = {"strace", "-f", "-c", "-qq", "-o", out.c_str(), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                          "-p", pid_text.c_str(), nullptr};
    pid_t tracer = -1;
    if (::posix_spawnp(&tracer, "strace", nullptr, nullptr, const_cast<char**>(args), environ) != 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); // attached to every thread
    const std::size_t sent = send();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(tracer, SIGINT);
    // strace's detach can wait on a tracee forever; past a few seconds it is killed, and the kernel
    // lets every tracee go on. Its counts are then lost, not the run.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = ::waitpid(tracer, &status, WNOHANG) == tracer;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, &status, 0);
        return std::nullopt;
    }
    if (sent == 0) return std::nullopt;
    Syscalls s;
    std::ifstream in(out);
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (w.size() < 5 || w.back() == "syscall" || w.back() == "total") continue;
        const double calls = std::atof(w[3].c_str());
        if (w.back() == "fsync" || w.back() == "fdatasync") s.flushes += calls, any = true;
        if (w.back().starts_with("rename")) s.renames += calls, any = true;
    }
    if (!any) return std::nullopt;
    s.flushes /= static_cast<double>(sent);
    s.renames /= static_cast<double>(sent);
    return s;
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
    const fs::path dir = temp->dir, home = temp->home, scenario = dir / "scenario";
    std::ofstream(scenario) << "serve\n";
    ::setenv("FAKE_CLAUDE_SCENARIO", scenario.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
    auto daemon = bench::start_daemon(home, dir / "daemon.err");
    if (!daemon) return 1;
    const pid_t pid = daemon->pid;
    const std::uint16_t port = daemon->port;
    const std::string token = daemon->token;
    bench::TurnEnds ends;
    if (!ends.open(port, token)) return 1;

    std::printf("intake: %zu messages per level, 4 clients, 202 once the message's save is flushed, the agents' turns "
                "running beside\n",
                per_level);
    std::vector<std::string> ids;
    auto make_agents = [&](std::size_t agents) {
        while (ids.size() < agents) {
            const std::string name = "Mesure " + std::to_string(ids.size() + 1);
            if (request(port, token, "POST", "/agents", nlohmann::json{{"name", name}}.dump()) != 201) return false;
            ids.push_back("mesure-" + std::to_string(ids.size() + 1));
        }
        return true;
    };
    bool met = true;
    for (int round = 1; round <= 2; ++round) {
        std::printf("run %d\n", round);
        for (std::size_t agents : {1, 20, 200}) {
            if (!make_agents(agents)) return 1;
            if (agents == 20 && round == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                std::printf("daemon RSS with 20 idle agents: %.1f MiB\n", rss_kib(pid) / 1024.0);
            }
            auto to_agent = [&](std::size_t i) { return "/agents/" + ids[i % agents] + "/message"; };
            const std::size_t ended_before = ends.total();
            const Figures intake = run(port, token, "POST", to_agent, 202, per_level);
            const std::size_t ended = ends.total() - ended_before;
            auto bare = [](std::size_t) { return std::string("/nowhere"); };
            const Figures plain = run(port, token, "GET", bare, 404, per_level);
            const Figures flush = fdatasync_anchor(dir, per_level);
            std::printf("%3zu agents: intake p50 %.2f ms, p99 %.2f ms (%zu failed, %zu turns ended meanwhile) | no-disk request p50 %.2f ms, p99 %.2f ms"
                        " | one fdatasync p50 %.2f ms, p99 %.2f ms | intake/fdatasync p50 %.2fx, p99 %.2fx  (%s)\n",
                        agents, intake.p50, intake.p99, intake.failed, ended, plain.p50, plain.p99, flush.p50, flush.p99,
                        flush.p50 > 0 ? intake.p50 / flush.p50 : 0.0, flush.p99 > 0 ? intake.p99 / flush.p99 : 0.0,
                        bench::load_average().c_str());
            const bool ok = agents == 1 ? intake.p50 <= 1.5 && intake.p99 <= 4 : agents == 200 ? intake.p99 <= 8 : true;
            if (agents != 20)
                std::printf("  goal (%s): %s\n", agents == 1 ? "p50 <= 1.5 ms, p99 <= 4 ms" : "p99 <= 8 ms",
                            ok ? "met" : "missed");
            met = met && ok;
        }
    }
    std::printf("goals %s\n", met ? "met" : "missed");

    // Whatever the queue's length: the first and the last tenth of one agent's intake.
    {
        std::vector<double> lat;
        const std::string path = "/agents/" + ids[0] + "/message";
        for (std::size_t i = 0; i < per_level; ++i) {
            const auto t0 = Clock::now();
            if (request(port, token, "POST", path, R"({"text":"bonjour, message de mesure"})") == 202)
                lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        const std::size_t tenth = lat.size() / 10;
        if (tenth > 0) {
            const Figures first = percentiles({lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(tenth)});
            const Figures last = percentiles({lat.end() - static_cast<std::ptrdiff_t>(tenth), lat.end()});
            std::printf("one client, one agent: first tenth p50 %.2f ms, last tenth p50 %.2f ms (ratio %.2fx)\n",
                        first.p50, last.p50, first.p50 > 0 ? last.p50 / first.p50 : 0.0);
        }
    }

    // The flushes a message costs, one agent, 4 clients.
    auto counted = count_syscalls(pid, dir / "strace.txt", [&] {
        auto to_first = [&](std::size_t) { return "/agents/" + ids[0] + "/message"; };
        const Figures f = run(port, token, "POST", to_first, 202, 200);
        return 200 - f.failed;
    });
    if (counted)
        std::printf("per message (1 agent, 4 clients, strace): %.2f flushes, %.2f renames\n", counted->flushes,
                    counted->renames);
    else std::printf("per message: strace unavailable, flushes not counted\n");
    std::printf("daemon RSS at the end (200 agents): %.1f MiB\n", rss_kib(pid) / 1024.0);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove_all(dir);
    bench::print_load("end");
    return 0;
}
