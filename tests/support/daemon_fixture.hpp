#pragma once
// The real kestrune-dudove executable started on a temporary home, and plain HTTP to its port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.hpp"

namespace daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;

// One started daemon process, its output kept in files of the test's folder.
struct Proc {
    pid_t pid = -1;
    fs::path out, err;
    std::optional<int> status;

    // The exit status (or 128 + signal), waiting at most `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status) {
            int st = 0;
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return status;
    }
    bool alive() { return !wait_for(0ms); }
    std::string stdout_text() const { return slurp(out); }
    std::string stderr_text() const { return slurp(err); }
    ~Proc() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            wait_for(5s);
        }
    }
};

class Daemon : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (HasFatalFailure()) return;
        home_ = dir_ / "home";
        env_ = {{"PATH", "/usr/bin:/bin"},
                {"HOME", dir_.string()},
                {"KESTRUNE_AGENTS_HOME", home_.string()},
                {"KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN}};
        // A sanitized daemon reports with the same options (and suppressions) as the suite.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env_[name] = value;
    }
    std::unique_ptr<Proc> start(const std::vector<std::string>& args, const std::string& input = "",
                                std::map<std::string, std::string> extra = {}, bool closed_stdout = false) {
        auto p = std::make_unique<Proc>();
        int n = ++runs_;
        p->out = dir_ / ("out-" + std::to_string(n));
        p->err = dir_ / ("err-" + std::to_string(n));
        fs::path in = dir_ / ("in-" + std::to_string(n));
        std::ofstream(in, std::ios::binary) << input;

        std::map<std::string, std::string> env = env_;
        for (auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> env_text;
        for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text{DUDOVE_BIN};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        int pipe_fds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        if (closed_stdout) {
            // A pipe whose reader is gone: every write to stdout fails.
            EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
            ::close(pipe_fds[0]);
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, p->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addopen(&actions, 2, p->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (cwd_) posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());
        EXPECT_EQ(::posix_spawn(&p->pid, DUDOVE_BIN, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (closed_stdout) ::close(pipe_fds[1]);
        return p;
    }

    int run(const std::vector<std::string>& args, Proc** keep = nullptr) {
        last_ = start(args);
        auto st = last_->wait_for(10s);
        if (keep) *keep = last_.get();
        return st.value_or(-1);
    }

    fs::path info_path() const { return home_ / "dudove.json"; }

    // Waits for the daemon's dudove.json naming `pid`.
    nlohmann::ordered_json wait_ready(Proc& p) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && p.alive()) {
            std::string text = slurp(info_path());
            auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
            if (!doc.is_discarded() && doc.value("pid", -1) == p.pid) return doc;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "daemon not ready; stderr: " << p.stderr_text();
        return {};
    }

    std::string logs() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(home_ / "logs")) all += slurp(e.path());
        return all;
    }

    // The log lines reach the file through a background writer: wait for them a little.
    bool wait_log(const std::string& needle) const {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (logs().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    fs::path home_;
    std::map<std::string, std::string> env_;
    std::optional<fs::path> cwd_;
    std::unique_ptr<Proc> last_;
    int runs_ = 0;
};

// GET `path` on the daemon's port with its token: the whole response.
inline std::string http_get(std::uint16_t port, const std::string& token, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return resp;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The whole exchange for raw request bytes.
inline std::string http_raw(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string resp;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return resp;
}

// The body of an HTTP response, and its status.
inline std::pair<int, nlohmann::json> status_and_body(const std::string& response) {
    if (response.size() < 12) return {0, nullptr};
    int status = std::atoi(response.substr(9, 3).c_str());
    auto at = response.find("\r\n\r\n");
    auto body = nlohmann::json::parse(at == std::string::npos ? "" : response.substr(at + 4), nullptr, false);
    return {status, body.is_discarded() ? nlohmann::json() : body};
}

// One request with a JSON body: the status and the body of the answer.
inline std::pair<int, nlohmann::json> http_json(std::uint16_t port, const std::string& token, const std::string& method,
                                         const std::string& path, const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    return status_and_body(http_raw(port, req));
}

// The daemon's /events stream, read on its own thread: every "data:" line, kept in order.
class EventStream {
public:
    bool open(std::uint16_t port, const std::string& token) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
        reader_ = std::thread([this] { read(); });
        return true;
    }
    ~EventStream() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // The first event after the last one taken that holds `needle`; empty after `limit`.
    std::string next(const std::string& needle, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mu_);
        std::string found;
        cv_.wait_for(lock, limit, [&] {
            for (; taken_ < events_.size(); ++taken_)
                if (events_[taken_].find(needle) != std::string::npos) {
                    found = events_[taken_++];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    void read() {
        std::string pending;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                if (!pending.starts_with("data: ")) continue;
                std::lock_guard lock(mu_);
                events_.push_back(pending.substr(6, nl - 6));
                cv_.notify_all();
            }
        }
    }

    int fd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::size_t taken_ = 0;
    std::thread reader_;
};

// A daemon started with `serve` and its event stream. It ends before its home is removed, also when
// an assertion cut the test short.
class ServedDaemon : public Daemon {
protected:
    void TearDown() override {
        events_.reset();
        daemon_.reset();
        Daemon::TearDown();
    }
    void serve() {
        daemon_ = start({"serve"});
        auto info = wait_ready(*daemon_);
        ASSERT_FALSE(info.empty());
        port_ = static_cast<std::uint16_t>(info["port"].get<int>());
        token_ = info["token"];
        events_ = std::make_unique<EventStream>();
        ASSERT_TRUE(events_->open(port_, token_));
    }

    std::unique_ptr<Proc> daemon_;
    std::unique_ptr<EventStream> events_;
    std::uint16_t port_ = 0;
    std::string token_;
};

} // namespace daemon_test
