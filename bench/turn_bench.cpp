// What the daemon adds to a turn, on the real daemon with the scripted stand-in as the agent's
// `claude`: from the POST of a message to its user line on the stand-in's stdin, and from the
// stand-in's result line to the "turn_end" event; beside it, the same stand-in driven straight
// through a pipe (what a user scripting `claude` would do). Then 20 agents, each with its live
// stand-in, left idle: the daemon's memory, threads and CPU time.
//   bench_turn_bench [turns, default 200] [idle seconds, default 60]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/home.hpp"
#include "claude/stream.hpp"
#include "common/fd.hpp"
#include "daemon_harness.hpp"
#include "machine.hpp"
#include "common/process.hpp"

namespace {

namespace fs = std::filesystem;
using bench::request;
using bench::slurp;
using bench::wall_ns;
using bench::TurnEnds;

std::vector<std::int64_t> traced(const fs::path& file, const std::string& what) {
    std::vector<std::int64_t> out;
    std::ifstream in(file);
    for (std::string kind; in >> kind;) {
        std::int64_t ns = 0;
        in >> ns;
        if (kind == what) out.push_back(ns);
    }
    return out;
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The stand-in straight through pipes: one user line written, its result line read.
Percentiles bare_turns(std::size_t turns) {
    common::process::Spec command;
    command.program = FAKE_CLAUDE_BIN;
    command.in = command.out = common::process::Stdio::Pipe;
    command.err = common::process::Stdio::Null;
    auto child = common::process::spawn(command);
    if (!child) return {};
    std::vector<double> ms;
    std::string pending;
    char buf[8192];
    for (std::size_t i = 0; i < turns; ++i) {
        const std::string line = dudove::claude_cli::user_line("bonjour, message de mesure");
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(child->stdin_pipe().get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        bool done = false;
        while (!done) {
            ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) return {};
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                if (pending.substr(0, nl).find(R"("type":"result")") != std::string::npos) done = true;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    child->stdin_pipe().reset();
    child->wait();
    return percentiles(ms);
}

struct Usage {
    long rss_kib = -1;
    long threads = -1;
    double cpu_s = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
        if (line.starts_with("Threads:")) u.threads = std::atol(line.c_str() + 8);
    }
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (fields.size() > 13) u.cpu_s = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ::sysconf(_SC_CLK_TCK);
    return u;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t turns = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int idle_s = argc > 2 ? std::atoi(argv[2]) : 60;
    bench::print_load("start");
    auto temp = bench::temp_home("turn-bench");
    if (!temp) return 1;
    const fs::path dir = temp->dir, home = temp->home, trace = dir / "trace", scenario = dir / "scenario";
    std::ofstream(scenario) << "serve\n";
    ::setenv("FAKE_CLAUDE_SCENARIO", scenario.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);

    const Percentiles bare = bare_turns(turns);
    // What one durable step costs on this disk: the queue and the log are written this way.
    std::vector<double> writes;
    fs::create_directories(dir / "w");
    for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!dudove::home::write_private(dir / "w" / "queue.json", std::string(200, 'x'))) return 1;
        writes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const Percentiles write = percentiles(writes);

    ::setenv("FAKE_CLAUDE_TRACE", trace.c_str(), 1);
    const fs::path log = dir / "daemon.err";
    auto daemon = bench::start_daemon(home, log);
    if (!daemon) return 1;
    const pid_t pid = daemon->pid;
    const std::uint16_t port = daemon->port;
    const std::string token = daemon->token;
    TurnEnds ends;
    if (!ends.open(port, token)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    if (request(port, token, "POST", "/agents", R"({"name":"Mesure 1"})") != 201) return 1;
    // A learning review runs the same stand-in, which writes into the same trace: with one due
    // within the measured turns its lines would be taken for the agent's own.
    const std::string no_review = nlohmann::json{{"review_every", turns + 10}}.dump();
    if (request(port, token, "PATCH", "/agents/mesure-1", no_review) != 200) {
        std::fprintf(stderr, "reviews could not be put off for the measured agent\n");
        return 1;
    }
    const std::string body = R"({"text":"bonjour, message de mesure"})";
    std::vector<std::int64_t> posted;
    // The disk's own flush between the turns, at the same moments: each leg waits for one, so its
    // tail is the floor of theirs. A line appended and flushed, as the journal is.
    common::UniqueFd flushed(::open((dir / "w" / "flush.journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    std::vector<double> syncs;
    // Turn 0 launches the stand-in; it is left out of the figures.
    for (std::size_t i = 0; i <= turns; ++i) {
        posted.push_back(wall_ns());
        if (request(port, token, "POST", "/agents/mesure-1/message", body) != 202) return 1;
        if (ends.wait("mesure-1", i + 1) == 0) {
            std::fprintf(stderr, "turn %zu never ended: %s\n", i, slurp(log).c_str());
            return 1;
        }
        const std::string line(200, 'x');
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(flushed.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(flushed.get()) != 0)
            return 1;
        syncs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const Percentiles sync = percentiles(syncs);
    const auto ins = traced(trace, "in"), outs = traced(trace, "out");
    // One "in" and one "out" per turn, or the turns cannot be matched with their lines.
    if (ins.size() != turns + 1 || outs.size() != turns + 1) {
        std::fprintf(stderr, "trace holds %zu user lines and %zu results for %zu turns: figures withheld\n",
                     ins.size(), outs.size(), turns + 1);
        return 1;
    }
    std::vector<double> to_stdin, to_end;
    for (std::size_t i = 1; i <= turns; ++i) {
        to_stdin.push_back((ins[i] - posted[i]) / 1e6);
        to_end.push_back((ends.wait("mesure-1", i + 1) - outs[i]) / 1e6);
    }
    if (std::ranges::any_of(to_stdin, [](double ms) { return ms < 0; }) ||
        std::ranges::any_of(to_end, [](double ms) { return ms < 0; })) {
        std::fprintf(stderr, "a turn's trace line comes before its cause: figures withheld\n");
        return 1;
    }
    const Percentiles in_p = percentiles(to_stdin), end_p = percentiles(to_end);
    std::printf("turn: %zu turns on one agent, stand-in claude\n", turns);
    std::printf("  POST -> user line on claude's stdin: p50 %.2f ms, p99 %.2f ms\n", in_p.p50, in_p.p99);
    std::printf("  result line -> turn_end event:       p50 %.2f ms, p99 %.2f ms\n", end_p.p50, end_p.p99);
    std::printf("  the stand-in through a bare pipe (user line -> result line): p50 %.3f ms, p99 %.3f ms\n", bare.p50,
                bare.p99);
    std::printf("  daemon-added per turn (both legs, p50) / bare pipe turn: %.1fx\n",
                bare.p50 > 0 ? (in_p.p50 + end_p.p50) / bare.p50 : 0.0);
    std::printf("  one private atomic write on this disk: p50 %.2f ms, p99 %.2f ms (both legs = %.1f writes)\n",
                write.p50, write.p99, write.p50 > 0 ? (in_p.p50 + end_p.p50) / write.p50 : 0.0);
    std::printf("  one line appended and fdatasync'd on this disk between the turns: p50 %.2f ms, p99 %.2f ms\n", sync.p50, sync.p99);
    std::printf("  goal: p99 of each leg <= 3 ms: %s%s  (%s)\n", in_p.p99 <= 3 && end_p.p99 <= 3 ? "met" : "missed",
                sync.p99 > 3 ? " (the disk's own fdatasync p99 is over it)" : "", bench::load_average().c_str());
    std::fflush(stdout);

    for (int i = 2; i <= 20; ++i)
        if (request(port, token, "POST", "/agents", nlohmann::json{{"name", "Mesure " + std::to_string(i)}}.dump()) != 201)
            return 1;
    for (int i = 2; i <= 20; ++i) {
        const std::string id = "mesure-" + std::to_string(i);
        if (request(port, token, "POST", "/agents/" + id + "/message", body) != 202) return 1;
        if (ends.wait(id, 1) == 0) return 1;
    }
    const Usage before = usage_of(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const Usage after = usage_of(pid);
    std::printf("20 agents, each with its live stand-in, idle %d s: RSS %.1f MiB, %ld threads, CPU %.3f s while idle\n",
                idle_s, after.rss_kib / 1024.0, after.threads, after.cpu_s - before.cpu_s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove_all(dir);
    bench::print_load("end");
    return 0;
}
