#pragma once
// What the link tests share: the real daemon started on a temporary home, the daemon stand-in,
// and an in-process forwarder that carries a tunnel's local port to a daemon's port as ssh -L
// would, for the tunnel rules without an sshd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "link/tunnel.hpp"
#include "temp_dir.hpp"

namespace link_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A daemon process (real or stand-in) and the dudove.json it wrote.
struct Daemon {
    test_support::TempDir dir;
    fs::path home = dir.path() / "home";
    common::process::Child child;
    std::uint16_t port = 0;
    std::string token;

    static std::unique_ptr<Daemon> start(const std::string& program, std::vector<std::string> args,
                                         const std::map<std::string, std::string>& extra_env = {}) {
        auto d = std::make_unique<Daemon>();
        fs::create_directories(d->home);
        common::process::Spec invocation;
        invocation.program = program;
        for (auto& a : args)
            if (a == "{home}") a = d->home.string();
        invocation.args = std::move(args);
        invocation.env = {{"HOME", d->dir.path().string()},
                    {"KESTRUNE_AGENTS_HOME", d->home.string()},
                    {"KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN},
                    {"ASAN_OPTIONS", "detect_leaks=0"}};
        for (const auto& [name, value] : extra_env) invocation.env[name] = value;
        invocation.out = common::process::Stdio::Null;
        invocation.err = common::process::Stdio::Null;
        invocation.new_process_group = true;
        auto c = common::process::spawn(invocation);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        if (!c) return d;
        d->child = std::move(*c);
        for (int i = 0; i < 1200; ++i) {
            auto doc = common::json::parse(test_support::slurp(d->home / "dudove.json"));
            if (doc && doc->contains("port") && doc->contains("pid") && (*doc)["pid"] == d->child.pid()) {
                d->port = (*doc)["port"].get<std::uint16_t>();
                d->token = (*doc)["token"].get<std::string>();
                return d;
            }
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "no dudove.json from " << program;
        return d;
    }
    static std::unique_ptr<Daemon> real(const std::map<std::string, std::string>& extra_env = {}) {
        return start(DUDOVE_BIN, {"serve"}, extra_env);
    }
    static std::unique_ptr<Daemon> stand_in(const std::string& mode) {
        return start(FAKE_DUDOVE_BIN, {"--home", "{home}", "--mode", mode});
    }
    std::string info_json() const { return test_support::slurp(home / "dudove.json"); }
    ~Daemon() {
        if (child.pid() > 0) child.end_group(0ms);
    }
};

inline std::uint16_t listen_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline int loopback_listener(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// What a test sees of a forward, after the tunnels dropped it too.
struct Flags {
    std::atomic<bool> dead{false};
    std::atomic<bool> stopped{false};
};

// Carries connections of a local port to 127.0.0.1:target, one at a time.
class LoopForward final : public app::link::Forward {
public:
    LoopForward(std::uint16_t local, std::uint16_t target, std::chrono::milliseconds delay, std::string err,
                std::shared_ptr<Flags> flags)
        : err_(std::move(err)), flags_(std::move(flags)) {
        const bool dead = flags_->dead;
        if (dead) return;
        listener_ = loopback_listener(local);
        thread_ = std::jthread([this, target, delay](std::stop_token st) { serve(st, target, delay); });
    }
    ~LoopForward() override { stop(); }
    bool alive() override { return !flags_->dead && !flags_->stopped; }
    void stop() override {
        if (flags_->stopped.exchange(true)) return;
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    std::string stderr_text() override { return err_; }

private:
    void serve(std::stop_token st, std::uint16_t target, std::chrono::milliseconds delay) {
        const auto from = std::chrono::steady_clock::now() + delay;
        while (!st.stop_requested()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (std::chrono::steady_clock::now() < from) {
                ::close(c); // nothing answers yet
                continue;
            }
            int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(target);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pipe_both(st, c, up);
            ::close(up);
            ::close(c);
        }
    }
    static void pipe_both(std::stop_token st, int a, int b) {
        char buf[8192];
        while (!st.stop_requested()) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    int listener_ = -1;
    std::string err_;
    std::shared_ptr<Flags> flags_;
    std::jthread thread_;
};

// Opens LoopForwards and counts them; each open may be scripted.
class LoopForwarder final : public app::link::Forwarder {
public:
    struct Script {
        bool dead = false;
        std::string err{};
        std::chrono::milliseconds delay{0};
    };
    std::function<Script(int)> script = [](int) { return Script{}; };
    std::atomic<int> opened{0};
    std::mutex mu;
    std::vector<std::shared_ptr<Flags>> forwards;

    bool alive(std::size_t i) {
        std::lock_guard lock(mu);
        return !forwards.at(i)->dead && !forwards.at(i)->stopped;
    }
    void kill(std::size_t i) {
        std::lock_guard lock(mu);
        forwards.at(i)->dead = true;
    }

    std::expected<std::unique_ptr<app::link::Forward>, common::Error> open(const app::link::machines::Machine&,
                                                                         std::uint16_t local,
                                                                         std::uint16_t remote) override {
        const Script s = script(++opened);
        auto flags = std::make_shared<Flags>();
        flags->dead = s.dead;
        {
            std::lock_guard lock(mu);
            forwards.push_back(flags);
        }
        return std::make_unique<LoopForward>(local, remote, s.delay, s.err, std::move(flags));
    }
};

// Answers the remote information read with a daemon's dudove.json, counting the reads.
class InfoRunner final : public app::link::ssh::Runner {
public:
    std::function<std::string()> info;
    std::atomic<int> runs{0};
    std::expected<app::link::ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>&,
                                                           std::chrono::milliseconds) override {
        ++runs;
        return app::link::ssh::Output{info(), "", 0};
    }
};

} // namespace link_test
