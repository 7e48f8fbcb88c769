// A small store's save while another store's file is large: appcore's `save_layout` of one project,
// timed back to back, while `update_schedule` rewrites a schedules.json of `large` schedules
// (1 KiB prompts) without pause, against the same while it rewrites one of 10 schedules, and the
// same saves with no other store saving; one appcore for each, started side by side, their rounds
// interleaved. Anchor, in the same rounds: the disk's own, the same two files' bytes written by
// common::file::write_atomic (as the stores write) from two threads of this program. Prints each
// one's layout saves a second and p50 / p99, the schedules' saves, the ratios and the load.
// Usage: bench_app_saves [rounds, default 6] [large schedules, default 5000] [seconds a round, default 2]
//   [another appcore]; the goal: the layout save's p50 beside the large file ≤ 1.1× beside the small one.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "machine.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr long SCHEDULE_IDS = 1'000'000; // replies at or above are the schedules' saves

// A home with one project and `schedules` paused schedules (none fires during the run).
fs::path make_home(int schedules) {
    char tmpl[] = "/tmp/kestrune-bench-saves-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    const fs::path dot = home / ".kestrune";
    fs::create_directories(dot);
    fs::create_directories(home / "work" / "p0");
    std::ofstream(dot / "projects.json") << R"({"projects":[{"id":"p0","path":")" << (home / "work" / "p0").native()
                                         << R"(","name":"p0","last_opened_unix_ms":1}],"active_project_id":"p0"})";
    const std::string prompt(1024, 'x');
    std::ofstream list(dot / "schedules.json");
    list << '[';
    for (int i = 0; i < schedules; ++i)
        list << (i ? "," : "") << R"({"id":"s)" << i << R"(","name":"schedule )" << i
             << R"(","target_session_id":"t","target_project_id":"p0","prompt":")" << prompt
             << R"(","cadence":{"kind":"interval","every_seconds":3600},"paused":true,"last_run_ms":null,)"
             << R"("next_run_ms":1,"created_ms":1})";
    list << ']';
    return home;
}

struct Core {
    const char* name;
    fs::path home;
    bool saves_schedules;
    std::optional<common::process::Child> child{};
    std::string pending{}; // read and not yet taken as lines
    std::vector<double> layout_ms{};
    long schedule_saves = 0;
    double seconds = 0;
};

bool start(Core& core, const char* appcore) {
    common::process::Spec invocation{.program = appcore};
    invocation.env["HOME"] = core.home.native();
    invocation.env["KESTRUNE_LOG"] = "warn";
    invocation.env["KESTRUNE_NPM_REGISTRY"] = bench::NO_REGISTRY;
    invocation.in = common::process::Stdio::Pipe;
    invocation.err = common::process::Stdio::Null;
    auto child = common::process::spawn(invocation);
    if (!child) return false;
    core.child.emplace(std::move(*child));
    return true;
}

bool send(Core& core, const std::string& line) {
    const std::string out = line + "\n";
    return ::write(core.child->stdin_pipe().get(), out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// The next reply's id (events are skipped); -1 on an error reply or the end of output.
long next_reply(Core& core) {
    for (;;) {
        for (std::size_t nl; (nl = core.pending.find('\n')) != std::string::npos;) {
            const std::string line = core.pending.substr(0, nl);
            core.pending.erase(0, nl + 1);
            if (!line.starts_with(R"({"id":)")) continue;
            if (line.find(R"(,"err":)") != std::string::npos) {
                std::fprintf(stderr, "%s: %s\n", core.name, line.c_str());
                return -1;
            }
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        char buf[4096];
        const ssize_t n = ::read(core.child->stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) return -1;
        core.pending.append(buf, static_cast<std::size_t>(n));
    }
}

std::string layout_call(long id) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"save_layout","args":{"projectId":"p0","layout":{"split":)" +
           std::to_string(id % 100) + R"(,"panes":["chat","files"]}}})";
}

std::string schedule_call(long id) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"update_schedule","args":{"args":{"id":"s1","name":"renamed )" +
           std::to_string(id) + R"("}}})";
}

// One round: layout saves one after the other for `seconds`, each timed from its call to its
// reply, with a schedules save always in flight beside them if the core saves schedules.
bool round(Core& core, double seconds) {
    const auto t0 = steady_clock::now();
    const auto until = t0 + duration<double>(seconds);
    long layout_id = 1, schedule_id = SCHEDULE_IDS;
    bool schedule_out = core.saves_schedules && send(core, schedule_call(schedule_id++));
    auto sent = steady_clock::now();
    if (!send(core, layout_call(layout_id++))) return false;
    bool layout_out = true;
    while (layout_out || schedule_out) {
        const long id = next_reply(core);
        if (id < 0) return false;
        const bool more = steady_clock::now() < until;
        if (id >= SCHEDULE_IDS) {
            ++core.schedule_saves;
            schedule_out = more && send(core, schedule_call(schedule_id++));
            continue;
        }
        core.layout_ms.push_back(duration<double, std::milli>(steady_clock::now() - sent).count());
        sent = steady_clock::now();
        layout_out = more && send(core, layout_call(layout_id++));
    }
    core.seconds += duration<double>(steady_clock::now() - t0).count();
    return true;
}

