// The API's pace against a static server: GET /status on the real daemon (its own process, home,
// logger and route table), one request per connection as the server demands, at 1, 16 and 64
// connections in flight from one client thread; the same load on one worker of Debian's nginx serving the very body with
// "Connection: close" and no access log, as the anchor. The rounds interleave the two servers so
// that both meet the same machine. For each round and level: requests per second, p50 and p99,
// the ratio, and the CPU time each server spent per request; then the median ratios against the
// goals, with the load average.
//   bench_http_bench [seconds per level and round, default 3] [rounds, default 3]
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "closed_loop.hpp"
#include "daemon_harness.hpp"
#include "machine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Result;

// The whole response to one request on a fresh connection.
std::string fetch(std::uint16_t port, const std::string& request) {
    auto fd = bench::connect_loopback(port);
    if (!fd) return {};
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// One request on a fresh connection, read to the server's close. False on any failure.
bool one_request(std::uint16_t port, const std::string& request) {
    auto fd = bench::connect_loopback(port);
    if (!fd) return false;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    char buf[4096];
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) return false;
        if (n == 0) break;
        if (got == 0 && (n < 12 || std::string_view(buf, 12) != "HTTP/1.1 200")) return false;
        got += static_cast<std::size_t>(n);
    }
    return got > 0;
}

// `clients` connections kept in flight by one thread, as wrk drives a server: each sends its
// request once connected and, once the server has closed it, is replaced by a fresh one. Blocking
// clients on threads of their own would make the scheduler, not the server, the bottleneck of a
// single-threaded server.
Result load(std::uint16_t port, const std::string& request, int clients, std::chrono::milliseconds length) {
    common::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    struct Conn {
        common::UniqueFd fd;
        Clock::time_point start;
        std::size_t sent = 0, got = 0;
        bool ok = true;
    };
    std::vector<Conn> conns(static_cast<std::size_t>(clients));
    std::vector<double> lat;
    lat.reserve(1 << 16);
    Result r; // its errors; the rest once the load is over
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto open = [&](std::size_t i) {
        Conn& c = conns[i];
        c = Conn{common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), Clock::now()};
        if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            ++r.errors;
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd.get(), &ev);
        return true;
    };
    const auto start = Clock::now(), until = start + length;
    for (std::size_t i = 0; i < conns.size(); ++i) open(i);
    std::vector<epoll_event> events(conns.size());
    char buf[4096];
    while (Clock::now() < until) {
        const int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < n; ++e) {
            const std::size_t i = events[e].data.u64;
            Conn& c = conns[i];
            bool done = (events[e].events & EPOLLERR) != 0;
            if (!done && c.sent < request.size() && (events[e].events & EPOLLOUT)) {
                const ssize_t w = ::send(c.fd.get(), request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (w > 0) c.sent += static_cast<std::size_t>(w);
                else if (errno != EAGAIN) done = true;
                if (c.sent == request.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u64 = i;
                    ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
                }
            }
            if (!done && (events[e].events & (EPOLLIN | EPOLLHUP))) {
                for (;;) {
                    const ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
                    if (got > 0) {
                        if (c.got == 0 && (got < 12 || std::string_view(buf, 12) != "HTTP/1.1 200")) c.ok = false;
                        c.got += static_cast<std::size_t>(got);
                        continue;
                    }
                    if (got == 0 || errno != EAGAIN) done = true;
                    break;
                }
            }
            if (!done) continue;
            if (c.ok && c.got > 0) lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.start).count());
            else ++r.errors;
            c.fd.reset();
            open(i);
        }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return bench::summarize(std::move(lat), elapsed.count(), r.errors);
}

std::uint16_t free_port() {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool wait_listening(std::uint16_t port, const std::string& request) {
    for (int i = 0; i < 100; ++i) {
        if (one_request(port, request)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// nginx on a free loopback port with its own prefix, one worker, one static JSON body, no
// keep-alive, no access log.
std::optional<common::process::Child> start_nginx(const fs::path& dir, std::uint16_t port, const std::string& body) {
    const char* candidates[] = {"/usr/sbin/nginx", "/usr/bin/nginx"};
    std::string bin;
    for (const char* c : candidates)
        if (fs::exists(c)) bin = c;
    if (bin.empty()) return std::nullopt;
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "nginx.conf") << "worker_processes 1;\n"
                                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "logs/error.log").string() << " warn;\n"
                                      << "events { worker_connections 4096; }\n"
                                      << "http {\n"
                                      << "  access_log off;\n"
                                      << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                      << "  keepalive_timeout 0;\n"
                                      << "  server {\n"
                                      << "    listen 127.0.0.1:" << port << ";\n"
                                      << "    location / { default_type application/json; return 200 '" << body
                                      << "'; }\n"
                                      << "  }\n"
                                      << "}\n";
    common::process::Spec cmd;
    cmd.program = bin;
    cmd.args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;", "-e",
                 (dir / "logs/error.log").string()};
    cmd.out = common::process::Stdio::Null;
    cmd.err = common::process::Stdio::Null;
    cmd.new_process_group = true;
    auto child = common::process::spawn(cmd);
    if (!child) return std::nullopt;
    return std::move(*child);
}

// CPU seconds (user and system) that the processes have spent so far.
double cpu_seconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) {
        const std::string stat = bench::slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        std::string field;
        for (char c : stat.substr(close + 2)) {
            if (c == ' ') fields.push_back(std::exchange(field, {}));
            else field += c;
        }
        // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        if (fields.size() > 13) total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str()));
    }
    return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// nginx's workers: the children of its master process.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = bench::slurp(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

