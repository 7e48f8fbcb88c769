// GET /chief/outbox as the app's watcher calls it, on the real daemon: a full board of 100 entries
// (mails, free actions, accepted and waiting gated ones, nothing to expire), one request per
// connection at 1 and 8 concurrent clients. Prints requests per second, p50 and p99, and checks
// that the sweep that found nothing never rewrote the board.
//   bench_chief_outbox_bench [seconds per level, default 3]
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "closed_loop.hpp"
#include "daemon_harness.hpp"
#include "machine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A board the sweep keeps whole: posted now, nothing refused.
json board(std::int64_t now_ms) {
    json list = json::array();
    for (int i = 0; i < 100; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "%016x", i);
        json e = {{"id", id}, {"machine", nullptr}, {"at_ms", now_ms}};
        switch (i % 4) {
        case 0: e.update({{"kind", "send"}, {"to", "bob"}, {"text", std::string(400, 'm')}}); break;
        case 1: e.update({{"kind", "sessions"}, {"to", "*"}, {"text", ""}, {"args", {{"projet", nullptr}}}}); break;
        default:
            e.update({{"kind", "agent_create"}, {"to", "Nova"}, {"text", std::string(2000, 'a')},
                      {"args", {{"modele", nullptr}, {"nom", "Nova"}, {"role", nullptr}}},
                      {"gate", {{"card", "c" + std::to_string(i)}, {"why", "création d'un agent"},
                                {"accept", i % 4 == 2 ? json(true) : json(nullptr)}, {"decided_ms", 0}}}});
        }
        list.push_back(std::move(e));
    }
    return list;
}

using bench::Result;

Result load(std::uint16_t port, const std::string& token, int clients, std::chrono::milliseconds length) {
    return bench::closed_loop(clients, length,
                              [&] { return bench::request(port, token, "GET", "/chief/outbox", "") == 200; });
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::chrono::milliseconds length(argc > 1 ? std::stoi(argv[1]) * 1000 : 3000);
    auto temp = bench::temp_home("outbox-bench");
    if (!temp) return 1;
    const fs::path dir = temp->dir, home = temp->home;
    bench::print_load("start");

    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path outbox = home / "chief-outbox.json";
    std::ofstream(outbox) << board(now_ms).dump(2);
    struct stat before {};
    ::stat(outbox.c_str(), &before);

    auto daemon = bench::start_daemon(home, dir / "daemon.err");
    if (!daemon) return 1;
    int code = 0;
    if (bench::request(daemon->port, daemon->token, "GET", "/chief/outbox", "") != 200) {
        std::fprintf(stderr, "GET /chief/outbox is not answered 200\n");
        code = 1;
    } else {
        std::printf("GET /chief/outbox, 100 entries (%zu bytes), one request per connection\n",
                    static_cast<std::size_t>(fs::file_size(outbox)));
        for (int clients : {1, 8}) {
            const Result r = load(daemon->port, daemon->token, clients, length);
            std::printf("  %2d clients: %8.0f req/s  p50 %6.3f ms  p99 %6.3f ms  errors %zu\n", clients, r.rps, r.p50_ms,
                        r.p99_ms, r.errors);
        }
        struct stat after {};
        ::stat(outbox.c_str(), &after);
        const bool untouched = after.st_ino == before.st_ino;
        std::printf("  board rewritten by the sweeps: %s\n", untouched ? "no" : "YES");
        if (!untouched) code = 1;
    }
    bench::print_load("end");
    ::kill(daemon->pid, SIGTERM);
    int status = 0;
    ::waitpid(daemon->pid, &status, 0);
    fs::remove_all(dir);
    return code;
}
