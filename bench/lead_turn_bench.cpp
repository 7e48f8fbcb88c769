// What a team adds to the start of a lead's turn, in process on a real home: the lead's record,
// its inbox note and its permission note, with 30 members and 64 waiting requests of theirs (and
// 16 of agents outside the team) judged one by one. Log lines go to a sink that drops them, so the
// figures are the work itself. Prints p50 and p99.
//   bench_lead_turn_bench [rounds, default 2000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "base/home.hpp"
#include "machine.hpp"
#include "policy/approvals.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "team/perm.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using Clock = std::chrono::steady_clock;

constexpr int MEMBERS = 30;
constexpr int PENDING = 64;
constexpr int OUTSIDE = 16;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The kinds a lead meets: local git, an internal send, a write, a read the owner keeps, a push.
permissions::Pending request(int n, const std::string& agent) {
    static const char* const lines[] = {"git status", "git log -n 5 --oneline", "git push origin main"};
    permissions::Pending p;
    p.id = "p-" + std::to_string(n);
    p.agent = agent;
    p.request_id = "r-" + std::to_string(n);
    p.asked_ms = 1'700'000'000'000 + n;
    switch (n % 5) {
    case 0:
    case 1:
    case 2: {
        const std::string line = lines[n % 3];
        p.tool = "Bash";
        p.summary = p.detail = p.digest = line;
        break;
    }
    case 3:
        p.tool = "mcp__kestrune-agent__team_send";
        p.summary = "point d'avancement pour l'équipe";
        p.detail = R"({"text": "point d'avancement"})";
        break;
    default:
        p.tool = "Read";
        p.summary = "lecture de notes.md";
        p.detail = R"({"file_path": "notes.md"})";
        break;
    }
    return p;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

    char folder[] = "/tmp/lead-turn-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    home::Home home;
    home.root = fs::path(folder) / "home";
    if (!home.ensure_layout()) return 1;

    auto lead = store::create(home, {"Lumo", "", std::nullopt, std::nullopt});
    if (!lead || !store::update(home, lead->id, [](store::AgentConfig& c) { c.lead = true; })) return 1;
    std::vector<std::string> members, outsiders;
    for (int i = 0; i < MEMBERS; ++i) {
        auto m = store::create(home, {"Membre " + std::to_string(i), "", std::nullopt, std::nullopt});
        if (!m || !store::update(home, m->id, [&](store::AgentConfig& c) { c.team = lead->id; })) return 1;
        members.push_back(m->id);
    }
    for (int i = 0; i < 4; ++i) {
        auto o = store::create(home, {"Libre " + std::to_string(i), "", std::nullopt, std::nullopt});
        if (!o) return 1;
        outsiders.push_back(o->id);
    }
    permissions::Approvals approvals;
    for (int i = 0; i < PENDING; ++i) approvals.add(request(i, members[static_cast<std::size_t>(i) % members.size()]));
    for (int i = 0; i < OUTSIDE; ++i) approvals.add(request(PENDING + i, outsiders[static_cast<std::size_t>(i) % 4]));
    for (int i = 0; i < 12; ++i)
        if (!team::inbox::deposit(home, lead->id, {i, members[0], "Membre 0", "point " + std::to_string(i), false, false}))
            return 1;

    bench::print_load("début");
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    std::string last;
    for (int i = 0; i < rounds + 50; ++i) {
        const auto start = Clock::now();
        auto record = store::get(home, lead->id);
        std::string prompt = "message";
        if (record) {
            if (auto note = team::inbox::turn_note(home, *record)) prompt += "\n\n" + *note;
            if (auto note = team::perm::turn_note(home, *record, approvals.list())) prompt += "\n\n" + *note;
        }
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= 50) micros.push_back(took);
        last = std::move(prompt);
    }
    bench::print_load("fin");
    std::printf("tour d'un sous-chef : %d membres, %d demandes de l'équipe (+%d d'ailleurs), %d tours\n", MEMBERS,
                PENDING, OUTSIDE, rounds);
    std::printf("p50 %.0f µs   p99 %.0f µs\n", percentile(micros, 0.50), percentile(micros, 0.99));
    std::printf("texte ajouté :%s\n", last.substr(std::string("message").size()).c_str());
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
