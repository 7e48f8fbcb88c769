// One scheduler pass over 20 agents of 50 tasks each, none due: time and heap allocations of a
// pass, beside the bare reading of the same files (the agent list and every tasks.json) that a
// pass cannot avoid.
//   bench_scheduler_bench [passes, default 200]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "base/home.hpp"
#include "runner/ctx.hpp"
#include "scheduler/scheduler.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"
#include "machine.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

} // namespace

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace dudove;
using Clock = std::chrono::steady_clock;

struct Figure {
    double median_us = 0;
    double allocs = 0;
};

struct Samples {
    std::vector<double> times;
    std::size_t allocs = 0;

    template <class F>
    void take(F&& pass) {
        const std::size_t before = allocations.load();
        const auto t0 = Clock::now();
        pass();
        const std::chrono::duration<double, std::micro> dt = Clock::now() - t0;
        allocs += allocations.load() - before;
        times.push_back(dt.count());
    }
    Figure figure() {
        std::sort(times.begin(), times.end());
        return {times[times.size() / 2], static_cast<double>(allocs) / times.size()};
    }
};

} // namespace

int main(int argc, char** argv) {
    bench::print_load("start");
    const int passes = argc > 1 ? std::atoi(argv[1]) : 200;
    char pattern[] = "/tmp/kestrune-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    home::Home home{std::filesystem::path(pattern)};
    if (!home.ensure_layout()) return 1;
    const std::int64_t now = home::now_ms();
    for (int a = 0; a < 20; ++a) {
        auto agent = store::create(home, {"Agent " + std::to_string(a), "veille", std::nullopt, std::nullopt});
        if (!agent) return 1;
        for (int t = 0; t < 50; ++t) {
            tasks::NewTask task{"Tâche " + std::to_string(t), "fais la veille du jour et rends compte",
                                {cadence::DailyAt{static_cast<std::uint32_t>(t % 24), 30}}, {}, {},
                                tasks::Deliver::Group};
            if (!tasks::create_with(home, agent->id, task, "app", now, clock::Local{}, false)) return 1;
        }
    }
    std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home, "/bin/false", "/bin/true");
    auto scheduler = scheduler::Scheduler::create(ctx, nullptr, [](std::string_view) { return nullptr; });

    // Taken in turns, so that a busy machine weighs on both alike.
    Samples reading, passing;
    for (int i = 0; i < passes; ++i) {
        reading.take([&] {
            if (auto agents = store::list(home))
                for (const auto& a : *agents) (void)tasks::list(home, a.id);
        });
        passing.take([&] { (void)scheduler->tick(now, clock::Local{}); });
    }
    const Figure read = reading.figure(), tick = passing.figure();
    std::printf("pass over 20 agents x 50 tasks (none due), %d passes, median\n", passes);
    std::printf("  reading alone  %9.0f us  %8.0f allocations\n", read.median_us, read.allocs);
    std::printf("  scheduler pass %9.0f us  %8.0f allocations\n", tick.median_us, tick.allocs);
    std::printf("  ratio pass/reading: time %.2f, allocations %.2f\n", tick.median_us / read.median_us,
                tick.allocs / read.allocs);
    std::filesystem::remove_all(home.root);
    return 0;
}