// The anchor's round: `layout` written again and again for `seconds`, each write timed, while
// another thread writes `other` to a file beside it without pause (nothing when it is empty).
struct Direct {
    const char* name;
    fs::path dir;
    std::string other;
    std::vector<double> layout_ms{};
    long other_saves = 0;
    double seconds = 0;
};

bool direct_round(Direct& anchor, const std::string& layout, double seconds) {
    std::atomic<bool> stop = false, failed = false;
    std::jthread writer;
    if (!anchor.other.empty())
        writer = std::jthread([&] {
            while (!stop) {
                if (!common::file::write_atomic(anchor.dir / "schedules.json", anchor.other)) failed = true;
                ++anchor.other_saves;
            }
        });
    const auto t0 = steady_clock::now();
    const auto until = t0 + duration<double>(seconds);
    while (steady_clock::now() < until) {
        const auto t = steady_clock::now();
        if (!common::file::write_atomic(anchor.dir / "layout.json", layout)) failed = true;
        anchor.layout_ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
    }
    stop = true;
    if (writer.joinable()) writer.join();
    anchor.seconds += duration<double>(steady_clock::now() - t0).count();
    return !failed;
}

// The file as the store writes it.
std::string as_written(const fs::path& file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = common::json::parse_ordered(text);
    return value ? common::json::pretty(*value) : text;
}

double at(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
    const int large = argc > 2 ? std::atoi(argv[2]) : 5000;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
    const char* appcore = argc > 4 ? argv[4] : APPCORE_BIN;
    std::vector<Core> cores;
    cores.push_back({.name = "beside 10 schedules", .home = make_home(10), .saves_schedules = true});
    cores.push_back({.name = "beside the large file", .home = make_home(large), .saves_schedules = true});
    cores.push_back({.name = "alone", .home = make_home(10), .saves_schedules = false});
    std::printf("schedules.json: %ju bytes beside %ju\n", static_cast<std::uintmax_t>(fs::file_size(cores[1].home / ".kestrune" / "schedules.json")),
                static_cast<std::uintmax_t>(fs::file_size(cores[0].home / ".kestrune" / "schedules.json")));
    const std::string layout = common::json::pretty(common::json::parse_ordered(R"({"split":1,"panes":["chat","files"]})").value());
    std::vector<Direct> anchors;
    anchors.push_back({.name = "beside 10 schedules", .dir = make_home(0), .other = as_written(cores[0].home / ".kestrune" / "schedules.json")});
    anchors.push_back({.name = "beside the large file", .dir = make_home(0), .other = as_written(cores[1].home / ".kestrune" / "schedules.json")});
    anchors.push_back({.name = "alone", .dir = make_home(0), .other = {}});
    bench::print_load("start");
    int status = 0;
    for (auto& core : cores)
        if (!start(core, appcore)) status = 2;
    for (int r = 0; r < rounds && status == 0; ++r) {
        for (auto& core : cores)
            if (!round(core, seconds)) status = 2;
        for (auto& anchor : anchors)
            if (!direct_round(anchor, layout, seconds)) status = 2;
    }
    for (const auto& anchor : anchors) fs::remove_all(anchor.dir);
    for (auto& core : cores) {
        if (core.child) {
            core.child->stdin_pipe().reset();
            core.child->wait();
        }
        fs::remove_all(core.home);
    }
    if (status != 0) {
        std::fprintf(stderr, "a call failed\n");
        return status;
    }
    for (std::size_t i = 0; i < cores.size(); ++i) {
        const auto& core = cores[i];
        const auto& anchor = anchors[i];
        std::printf("%-22s appcore: layout saves %6.0f a second, p50 %.2f ms, p99 %.2f ms, schedules saves %5.1f a second"
                    " | the disk: layout writes p50 %.2f ms, p99 %.2f ms, schedules writes %5.1f a second"
                    " | appcore/disk p50 %.2fx, p99 %.2fx\n",
                    core.name, static_cast<double>(core.layout_ms.size()) / core.seconds, at(core.layout_ms, 0.5),
                    at(core.layout_ms, 0.99), static_cast<double>(core.schedule_saves) / core.seconds, at(anchor.layout_ms, 0.5),
                    at(anchor.layout_ms, 0.99), static_cast<double>(anchor.other_saves) / anchor.seconds,
                    at(core.layout_ms, 0.5) / at(anchor.layout_ms, 0.5), at(core.layout_ms, 0.99) / at(anchor.layout_ms, 0.99));
    }
    const double ratio = at(cores[1].layout_ms, 0.5) / at(cores[0].layout_ms, 0.5);
    std::printf("layout save beside the large file against beside 10 schedules: p50 %.2fx, p99 %.2fx (goal p50 1.1x: %s); "
                "the disk's own: p50 %.2fx, p99 %.2fx\n",
                ratio, at(cores[1].layout_ms, 0.99) / at(cores[0].layout_ms, 0.99), ratio <= 1.1 ? "met" : "missed",
                at(anchors[1].layout_ms, 0.5) / at(anchors[0].layout_ms, 0.5), at(anchors[1].layout_ms, 0.99) / at(anchors[0].layout_ms, 0.99));
    bench::print_load("end");
    return ratio <= 1.1 ? 0 : bench::GOAL_MISSED;
}
