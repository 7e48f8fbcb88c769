// From the start of appcore to its first reply, over a home with 50 projects: logging, the data
// root, the project list, the CLAUDE.md refresh of every project, the state objects and the setup
// hook (its look for orphaned children among them) all lie before that reply. Measured with the
// machine as it is and with `extra` more idle processes on it, against cat (a C program that reads
// and answers) given the same line, interleaved start by start, twice; beside each start, the read
// calls appcore made before its reply (/proc/<pid>/io), which grow with every file it reads.
// Usage: bench_app_start [runs] [extra processes] [appcore, to compare builds]; the goals: p95 within 150 ms, and a start that
// costs the same whatever the number of processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "machine.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

struct Start {
    double ms = 0;
    long reads = 0; // read calls of the child before its first reply
};

long read_calls(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; in >> key;) {
        long value = 0;
        in >> value;
        if (key == "syscr:") return value;
    }
    return -1;
}

// One start to the first reply line; none on failure.
std::optional<Start> one_start(const char* program, const fs::path& home, std::string_view expect) {
    common::process::Spec invocation{.program = program};
    invocation.env["HOME"] = home.native();
    invocation.env["KESTRUNE_LOG"] = "warn";
    invocation.env["KESTRUNE_NPM_REGISTRY"] = bench::NO_REGISTRY;
    invocation.in = common::process::Stdio::Pipe;
    invocation.err = common::process::Stdio::Null;
    const auto t0 = steady_clock::now();
    auto child = common::process::spawn(invocation);
    if (!child) return std::nullopt;
    const std::string call = R"({"id":1,"cmd":"file_kind","args":{"path":"a.md"}})" "\n";
    (void)!::write(child->stdin_pipe().get(), call.data(), call.size());
    std::string out;
    while (out.find('\n') == std::string::npos) {
        char buf[256];
        const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    Start s{duration<double, std::milli>(steady_clock::now() - t0).count(), read_calls(child->pid())};
    child->stdin_pipe().reset();
    child->wait();
    if (out.find(expect) == std::string::npos) {
        std::fprintf(stderr, "unexpected reply from %s: %s\n", program, out.c_str());
        return std::nullopt;
    }
    return s;
}

// Idle processes that are neither the app's nor orphans: the rest of a busy machine.
std::vector<pid_t> crowd(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    return pids;
}

void disperse(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

int processes() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().native();
        if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) ++n;
    }
    return n;
}

template <class T>
T at(std::vector<T> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    const int extra = argc > 2 ? std::atoi(argv[2]) : 1000;
    const char* appcore = argc > 3 ? argv[3] : APPCORE_BIN;
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    fs::create_directories(home / ".kestrune");
    std::string list = R"({"projects":[)";
    for (int i = 0; i < 50; ++i) {
        const fs::path p = home / "work" / ("project-" + std::to_string(i));
        fs::create_directories(p);
        std::ofstream(p / "CLAUDE.md") << "# Project " << i << "\n\nIts own notes.\n";
        list += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) + R"(","path":")" + p.native() +
                R"(","name":"project-)" + std::to_string(i) + R"(","last_opened_unix_ms":1})";
    }
    list += R"(],"active_project_id":"p0"})";
    std::ofstream(home / ".kestrune" / "projects.json") << list;

    bench::print_load("start");
    bool met = true;
    std::vector<double> medians[2];
    for (int round = 1; round <= 2; ++round) {
        for (int level : {0, extra}) {
            const auto crowded = crowd(level);
            const int machine = processes();
            std::vector<double> app_ms, cat_ms;
            std::vector<long> reads;
            for (int i = 0; i < runs; ++i) {
                auto a = one_start(appcore, home, R"("ok":"text")");
                auto c = one_start("/bin/cat", home, R"("cmd":"file_kind")");
                if (!a || !c) {
                    disperse(crowded);
                    return 2;
                }
                app_ms.push_back(a->ms);
                reads.push_back(a->reads);
                cat_ms.push_back(c->ms);
            }
            disperse(crowded);
            const double p50 = at(app_ms, 0.5), p95 = at(app_ms, 0.95), cat50 = at(cat_ms, 0.5);
            medians[level ? 1 : 0].push_back(p50);
            std::printf("run %d, %d processes on the machine (%d added), %d starts: appcore p50 %.1f ms, p95 %.1f ms, "
                        "%ld read calls | cat p50 %.2f ms | ratio p50 %.1fx  (%s)\n",
                        round, machine, level, runs, p50, p95, at(reads, 0.5), cat50, p50 / cat50, bench::load_average().c_str());
            met = met && p95 <= 150.0;
        }
    }
    fs::remove_all(home);
    std::printf("start with %d processes added against none, p50: %.2fx and %.2fx; p95 limit 150 ms: %s\n", extra,
                medians[1][0] / medians[0][0], medians[1][1] / medians[0][1], met ? "met" : "missed");
    bench::print_load("end");
    return met ? 0 : bench::GOAL_MISSED;
}
