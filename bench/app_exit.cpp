// From the end of appcore's input to its exit, once its one call is answered: every thread it
// started must be woken to stop, not left to a poll's timeout. Anchor, interleaved run by run:
// cat, a C program that reads and answers, given the same line. Two runs of each.
//   bench_app_exit [exits per run, default 40] [another appcore, interleaved too]; the goal is a p99
//   of 30 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "machine.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// One start, one answered line, then the input closed: the milliseconds until the exit; < 0 on failure.
double one_exit(const char* program, const fs::path& home) {
    common::process::Spec invocation{.program = program};
    invocation.env["HOME"] = home.native();
    invocation.env["KESTRUNE_LOG"] = "warn";
    invocation.env["KESTRUNE_NPM_REGISTRY"] = bench::NO_REGISTRY;
    invocation.in = common::process::Stdio::Pipe;
    invocation.err = common::process::Stdio::Null;
    auto child = common::process::spawn(invocation);
    if (!child) return -1;
    const std::string call = R"({"id":1,"cmd":"file_kind","args":{"path":"a.md"}})" "\n";
    if (::write(child->stdin_pipe().get(), call.data(), call.size()) != static_cast<ssize_t>(call.size())) return -1;
    std::string out;
    while (out.find('\n') == std::string::npos) {
        char buf[256];
        const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) return -1;
        out.append(buf, static_cast<std::size_t>(n));
    }
    const auto t0 = steady_clock::now();
    child->stdin_pipe().reset();
    child->wait();
    return duration<double, std::milli>(steady_clock::now() - t0).count();
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return {};
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

} // namespace

int main(int argc, char** argv) {
    const int per_run = argc > 1 ? std::atoi(argv[1]) : 40;
    const char* other = argc > 2 ? argv[2] : nullptr;
    bench::print_load("start");
    char tmpl[] = "/tmp/kestrune-bench-exit-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    fs::create_directories(home / ".kestrune");
    bool met = true;
    for (int run = 1; run <= 2; ++run) {
        std::vector<double> app, anchor, others;
        for (int i = 0; i < per_run; ++i) {
            const double a = one_exit(APPCORE_BIN, home);
            const double c = one_exit("/bin/cat", home);
            const double o = other ? one_exit(other, home) : 0;
            if (a < 0 || c < 0 || o < 0) {
                std::fprintf(stderr, "a start failed\n");
                return 2;
            }
            app.push_back(a);
            anchor.push_back(c);
            if (other) others.push_back(o);
        }
        const Figures f = figures(app), g = figures(anchor);
        std::printf("run %d, %d exits: appcore p50 %.1f ms, p99 %.1f ms, max %.1f ms | cat p50 %.2f ms, p99 %.2f ms"
                    " | ratio p50 %.1fx  (%s)\n",
                    run, per_run, f.p50, f.p99, f.max, g.p50, g.p99, g.p50 > 0 ? f.p50 / g.p50 : 0.0,
                    bench::load_average().c_str());
        if (other) {
            const Figures h = figures(others);
            std::printf("run %d, %s: p50 %.1f ms, p99 %.1f ms, max %.1f ms | ratio p50 %.1fx\n", run, other, h.p50, h.p99,
                        h.max, g.p50 > 0 ? h.p50 / g.p50 : 0.0);
        }
        met = met && f.p99 <= 30.0;
    }
    std::printf("goal p99 <= 30 ms: %s\n", met ? "met" : "missed");
    fs::remove_all(home);
    bench::print_load("end");
    return met ? 0 : bench::GOAL_MISSED;
}
