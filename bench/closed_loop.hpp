// A closed-loop load: each client sends its next request as soon as its last one is answered,
// for a fixed time; latencies of the answered requests, failures counted apart.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

struct Result {
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t errors = 0;
};

// The rate and percentiles of the answered requests' latencies (ms) over `seconds`.
inline Result summarize(std::vector<double> all, double seconds, std::size_t errors) {
    std::sort(all.begin(), all.end());
    Result r;
    r.errors = errors;
    r.rps = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) {
        r.p50_ms = all[all.size() / 2];
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

// `one` makes one request and says whether it succeeded; it is called from `clients` threads.
template <class One>
Result closed_loop(int clients, std::chrono::milliseconds length, const One& one) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::size_t> errors(clients, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            lat[c].reserve(1 << 16);
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                const bool ok = one();
                const std::chrono::duration<double, std::milli> dt = Clock::now() - t0;
                if (ok) lat[c].push_back(dt.count());
                else ++errors[c];
            }
        });
    }
    std::this_thread::sleep_for(length);
    stop = true;
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::vector<double> all;
    std::size_t failed = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), lat[c].begin(), lat[c].end());
        failed += errors[c];
    }
    return summarize(std::move(all), elapsed.count(), failed);
}

} // namespace bench
