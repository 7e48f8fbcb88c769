// Loopback load on the API server, one request per connection as the server demands, at 1, 16
// and 64 concurrent clients; then the same load on Debian's nginx serving a static JSON body with
// "Connection: close", for scale. Prints requests per second, p50 and p99 latency, and the ratio.
//   bench_http_bench [seconds per level, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "api/server.hpp"
#include "common/fd.hpp"
#include "common/process.hpp"
#include "daemon_harness.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Result {
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t errors = 0;
};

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

Result load(std::uint16_t port, const std::string& request, int clients, std::chrono::milliseconds length) {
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
                const bool ok = one_request(port, request);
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
    Result r;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), lat[c].begin(), lat[c].end());
        r.errors += errors[c];
    }
    std::sort(all.begin(), all.end());
    r.rps = static_cast<double>(all.size()) / elapsed.count();
    if (!all.empty()) {
        r.p50_ms = all[all.size() / 2];
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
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

// nginx on a free loopback port with its own prefix, one static JSON body, no keep-alive.
std::optional<common::process::Child> start_nginx(const fs::path& dir, std::uint16_t port, const std::string& body) {
    const char* candidates[] = {"/usr/sbin/nginx", "/usr/bin/nginx"};
    std::string bin;
    for (const char* c : candidates)
        if (fs::exists(c)) bin = c;
    if (bin.empty()) return std::nullopt;
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "nginx.conf") << "worker_processes auto;\n"
                                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "logs/error.log").string() << " warn;\n"
                                      << "events { worker_connections 4096; }\n"
                                      << "http {\n"
                                      << "  access_log " << (dir / "logs/access.log").string() << ";\n"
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

void print(const char* who, int clients, const Result& r) {
    std::printf("%-8s %3d clients  %9.0f req/s  p50 %6.3f ms  p99 %6.3f ms  errors %zu\n", who, clients, r.rps,
                r.p50_ms, r.p99_ms, r.errors);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::chrono::milliseconds length(argc > 1 ? std::stoi(argv[1]) * 1000 : 3000);
    const fs::path dir = fs::temp_directory_path() / ("http-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The daemon writes its log to a file: so does the bench, one line per request.
    spdlog::set_default_logger(spdlog::basic_logger_mt("bench", (dir / "dudove.log").string()));

    // The daemon's own server on a temporary home, with the real route table.
    const std::string token = "bench-token-0123456789abcdef0123456789abcdef";
    fs::create_directories(dir / "home");
    auto ctx = std::shared_ptr<dudove::runner::Ctx>(
        dudove::runner::Ctx::create(dudove::home::Home{dir / "home"}, "/nonexistent/claude", "/nonexistent/dudove"));
    auto serving = dudove::api::serve(dudove::api::Daemon::create(ctx), 0, token);
    if (!serving) {
        std::fprintf(stderr, "%s\n", serving.error().c_str());
        return 1;
    }
    serving->thread.detach();
    const std::uint16_t port = serving->port;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // GET /status with the token when its route answers; until then GET /hello, which the
    // transport answers itself (HMAC included) after the same head reading and Host check.
    std::string request = "GET /status HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n";
    std::string target = "GET /status";
    if (!one_request(port, request)) {
        request = "GET /hello?nonce=" + std::string(64, 'c') + " HTTP/1.1\r\n" + host + "\r\n";
        target = "GET /hello (GET /status not served yet)";
    }
    std::printf("dudove target: %s\n", target.c_str());
    // nginx answers the very body the daemon gave.
    const std::string first = fetch(port, request);
    const std::string status_body = first.substr(first.find("\r\n\r\n") + 4);

    const std::uint16_t nginx_port = free_port();
    const std::string nginx_request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx_port) + "\r\n\r\n";
    auto nginx = start_nginx(dir / "nginx", nginx_port, status_body);
    const bool have_nginx = nginx && wait_listening(nginx_port, nginx_request);
    if (!have_nginx) std::printf("nginx not available: comparison skipped\n");

    const int levels[] = {1, 16, 64};
    std::optional<double> ratio16;
    std::optional<double> p99_16;
    for (int clients : levels) {
        const Result ours = load(port, request, clients, length);
        print("dudove", clients, ours);
        if (clients == 16) p99_16 = ours.p99_ms;
        if (have_nginx) {
            const Result theirs = load(nginx_port, nginx_request, clients, length);
            print("nginx", clients, theirs);
            std::printf("ratio    %3d clients  %.2f\n", clients, theirs.rps > 0 ? ours.rps / theirs.rps : 0.0);
            if (clients == 16) ratio16 = theirs.rps > 0 ? ours.rps / theirs.rps : 0.0;
        }
    }
    if (ratio16) std::printf("target at 16 clients: ratio %.2f (>= 0.60), ", *ratio16);
    if (p99_16) std::printf("p99 %.3f ms (< 5 ms)\n", *p99_16);
    if (nginx) {
        nginx->kill_group(SIGTERM);
        if (!nginx->wait_for(std::chrono::seconds(5))) nginx->kill_group(SIGKILL);
    }
    spdlog::default_logger()->flush();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
