#pragma once
// What the benchmarks share to drive the real daemon: a loopback connection, one request, and a
// daemon started on its own home with its port and token once it is ready.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"

extern char** environ;

namespace bench {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A connection to 127.0.0.1:port; empty when refused.
inline common::UniqueFd connect_loopback(std::uint16_t port) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

inline std::string request_head(std::uint16_t port, const std::string& token, const std::string& method,
                                const std::string& path, std::size_t body) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
           token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
}

// One request on a fresh connection; the status, 0 on failure.
inline int request(std::uint16_t port, const std::string& token, const std::string& method, const std::string& path,
                   const std::string& body) {
    auto fd = connect_loopback(port);
    if (!fd) return 0;
    const std::string req = request_head(port, token, method, path, body.size()) + body;
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out.size() >= 12 ? std::atoi(out.substr(9, 3).c_str()) : 0;
}

// A fresh temporary folder `dir` holding the daemon's home `dir/home` (made), with the environment
// that every program started from here reads: the home, the claude stand-in and HOME = `dir`.
struct TempHome {
    std::filesystem::path dir, home;
};

inline std::optional<TempHome> temp_home(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    TempHome t{pattern, std::filesystem::path(pattern) / "home"};
    std::error_code ec;
    std::filesystem::create_directories(t.home, ec);
    if (ec) return std::nullopt;
    ::setenv("KESTRUNE_AGENTS_HOME", t.home.c_str(), 1);
    ::setenv("KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN, 1);
    ::setenv("HOME", t.dir.c_str(), 1);
    return t;
}

struct Daemon {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string token;
};

// `DUDOVE_BIN serve` on the home of KESTRUNE_AGENTS_HOME (`home`), its stderr in `log`; none when
// it did not publish its port within 5 s.
inline std::optional<Daemon> start_daemon(const std::filesystem::path& home, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* args[] = {const_cast<char*>(DUDOVE_BIN), const_cast<char*>("serve"), nullptr};
    Daemon d;
    const int spawned = ::posix_spawn(&d.pid, DUDOVE_BIN, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    for (int i = 0; i < 500; ++i) {
        auto info = nlohmann::json::parse(slurp(home / "dudove.json"), nullptr, false);
        if (!info.is_discarded() && info.value("pid", -1) == d.pid) {
            d.port = static_cast<std::uint16_t>(info["port"].get<int>());
            d.token = info["token"];
            return d;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "daemon not ready: %s\n", slurp(log).c_str());
    return std::nullopt;
}

inline std::int64_t wall_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// The daemon's event stream: the wall-clock time each "turn_end" arrived, per agent.
class TurnEnds {
public:
    bool open(std::uint16_t port, const std::string& token) {
        fd_ = connect_loopback(port);
        if (!fd_) return false;
        const std::string req = request_head(port, token, "GET", "/events", 0);
        if (::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
        reader_ = std::jthread([this] { read(); });
        return true;
    }
    ~TurnEnds() {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    // The arrival of the agent's `n`th turn_end (1-based); 0 after 10 s without it.
    std::int64_t wait(const std::string& agent, std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ends_[agent].size() >= n; });
        return ends_[agent].size() >= n ? ends_[agent][n - 1] : 0;
    }
    // Every agent's turn_end events so far.
    std::size_t total() {
        std::lock_guard lock(mu_);
        return total_;
    }

private:
    void read() {
        std::string pending;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0;) {
            const std::int64_t at = wall_ns();
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                std::string line = pending.substr(0, nl);
                if (!line.starts_with("data: ")) continue;
                auto event = nlohmann::json::parse(line.substr(6), nullptr, false);
                if (event.is_discarded() || event.value("kind", "") != "turn_end") continue;
                std::lock_guard lock(mu_);
                ends_[event.value("agent", "")].push_back(at);
                ++total_;
                cv_.notify_all();
            }
        }
    }

    common::UniqueFd fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<std::int64_t>> ends_;
    std::size_t total_ = 0;
    std::jthread reader_;
};

} // namespace bench