struct Measured {
    Result r;
    double cpu_us_per_request = 0;
};

Measured measure(std::uint16_t port, const std::string& request, int clients, std::chrono::milliseconds length,
                 const std::vector<pid_t>& server) {
    const double before = cpu_seconds(server);
    Measured m{load(port, request, clients, length), 0};
    const double spent = cpu_seconds(server) - before;
    const double requests = m.r.rps * std::chrono::duration<double>(length).count();
    if (requests > 0) m.cpu_us_per_request = spent * 1e6 / requests;
    return m;
}

void print(const char* who, int clients, const Measured& m) {
    std::printf("%-8s %3d clients  %9.0f req/s  p50 %6.3f ms  p99 %6.3f ms  CPU %6.1f µs/req  errors %zu\n", who,
                clients, m.r.rps, m.r.p50_ms, m.r.p99_ms, m.cpu_us_per_request, m.r.errors);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::chrono::milliseconds length(argc > 1 ? std::stoi(argv[1]) * 1000 : 3000);
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
    auto temp = bench::temp_home("http-bench");
    if (!temp) return 1;
    const fs::path dir = temp->dir, home = temp->home;
    bench::print_load("start");

    // The daemon as it runs: its own process, home, log file and routes.
    auto daemon = bench::start_daemon(home, dir / "daemon.err");
    if (!daemon) return 1;
    const std::uint16_t port = daemon->port;
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + daemon->token + "\r\n\r\n";
    auto stop_daemon = [&] {
        ::kill(daemon->pid, SIGTERM);
        int status = 0;
        ::waitpid(daemon->pid, &status, 0);
    };
    if (!wait_listening(port, request)) {
        std::fprintf(stderr, "GET /status is not answered 200\n");
        stop_daemon();
        return 1;
    }
    // nginx answers the very body the daemon gave.
    const std::string first = fetch(port, request);
    const std::string status_body = first.substr(first.find("\r\n\r\n") + 4);

    const std::uint16_t nginx_port = free_port();
    const std::string nginx_request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx_port) + "\r\n\r\n";
    auto nginx = start_nginx(dir / "nginx", nginx_port, status_body);
    if (!nginx || !wait_listening(nginx_port, nginx_request)) {
        std::fprintf(stderr, "nginx is missing or does not answer: run `make deps` (it installs nginx); no anchor, no figures\n");
        if (nginx) nginx->kill_group(SIGKILL);
        stop_daemon();
        fs::remove_all(dir);
        return 1;
    }
    const std::vector<pid_t> ours{daemon->pid};
    const std::vector<pid_t> workers = children_of(nginx->pid());

    std::printf("GET /status, one request per connection, one client thread keeping 1, 16 or 64 in flight; anchor: "
                "nginx, %zu worker, static body, no access log\n",
                workers.size());
    const int levels[] = {1, 16, 64};
    std::map<int, std::vector<double>> ratio, p99_gap, cpu_ratio;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d  (%s)\n", round, bench::load_average().c_str());
        for (int clients : levels) {
            const Measured a = measure(port, request, clients, length, ours);
            const Measured b = measure(nginx_port, nginx_request, clients, length, workers);
            print("dudove", clients, a);
            print("nginx", clients, b);
            const double r = b.r.rps > 0 ? a.r.rps / b.r.rps : 0.0;
            std::printf("ratio    %3d clients  %.2f\n", clients, r);
            ratio[clients].push_back(r);
            p99_gap[clients].push_back(a.r.p99_ms - b.r.p99_ms);
            if (b.cpu_us_per_request > 0) cpu_ratio[clients].push_back(a.cpu_us_per_request / b.cpu_us_per_request);
        }
    }
    std::printf("medians over %d rounds (goal: ratio >= 1.00, p99 <= nginx's + 1 ms, CPU/req <= 1.2x nginx's)\n", rounds);
    for (int clients : levels)
        std::printf("  %3d clients: ratio %.2f   p99 - nginx p99 %+.3f ms   CPU/req %.2fx nginx\n", clients,
                    median(ratio[clients]), median(p99_gap[clients]), median(cpu_ratio[clients]));
    bench::print_load("end");

    nginx->kill_group(SIGTERM);
    if (!nginx->wait_for(std::chrono::seconds(5))) nginx->kill_group(SIGKILL);
    stop_daemon();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
