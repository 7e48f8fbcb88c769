// The CPU an idle window costs: kestrune-agent showing the office of a home with 50 projects whose
// active one has 20 open sessions (saved tabs) and nothing asked of it, against the bare WebKitGTK
// window showing its static page, each left alone for the same time after it settled; every
// process under the window's driver counted (the program, its web and network processes, and what
// the program starts), by program name, from its threads' run time (a thread that ends during the
// wait takes its last moments with it), and the busiest threads. Rounds alternate the two. Needs a
// display (xvfb-run -a). Usage: bench_app_window_idle [seconds, default 60] [rounds, default 2];
// the goal is 1.5× the bare window's CPU.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "machine.hpp"
#include "office_home.hpp"
#include "webdriver.hpp"

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
using namespace std::chrono;

namespace {

// Run time in ns of each thread under `driver`, keyed "program:thread name" then thread id, to the
// nanosecond (a process's stat counts clock ticks of 10 ms, too coarse for a minute of idle).
using Threads = std::map<std::string, std::map<std::string, double>>;

Threads threads_of(pid_t driver) {
    Threads out;
    for (pid_t pid : wd::descendants(driver)) {
        const std::string program = wd::comm_of(pid);
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "schedstat"), comm(task.path() / "comm");
            std::string thread;
            std::getline(comm, thread);
            double on_cpu = 0;
            if (in >> on_cpu) out[program + ":" + thread][std::to_string(pid) + "/" + task.path().filename().string()] = on_cpu;
        }
    }
    return out;
}

struct Idle {
    double total = 0;
    std::map<std::string, double> by_program, by_thread; // ms a minute
};

// What each thread alive at the end ran in between: one that ended takes its last moments with it.
Idle spent(const Threads& before, const Threads& after, int seconds) {
    Idle idle;
    for (const auto& [name, threads] : after) {
        double ns = 0;
        const auto was = before.find(name);
        for (const auto& [tid, now] : threads) {
            double then = 0;
            if (was != before.end())
                if (auto it = was->second.find(tid); it != was->second.end()) then = it->second;
            ns += now - then;
        }
        const double ms = ns / 1e6 * 60.0 / seconds;
        idle.by_thread[name] += ms;
        idle.by_program[name.substr(0, name.find(':'))] += ms;
        idle.total += ms;
    }
    return idle;
}

std::optional<Idle> idle_cpu(const std::map<std::string, std::optional<std::string>>& env, const char* browser,
                             const std::string& binary, const char* selector, int count, int seconds) {
    auto driver = wd::Driver::start(wd::free_port(), env);
    if (!driver) return std::nullopt;
    auto session = wd::Session::open(*driver, browser, binary, {});
    if (!session) return std::nullopt;
    auto drawn = session->script(wd::DRAWN_SCRIPT, {selector, count}, true);
    if (!drawn || drawn->get<int>() < count) {
        std::fprintf(stderr, "%s: %s not drawn\n", browser, selector);
        return std::nullopt;
    }
    // What the start leaves running (its answers, its first timers, and under load its painting,
    // which goes on in bursts up to ~10 s after the page is drawn) is over once the window spent
    // under 10 ms of CPU in each of three 2 s spans in a row: at least 5 s, at most 60 s, the same
    // rule for both windows.
    const auto drawn_at = steady_clock::now();
    std::this_thread::sleep_for(5s);
    Threads before = threads_of(driver->pid());
    for (int quiet = 0; quiet < 3 && steady_clock::now() - drawn_at < 60s;) {
        std::this_thread::sleep_for(2s);
        Threads now = threads_of(driver->pid());
        quiet = spent(before, now, 60).total < 10 ? quiet + 1 : 0;
        before = std::move(now);
    }
    std::printf("  %s settled %.1f s after it was drawn\n", browser,
                duration<double>(steady_clock::now() - drawn_at).count());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return spent(before, threads_of(driver->pid()), seconds);
}

void print(const char* who, const Idle& idle) {
    std::printf("  %-16s %7.1f ms a minute:", who, idle.total);
    for (const auto& [name, ms] : idle.by_program) std::printf(" %s %.1f", name.c_str(), ms);
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [thread, ms] : idle.by_thread) order.emplace_back(ms, thread);
    std::sort(order.rbegin(), order.rend());
    std::printf("\n    busiest threads:");
    for (std::size_t i = 0; i < order.size() && i < 8; ++i)
        std::printf("%s %s %.1f", i ? "," : "", order[i].second.c_str(), order[i].first);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    if (!bench::office::prepare(made->home)) return 2;
    const auto env = wd::window_env(made->home, made->bin);
    bench::print_load("before");
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        auto bare = idle_cpu(env, "bare-window", BARE_WINDOW_BIN, "h1", 1, seconds);
        auto agent = idle_cpu(env, "kestrune-agent", KESTRUNE_AGENT_BIN, R"(ul[aria-label^="Sessions of"] > li)",
                              bench::office::SESSIONS, seconds);
        if (!bare || !agent) return 2;
        std::printf("round %d, %d s idle each (%s)\n", round, seconds, bench::load_average().c_str());
        print("bare window", *bare);
        print("kestrune-agent", *agent);
        const double ratio = bare->total > 0 ? agent->total / bare->total : 0.0;
        std::printf("  ratio %.2f×\n", ratio);
        ratios.push_back(ratio);
    }
    bench::print_load("after");
    fs::remove_all(made->root);
    const double median = wd::quantile(ratios, 0.5);
    std::printf("idle CPU, median of %d rounds: %.2f× the bare window's (goal 1.5×)\n", rounds, median);
    return median <= 1.5 ? 0 : bench::GOAL_MISSED;
}
