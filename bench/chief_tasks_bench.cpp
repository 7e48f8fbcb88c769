// POST /chief/tasks as agents file requests, on the real daemon, with 499 ended requests already
// in the queue (the 200 open ones the machine allows are the run's own): each filing locks,
// reads, sweeps, trims back to 500 and writes the whole file. 20 requesters file 10 requests each
// (their open cap), at 1 and then 8 clients, the queue put back between the two. Prints p50 and
// p99 of the filings and checks that each was new.
//   bench_chief_tasks_bench
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/home.hpp"
#include "daemon_harness.hpp"
#include "machine.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int REQUESTERS = 20;
constexpr int PER_REQUESTER = 10;

// 499 records of an agent that files no more, none due to expire during the run.
std::string queue_file(std::int64_t now_ms) {
    json list = json::array();
    for (int i = 0; i < 499; ++i) {
        char id[17];
        // Sixteen hex digits and the terminator fill the 17 bytes exactly; i = 498 gives
        // 00000000000001f2, so the ids are unique and of equal length.
        std::snprintf(id, sizeof id, "%016x", i);
        list.push_back({{"id", id},
                        {"type", "rendu"},
                        {"demandeur", "ancien"},
                        {"demandeur_nom", "Ancien"},
                        {"besoin", "rendu de la séquence " + std::to_string(i) + " " + std::string(300, 'b')},
                        {"raison", "trop lourd pour ce Mac"},
                        {"fichiers", {{{"chemin", "clips/a.mov"}, {"octets", 1048576}, {"sha256", std::string(64, 'e')}}}},
                        {"etat", "faite"},
                        {"accord", false},
                        {"prises", 0},
                        {"claimed_ms", nullptr},
                        {"created_ms", now_ms - 3'600'000},
                        {"updated_ms", now_ms - 3'600'000},
                        {"note", nullptr},
                        {"relances", 0}});
    }
    return list.dump(2);
}

struct Round {
    double p50_ms = 0, p99_ms = 0;
    std::size_t ok = 0, failed = 0;
};

// Sends 200 bodies through `clients` threads and times each one. The bodies are serialised before
// any thread starts, so that cost stays out of the latencies. They lie grouped by agent: indexes 0
// to 9 are the first agent's, so concurrent clients often file for the same requester.
Round file_all(std::uint16_t port, const std::string& token, const std::vector<std::string>& agents, int clients) {
    std::vector<std::string> bodies;
    for (const auto& agent : agents)
        for (int n = 0; n < PER_REQUESTER; ++n)
            bodies.push_back(json{{"agent", agent},
                                  {"type", "calcul"},
                                  {"besoin", "somme des colonnes " + std::to_string(n)},
                                  {"raison", "trop lourd"}}
                                 .dump());
    // Shared ticket counter: the atomic increment hands each index to one client, so each body is
    // sent once whatever the number of clients. A client that draws an index past the end leaves
    // its loop.
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::vector<double> lat;
    Round r;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < bodies.size(); i = next++) {
                const auto t0 = Clock::now();
                // A connection or send failure comes back as 0 and so counts as failed, like any
                // status other than 200.
                const int status = bench::request(port, token, "POST", "/chief/tasks", bodies[i]);
                // The clock stops before the lock is taken, so waiting for another client to
                // record its result is not counted as latency.
                const std::chrono::duration<double, std::milli> dt = Clock::now() - t0;
                std::lock_guard lock(mu);
                if (status == 200) {
                    lat.push_back(dt.count());
                    ++r.ok;
                } else {
                    ++r.failed;
                }
            }
        });
    // After the joins no thread touches `lat` or `r`, so both are read below without the lock.
    for (auto& t : threads) t.join();
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        r.p50_ms = lat[lat.size() / 2];
        // With all 200 answered, p50 is the sample at index 100 and p99 the one at 200 * 99 / 100
        // = 198, the second slowest.
        r.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before start_daemon: it sets the environment variables that the spawned daemon
    // inherits.
    auto temp = bench::temp_home("chief-tasks-bench");
    if (!temp) return 1;
    const fs::path dir = temp->dir, home_dir = temp->home;
    bench::print_load("start");

    dudove::home::Home home{home_dir};
    if (!home.ensure_layout()) return 1;
    std::vector<std::string> agents;
    for (int i = 0; i < REQUESTERS; ++i) {
        auto made = dudove::store::create(home, {"Agent" + std::to_string(i), "", std::nullopt, std::nullopt});
        if (!made) return 1;
        // These ids become the "agent" field of the bodies, so each requester exists in the store
        // before the daemon starts.
        agents.push_back(made->id);
    }
    const fs::path queue = home_dir / "chief-queue.json";
    auto daemon = bench::start_daemon(home_dir, dir / "daemon.err");
    if (!daemon) return 1;
    int code = 0;
    std::printf("POST /chief/tasks, 499 requests in the queue, %d new filings per round, one per connection\n",
                REQUESTERS * PER_REQUESTER);
    for (int clients : {1, 8}) {
        const std::int64_t now_ms = dudove::home::now_ms();
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before its size is read and the first request goes out. Truncating it also drops
        // the previous round's 200 filings, which would otherwise still count against each agent's
        // cap.
        std::ofstream(queue) << queue_file(now_ms);
        const std::size_t bytes = static_cast<std::size_t>(fs::file_size(queue));
        const Round r = file_all(daemon->port, daemon->token, agents, clients);
        std::printf("  %d clients: p50 %6.3f ms  p99 %6.3f ms  filed %zu  refused %zu  (queue %zu bytes)\n", clients,
                    r.p50_ms, r.p99_ms, r.ok, r.failed, bytes);
        // One refusal in either round makes the exit status 1, but the remaining round still runs.
        if (r.failed != 0) code = 1;
    }
    bench::print_load("end");
    ::kill(daemon->pid, SIGTERM);
    // The daemon is reaped before the folder is deleted, so it can no longer write there during
    // the removal.
    int status = 0;
    ::waitpid(daemon->pid, &status, 0);
    fs::remove_all(dir);
    return code;
}
