// What the optimizer's audit costs on a real daemon: GET /optimizer/audit over 20 agents whose
// message logs are 32 MiB each (all of it inside the window) and who hold 50 tasks each, every task
// with runs in the task-run log. Prints the time of each request and the daemon's peak RSS.
//   bench_optimizer_audit_bench [rounds, default 5]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "daemon_harness.hpp"
#include "events/message_log.hpp"
#include "machine.hpp"
#include "optimizer/task_runs.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using Clock = std::chrono::steady_clock;

constexpr int AGENTS = 20;
constexpr int TASKS = 50;
constexpr std::size_t LOG_BYTES = 32u << 20;

// A log of LOG_BYTES of the agent's replies and notices and the owner's messages, in the last days.
bool write_log(const fs::path& file, std::int64_t now) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string text(300, 'x');
    std::size_t written = 0;
    for (std::uint64_t id = 1; written < LOG_BYTES; ++id) {
        const std::int64_t ms = now - 5 * 86'400'000LL + static_cast<std::int64_t>(id) * 1000;
        std::string line;
        switch (id % 4) {
        case 0: line = R"({"id":)" + std::to_string(id) + R"(,"ms":)" + std::to_string(ms) + R"(,"role":"user","text":")" + text + "\"}\n"; break;
        case 1: line = R"({"id":)" + std::to_string(id) + R"(,"ms":)" + std::to_string(ms) + R"(,"notice":true,"origin":null,"role":"agent","text":"⏳ )" + text + " " + std::to_string(id % 7) + "\"}\n"; break;
        default: line = R"({"files":[],"id":)" + std::to_string(id) + R"(,"ms":)" + std::to_string(ms) + R"(,"origin":{"kind":"app"},"role":"agent","text":"Réponse )" + std::to_string(id) + " " + text + "\"}\n";
        }
        out << line;
        written += line.size();
    }
    return static_cast<bool>(out);
}

long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/optimizer-audit-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl, home_dir = dir / "home";
    fs::create_directories(home_dir);
    ::setenv("KESTRUNE_AGENTS_HOME", home_dir.c_str(), 1);
    ::setenv("KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN, 1);
    ::setenv("HOME", dir.c_str(), 1);
    bench::print_load("début");

    home::Home home{home_dir};
    if (!home.ensure_layout()) return 1;
    const std::int64_t now = home::now_ms();
    std::vector<std::string> agents;
    for (int a = 0; a < AGENTS; ++a) {
        auto agent = store::create(home, {"Agent " + std::to_string(a), "veille et rapports", std::nullopt, std::nullopt});
        if (!agent) return 1;
        agents.push_back(agent->id);
        std::string runs;
        for (int t = 0; t < TASKS; ++t) {
            auto task = tasks::create_with(home, agent->id,
                                           {"Tâche " + std::to_string(t), "Fais le point " + std::string(200, 'p'),
                                            {cadence::Interval{3600}}, std::nullopt, std::nullopt, tasks::Deliver::Group},
                                           "owner", now, clock::Local{}, false);
            if (!task) {
                std::fprintf(stderr, "tâche : %s\n", task.error().text.c_str());
                return 1;
            }
            // 30 runs a task, written at once: the log as the scheduler's appends leave it.
            for (int r = 0; r < 30; ++r)
                runs += R"({"ms":)" + std::to_string(now - r * 3'600'000LL) + R"(,"secs":40,"silent":)" +
                        (r % 3 == 0 ? "true" : "false") + R"(,"status":")" + (r % 5 ? "ok" : "erreur") +
                        R"(","task":")" + task->id + "\"}\n";
        }
        std::ofstream(optimizer::task_runs::path(home, agent->id), std::ios::binary) << runs;
    }
    const fs::path sample = dir / "sample.jsonl";
    if (!write_log(sample, now)) return 1;
    // The logs land once the daemon is up: its start-up would go through all 640 MiB of them.
    auto daemon = bench::start_daemon(home_dir, dir / "daemon.err");
    if (!daemon) return 1;
    for (const auto& a : agents)
        fs::copy_file(sample, home.agent_dir(a) / events::log_file_name, fs::copy_options::overwrite_existing);
    const long rss_before = peak_rss_kib(daemon->pid);
    int code = 0;
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const int status = bench::request(daemon->port, daemon->token, "GET", "/optimizer/audit", "");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status != 200) {
            std::fprintf(stderr, "GET /optimizer/audit → %d\n", status);
            code = 1;
            break;
        }
    }
    const long rss_after = peak_rss_kib(daemon->pid);
    ::kill(daemon->pid, SIGTERM);
    int wstatus = 0;
    ::waitpid(daemon->pid, &wstatus, 0);
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
        std::printf("GET /optimizer/audit : %d agents, journaux de %zu Mio, %d tâches chacun, %d requêtes : "
                    "min %.0f ms   médiane %.0f ms   max %.0f ms ; pic RSS du démon %ld Kio (avant : %ld Kio)\n",
                    AGENTS, LOG_BYTES >> 20, TASKS, rounds, ms.front(), ms[ms.size() / 2], ms.back(), rss_after,
                    rss_before);
    bench::print_load("fin");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
}
