// The session state tracker's reading of a chat child's output, headless: every line of a
// recorded partial-message stream through Tracker::on_line, every event it implies emitted by the
// emitter thread as one JSON line of the headless shell. Against Node reading the same lines with
// JSON.parse and the same fields written out by JSON.stringify (bench/node/json_lines.js), rounds
// interleaved. Prints lines per
// second, the ratio, the heap allocations per line (all lines, and the content_block_delta lines
// that make most of a stream) and the load.
// Usage: bench_app_state_lines [stream.jsonl] [turns] [rounds]; the goal is 1.0× Node and at most
// 10 allocations a line.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "common/process.hpp"
#include "machine.hpp"
#include "chat/session_state.hpp"
#include "headless/headless.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
// The reading thread's own, apart from the emitter thread's.
thread_local std::uint64_t mine = 0;
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++mine;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Lines per second of Node over `turns` repetitions of the file, or none when it failed.
std::optional<double> node_lines_per_second(const std::string& file, int turns) {
    common::process::Spec node{.program = "node",
                               .args = {std::string(BENCH_NODE_DIR) + "/json_lines.js", file, std::to_string(turns)},
                               .err = common::process::Stdio::Null};
    auto out = common::process::run(node, std::chrono::minutes(5));
    double lines = 0, secs = 0;
    if (!out || out->status != 0 || std::sscanf(out->out.c_str(), "%lf lines in %lf s", &lines, &secs) != 2 || secs <= 0) {
        std::fprintf(stderr, "node json_lines.js failed\n");
        return std::nullopt;
    }
    return lines / secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    namespace ss = app::session_state;
    const std::string file = argc > 1 ? argv[1] : BENCH_STREAM;
    const int turns = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KESTRUNE_LOG", "warn", 1);
    auto guard = app::log::init();

    std::vector<std::string> turn;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) turn.push_back(line);
    if (turn.empty()) {
        std::fprintf(stderr, "no lines in %s\n", file.c_str());
        return 2;
    }
    std::vector<std::string> lines;
    lines.reserve(turn.size() * static_cast<std::size_t>(turns));
    for (int i = 0; i < turns; ++i) lines.insert(lines.end(), turn.begin(), turn.end());
    // Picked out before the clock runs: the search is the benchmark's, not the app's.
    std::vector<char> delta(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) delta[i] = lines[i].find(R"("type":"content_block_delta")") != std::string::npos;

    // One output line per event, as appcore writes them.
    std::FILE* out = std::fopen("/dev/null", "w");
    std::istringstream none;
    app::headless::Shell shell(none, out);
    auto tracker = ss::Tracker::create(shell, {.cwd = home / "work"});
    tracker->emit_for("t1", ss::edge::Spawned{});
    const auto generation = tracker->generation();

    bench::print_load("start");
    std::vector<double> ours, node;
    std::uint64_t delta_lines = 0, delta_allocs = 0, all_allocs = 0, reader_allocs = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto before = allocations.load(), reader_before = mine;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto at = mine;
            tracker->on_line("t1", "stdout", lines[i], generation);
            if (delta[i]) {
                ++delta_lines;
                delta_allocs += mine - at;
            }
        }
        ss::emitter(shell)->flush();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        all_allocs += allocations.load() - before;
        reader_allocs += mine - reader_before;
        ours.push_back(static_cast<double>(lines.size()) / secs);
        auto theirs = node_lines_per_second(file, turns);
        if (!theirs) return 2;
        node.push_back(*theirs);
        std::printf("round %d: %.0f lines/s read and emitted, node %.0f lines/s (%.2fx)\n", round + 1, ours.back(), node.back(),
                    ours.back() / node.back());
    }
    const double n = static_cast<double>(lines.size()) * rounds;
    const double ratio = median(ours) / median(node);
    const double per_line = static_cast<double>(all_allocs) / n;
    std::printf("lines %zu a round, %d rounds, events %llu: median %.0f lines/s against node's JSON.parse + the same fields out "
                "%.0f lines/s = %.2fx; allocations per line: %.1f in all, %.1f on the reading thread, %.2f on a "
                "content_block_delta line\n",
                lines.size(), rounds, static_cast<unsigned long long>(tracker->inner().term_seq), median(ours), median(node),
                ratio, per_line, static_cast<double>(reader_allocs) / n,
                delta_lines ? static_cast<double>(delta_allocs) / static_cast<double>(delta_lines) : 0.0);
    bench::print_load("end");
    ss::shutdown_emitter();
    std::fclose(out);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return ratio >= 1.0 && per_line <= 10.0 ? 0 : bench::GOAL_MISSED;
}
