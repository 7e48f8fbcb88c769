#pragma once
// What every benchmark states beside its figures: the machine's load at the time, since a ratio
// taken on a busy machine says less than one taken on a quiet one.
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

// The app asks the public registry for the CLI's versions as it starts: a benchmark sends it to a
// closed port instead, as the tests do, so that no figure waits on the network.
inline constexpr const char* NO_REGISTRY = "http://127.0.0.1:9";

// A goal missed is a figure, not a fault: it has an exit status of its own, so that whoever runs the
// benchmarks tells one that was slow on a busy machine from one that broke (any other non-zero status).
inline constexpr int GOAL_MISSED = 3;

// "load average 1.23 0.98 0.75" (1, 5 and 15 minutes), "load average ?" when unreadable.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    if (!(in >> one >> five >> fifteen)) return "load average ?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "load average %.2f %.2f %.2f", one, five, fifteen);
    return buf;
}

inline void print_load(const char* when) {
    std::printf("[%s] %s\n", when, load_average().c_str());
    std::fflush(stdout);
}

} // namespace bench
