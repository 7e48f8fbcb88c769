// The control point's round trip: `agents_request_status` for an unknown id (Agents Mode on) over
// the socket, from 1 and from 16 concurrent clients (one connection per request, as the relay
// makes), and through kestrune-mcp's relay (one JSON-RPC tools/call per request). Prints p50 and
// p99 of each.
//   bench_app_control [requests per client, default 400]
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "machine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives an empty descriptor when the connection fails, which main also uses to find out whether
// the app is listening yet.
common::UniqueFd connect_to(const fs::path& sock) {
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminator too, so the path must be shorter than sun_path. The one main builds
    // has 42 characters, 43 bytes with the terminator.
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// One request, its whole reply; false when the reply is not the unknown-request error.
bool round_trip(const fs::path& sock, const std::string& line) {
    auto fd = connect_to(sock);
    if (!fd) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
    // benchmark. A partial send counts as a failure.
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    std::string reply;
    char buf[4096];
    // The reply ends where the peer closes the connection, not at a newline, so the measured time
    // includes that close.
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    return reply.find("demande inconnue") != std::string::npos;
}

// Times are in microseconds, and stay 0 when there are no samples.
struct Figures {
    double p50 = 0, p99 = 0;
    std::size_t failed = 0;
};

Figures figures(std::vector<double> us, std::size_t failed) {
    std::sort(us.begin(), us.end());
    // The index is the truncated product, capped at the last sample: of 400 sorted times, p50 is
    // index 200 and p99 index 396.
    auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99), failed};
}

// Each thread writes only to its own slot of times and failed. Both are sized before the threads
// start and never resized, so no lock is needed.
Figures socket_run(const fs::path& sock, const std::string& line, int clients, int per_client) {
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<std::size_t> failed(static_cast<std::size_t>(clients));
    {
        // The jthreads join at the end of this block; the merge below must stay outside it, or it
        // would read slots still being written.
        std::vector<std::jthread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < per_client; ++i) {
                    const auto t0 = Clock::now();
                    const bool ok = round_trip(sock, line);
                    // Failed requests are timed as well, so a run with failures has their times in
                    // its percentiles.
                    times[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    if (!ok) ++failed[c];
                }
            });
    }
    std::vector<double> all;
    std::size_t bad = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), times[c].begin(), times[c].end());
        bad += failed[c];
    }
    return figures(std::move(all), bad);
}

// Bytes after the newline stay in pending for the next call, so one stream must keep the same
// string. The 10 seconds cover the whole line, not each read; a timeout, an end of input or an
// error gives nullopt.
std::optional<std::string> read_line(int fd, std::string& pending) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

Figures relay_run(const fs::path& home, int count) {
    common::process::Spec invocation{.program = KESTRUNE_MCP_BIN};
    invocation.clear_env = true;
    invocation.env = {{"HOME", home.native()}, {"PATH", "/usr/bin:/bin"}, {"KESTRUNE_TERM_ID", "bench"}};
    invocation.in = invocation.out = common::process::Stdio::Pipe;
    invocation.err = common::process::Stdio::Null;
    auto child = common::process::spawn(invocation);
    // With no relay to ask, every request counts as failed.
    if (!child) return {0, 0, static_cast<std::size_t>(count)};
    // Borrowed descriptors: the child's pipes still own them, and the input is closed through its
    // pipe below.
    const int in = child->stdin_pipe().get(), out = child->stdout_pipe().get();
    std::string pending;
    auto send = [&](const std::string& s) { return ::write(in, s.data(), s.size()) == static_cast<ssize_t>(s.size()); };
    // The handshake stays outside the timing. The reply to id 0 is read and dropped, or it would
    // be taken for the first call's; the notification after it has no id and gets no reply, so
    // none is awaited.
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n");
    (void)read_line(out, pending);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    std::vector<double> us;
    std::size_t failed = 0;
    for (int i = 1; i <= count; ++i) {
        const std::string call = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                 R"(,"method":"tools/call","params":{"name":"agents_request_status","arguments":{"id":"0123456789abcdef"}}})" "\n";
        // One call is in flight at a time, and its answer is the next line read; the id in the
        // reply is not compared.
        const auto t0 = Clock::now();
        send(call);
        auto line = read_line(out, pending);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!line || line->find("demande inconnue") == std::string::npos) ++failed;
    }
    // Closing the input tells the relay that no more requests come. It must precede the wait,
    // which would otherwise hold on a relay still reading.
    child->stdin_pipe().reset();
    child->wait();
    return figures(std::move(us), failed);
}

void print(const char* what, const Figures& f) {
    std::printf("%-34s p50 %8.1f µs   p99 %8.1f µs   failed %zu\n", what, f.p50, f.p99, f.failed);
}

} // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0: nothing is measured and the figures print as 0.
    const int per_client = argc > 1 ? std::atoi(argv[1]) : 400;
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/kcb-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path home = tmpl;
    fs::create_directories(home / ".kestrune");
    std::ofstream(home / ".kestrune" / "agents-switch.json") << R"({"enabled":true})";
    common::process::Spec app{.program = APPCORE_BIN};
    app.env = {{"HOME", home.native()},
               {"KESTRUNE_LOG", "warn"},
               {"KESTRUNE_NPM_REGISTRY", bench::NO_REGISTRY},
               {"KESTRUNE_AGENTS_HOME", (home / "agents").native()}};
    // The pipe keeps the app's input open for the whole run; closing it at the end is the signal
    // to finish.
    app.in = common::process::Stdio::Pipe;
    app.out = app.err = common::process::Stdio::Null;
    auto core = common::process::spawn(app);
    if (!core) {
        std::fprintf(stderr, "appcore: %s\n", core.error().c_str());
        return 1;
    }
    const fs::path sock = home / ".kestrune" / "run" / "control.sock";
    // Up to 400 tries 25 ms apart, about 10 seconds. If the app never listens the runs go ahead
    // and count failures. The token is read after this wait, once the app has had time to start.
    for (int i = 0; i < 400 && !connect_to(sock); ++i) std::this_thread::sleep_for(25ms);
    const std::string line = R"({"args":{"id":"0123456789abcdef"},"token":")" + slurp(home / ".kestrune" / "run" / "control.token") +
                             R"(","tool":"agents_request_status"})" "\n";
    (void)socket_run(sock, line, 1, 50); // warm up
    print("socket, 1 client", socket_run(sock, line, 1, per_client));
    // With the default count this makes 16 × 400 = 6,400 samples, pooled before the percentiles
    // are taken.
    print("socket, 16 concurrent clients", socket_run(sock, line, 16, per_client));
    print("kestrune-mcp relay, 1 client", relay_run(home, per_client));
    // The home is removed only after the app has ended, since it is still the app's working data
    // until then.
    core->stdin_pipe().reset();
    core->wait();
    fs::remove_all(home);
    return 0;
}
