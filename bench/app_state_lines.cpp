// The session state tracker's reading of a chat child's output, headless: every line of a
// recorded partial-message stream through Tracker::on_line, every event it implies emitted by the
// emitter thread as one JSON line of the headless shell. Prints lines per second and the heap
// allocations per line (all lines, and the content_block_delta lines that make most of a stream).
// Usage: bench_app_state_lines [stream.jsonl] [turns]; the floor is 50 000 lines/s.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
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

int main(int argc, char** argv) {
    namespace ss = app::session_state;
    const std::string file = argc > 1 ? argv[1] : BENCH_STREAM;
    const int turns = argc > 2 ? std::atoi(argv[2]) : 5000;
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

    // One output line per event, as appcore writes them.
    std::FILE* out = std::fopen("/dev/null", "w");
    std::istringstream none;
    app::headless::Shell shell(none, out);
    auto tracker = ss::Tracker::create(shell, {.cwd = home / "work"});
    tracker->emit_for("t1", ss::edge::Spawned{});
    const auto generation = tracker->generation();

    std::uint64_t delta_lines = 0, delta_allocs = 0;
    const auto before = allocations.load(), reader_before = mine;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& line : lines) {
        const bool delta = line.find(R"("type":"content_block_delta")") != std::string::npos;
        const auto at = mine;
        tracker->on_line("t1", "stdout", line, generation);
        if (delta) {
            ++delta_lines;
            delta_allocs += mine - at;
        }
    }
    const double read_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ss::emitter(shell)->flush();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double n = static_cast<double>(lines.size());
    const auto events = tracker->inner().term_seq;
    std::printf("lines %zu, events %llu: %.0f lines/s read and emitted (%.0f lines/s read); allocations per line: %.1f in "
                "all, %.1f on the reading thread, %.2f on a content_block_delta line\n",
                lines.size(), static_cast<unsigned long long>(events), n / secs, n / read_secs,
                static_cast<double>(allocations.load() - before) / n, static_cast<double>(mine - reader_before) / n,
                delta_lines ? static_cast<double>(delta_allocs) / static_cast<double>(delta_lines) : 0.0);
    ss::shutdown_emitter();
    std::fclose(out);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return static_cast<double>(lines.size()) / secs >= 50'000 ? 0 : 1;
}
