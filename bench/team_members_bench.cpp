// What the owner's team views cost on a real daemon: GET /teams/{id}/members with 30 members whose
// message logs are 20 MB each (each member's last message is read from the end of its log), then,
// in process, the team tick over 30 leads. Prints p50 and p99 and the load.
//   bench_team_members_bench [rounds, default 200]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "base/home.hpp"
#include "daemon_harness.hpp"
#include "events/message_log.hpp"
#include "machine.hpp"
#include "store/store.hpp"
#include "team/tick.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using Clock = std::chrono::steady_clock;

constexpr int MEMBERS = 30;
constexpr int LEADS = 30;
constexpr std::size_t LOG_BYTES = 20u << 20;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A log of about LOG_BYTES of ordinary lines, written once and copied to every member.
bool write_log(const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string text(400, 'x');
    std::size_t written = 0;
    for (std::uint64_t id = 1; written < LOG_BYTES; ++id) {
        const std::string line = R"({"id":)" + std::to_string(id) + R"(,"ms":)" + std::to_string(1'700'000'000'000 + id) +
                                 R"(,"role":"agent","text":")" + text + "\"}\n";
        out << line;
        written += line.size();
    }
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::signal(SIGPIPE, SIG_IGN);
    auto temp = bench::temp_home("team-members-bench");
    if (!temp) return 1;
    const fs::path dir = temp->dir, home_dir = temp->home;
    bench::print_load("début");

    home::Home home{home_dir};
    if (!home.ensure_layout()) return 1;
    std::vector<std::string> leads;
    for (int l = 0; l < LEADS; ++l) {
        auto lead = store::create(home, {"Chef " + std::to_string(l), "", std::nullopt, std::nullopt});
        if (!lead || !store::update(home, lead->id, [](store::AgentConfig& c) { c.lead = true; })) return 1;
        leads.push_back(lead->id);
    }
    const fs::path sample = dir / "sample.jsonl";
    std::vector<std::string> members;
    if (!write_log(sample)) return 1;
    for (int i = 0; i < MEMBERS; ++i) {
        auto m = store::create(home, {"Membre " + std::to_string(i), "", std::nullopt, std::nullopt});
        if (!m || !store::update(home, m->id, [&](store::AgentConfig& c) { c.team = leads[0]; })) return 1;
        members.push_back(m->id);
    }
    // The logs land once the daemon is up: its start-up would go through all 600 MB of them.
    auto daemon = bench::start_daemon(home_dir, dir / "daemon.err");
    if (!daemon) return 1;
    for (const auto& m : members)
        fs::copy_file(sample, home.agent_dir(m) / events::log_file_name, fs::copy_options::overwrite_existing);
    int code = 0;
    std::vector<double> ms;
    const std::string path = "/teams/" + leads[0] + "/members";
    for (int i = 0; i < rounds + 10; ++i) {
        const auto start = Clock::now();
        const int status = bench::request(daemon->port, daemon->token, "GET", path, "");
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (status != 200) {
            std::fprintf(stderr, "GET %s → %d\n", path.c_str(), status);
            code = 1;
            break;
        }
        if (i >= 10) ms.push_back(took);
    }
    ::kill(daemon->pid, SIGTERM);
    int wstatus = 0;
    ::waitpid(daemon->pid, &wstatus, 0);
    if (!ms.empty())
        std::printf("GET /teams/{id}/members : %d membres, journaux de %zu Mo, %d requêtes : p50 %.3f ms   p99 %.3f ms\n",
                    MEMBERS, LOG_BYTES >> 20, rounds, percentile(ms, 0.50), percentile(ms, 0.99));

    // The tick in process, its log lines dropped: 30 leads whose boards hold nothing old.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    std::vector<double> micros;
    std::size_t closed = 0;
    const auto close = [](std::string_view, const chief::actions::TgCard&, std::string_view) {};
    for (int i = 0; i < rounds * 10 + 50; ++i) {
        const auto start = Clock::now();
        closed += team::tick(home, close, home::now_ms());
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= 50) micros.push_back(took);
    }
    std::printf("tick d'équipe : %d sous-chefs, %d passes : p50 %.0f µs   p99 %.0f µs (cartes fermées : %zu)\n", LEADS,
                rounds * 10, percentile(micros, 0.50), percentile(micros, 0.99), closed);
    bench::print_load("fin");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
}
