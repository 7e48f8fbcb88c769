// The process watch of N Grok turns (default 8) that linger in silence holding a loopback TCP
// connection, past 15 s of idle on the injected clock: every poll (200 ms) scans each turn's
// process tree and its sockets. Prints the CPU the watches take, in percent of one core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "engines/grok.hpp"

namespace fs = std::filesystem;
using namespace app::engines::grok;

namespace {

// Stands in for the session side of a turn: output and session ids are dropped, and no result is
// ever reported as seen.
class SilentPort final : public TurnPort {
public:
    std::uint64_t turn_start() override { return ++turns_; }
    void lines_done(std::uint64_t) override {}
    void turn_abort(std::string_view) override {}
    void set_session_id(std::string_view) override {}
    bool result_seen() override { return false; }
    std::expected<std::unique_ptr<Reader>, common::Error> read(common::UniqueFd, bool, int) override { return std::make_unique<Reader>(); }
    std::expected<void, common::Error> emit_line(std::string_view) override { return {}; }
    std::atomic<std::int64_t>& last_output_ms() override { return out_; }
    std::atomic<std::int64_t>& last_input_ms() override { return in_; }
    std::atomic<bool>& in_flight() override { return flight_; }

private:
    std::atomic<std::int64_t> out_{0}, in_{0};
    std::atomic<bool> flight_{false};
    std::uint64_t turns_ = 0;
};

// User plus system time of this process, all its threads together. RUSAGE_SELF leaves children
// out, so what the spawned turns burn themselves is not in the figure.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::atoi(argv[1]) : 8;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so from here tmpl is the real directory: HOME, each
    // turn's cwd, and what is removed at the end.
    if (!::mkdtemp(tmpl)) return 1;
    ::setenv("HOME", tmpl, 1);
    ::setenv("PATH", (fs::path(FAKE_GROK_BIN).parent_path().native() + ":/usr/bin:/bin").c_str(), 1);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port lets the kernel pick a free port at bind; getsockname below reads it
    // back for the children.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::setenv("FAKE_GROK_TCP_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);

    // Declared before the registry, which keeps a pointer to it, so it is destroyed after it.
    common::ManualClock clock;
    GrokRegistry registry({.clock = &clock});
    std::vector<std::shared_ptr<GrokSpec>> turn_recs;
    std::vector<int> accepted;
    for (int i = 0; i < turns; ++i) {
        auto turn_rec = std::make_shared<GrokSpec>(SpecSettings{.cwd = tmpl}, "00000000-0000-4000-8000-00000000000" + std::to_string(i), true,
                                               std::make_shared<SilentPort>());
        registry.insert("t" + std::to_string(i), turn_rec);
        if (auto r = run_turn(registry, turn_rec, "t" + std::to_string(i), "mode:tcp"); !r) {
            std::fprintf(stderr, "%s\n", r.error().text.c_str());
            return 1;
        }
        // Blocks until a connection arrives, so no turn starts before the previous one's is up.
        // The descriptor is kept because closing it would end the connection the watch has to
        // find.
        accepted.push_back(::accept(listener, nullptr, nullptr));
        turn_recs.push_back(turn_rec);
    }
    // Moved once, after every turn is connected, so that all are past the idle limit together: 20
    // s against 15 s.
    clock.advance_ms(20'000);
    // Real time, room for about two polls, so the change to idle falls before the first CPU
    // reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    int alive = 0;
    // A pid of 0 counts as ended. Read before shutdown, which would stop the turns.
    for (auto& s : turn_recs) alive += s->pid.load() != 0;
    // For example, 0.05 s of CPU over 10 s prints 0.50 %.
    std::printf("%d turns watched (%d still running) over %.1f s: %.2f %% of one core\n", turns, alive, wall, 100.0 * cpu / wall);
    registry.shutdown();
    for (int fd : accepted) ::close(fd);
    fs::remove_all(tmpl);
    // A turn that ended early was not watched throughout, so the run then counts as failed.
    return alive == turns ? 0 : 1;
}
