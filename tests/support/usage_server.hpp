/*
 * Answers HTTP requests one at a time from a single thread, with whatever reply was last set, and
 * keeps the head of each request for the test to look at. The test thread and the serving thread
 * share the reply, the heads and the stop flag under one mutex. The helpers after the server write
 * a login's credentials file and build a quota guard that reads this server, so the server has to
 * outlive any use of that guard.
 */
#pragma once
// A loopback HTTP server that plays the subscription usage endpoint: one scripted answer for every
// request, which it counts and keeps; and the quota guard set-ups reading it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/home.hpp"
#include "claude/quota.hpp"
#include "claude/usage.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "loopback.hpp"
#include "store/accounts.hpp"

namespace test_support {

class UsageServer {
public:
    struct Reply {
        int status = 200;
        std::string body = "{}";
        std::chrono::milliseconds delay{0};
        std::string headers = {}; // extra header lines, each ending in \r\n
    };

    UsageServer() {
        if (auto bound = test_support::bind_loopback()) {
            port_ = bound->port;
            // The descriptor is taken out of its owner and closed by the destructor instead. If
            // binding failed it stays -1, accept fails at once and the thread ends.
            fd_ = bound->fd.release();
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~UsageServer() {
        {
            std::lock_guard lock(mu_);
            // Set under the mutex so that a delayed reply cannot check the flag, miss the
            // notification and sleep out its whole delay.
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        // The descriptor is closed after the join, so its number cannot be reused while serve
        // still accepts on it.
        thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    void set(Reply reply) {
        std::lock_guard lock(mu_);
        reply_ = std::move(reply);
    }
    int requests() const {
        std::lock_guard lock(mu_);
        return static_cast<int>(heads_.size());
    }
    std::string last_head() const {
        std::lock_guard lock(mu_);
        return heads_.empty() ? std::string() : heads_.back();
    }

private:
    void serve() {
        for (;;) {
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            std::string head;
            char buf[4096];
            // Reading stops at the blank line. Body bytes that arrive in the same read stay in the
            // kept head, and the rest are not read.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            Reply reply;
            {
                std::unique_lock lock(mu_);
                // The request is counted before the delay, so a test can see it arrive while its
                // answer is still held back.
                heads_.push_back(head);
                // A copy is answered from, so a set during the delay changes the next answer and
                // not this one. The wait releases the mutex, which leaves set and the counters
                // usable meanwhile.
                reply = reply_;
                if (reply.delay.count() > 0) cv_.wait_for(lock, reply.delay, [&] { return stop_; });
                if (stop_) {
                    ::close(conn);
                    return;
                }
            }
            // The extra header lines come just before the blank line, so one without its own line
            // ending would run into it and spoil the head.
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" + reply.headers +
                              "\r\n" + reply.body;
            std::size_t off = 0;
            while (off < out.size()) {
                // A send may take part of the data, hence the loop. MSG_NOSIGNAL turns a client
                // that has hung up into an error return, where SIGPIPE would end the test process.
                ssize_t n = ::send(conn, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(conn);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    Reply reply_;
    std::vector<std::string> heads_;
};

// No keychain on the test machine: credentials come from the files only.
class NoKeychain : public dudove::quota::Keychain {
public:
    std::optional<std::string> query(std::string_view, const std::optional<std::string>&) const override { return {}; }
};

// The "perso" login subscription, its token good for an hour after `now_ms`.
inline bool perso_login(const dudove::home::Home& home, std::int64_t now_ms) {
    if (!dudove::accounts::create(home, "Perso", dudove::accounts::Kind::Login)) return false;
    // The expiry is in milliseconds: 3'600'000 is 60 × 60 × 1000, one hour.
    std::ofstream(home.root / "accounts" / "perso" / ".credentials.json")
        << common::json::Json{{"claudeAiOauth", {{"accessToken", "jeton"}, {"expiresAt", now_ms + 3'600'000}}}}.dump();
    return true;
}

// A guard evaluated once against `usage`, set to answer 99 % of the five-hour window: on for
// "perso" when its credentials are there.
inline std::shared_ptr<dudove::quota::QuotaGuard> nearly_spent_guard(const dudove::home::Home& home, UsageServer& usage,
                                                                     const common::Clock& clock) {
    using common::json::Json;
    usage.set({200, Json{{"five_hour", {{"utilization", 99}}}, {"seven_day", {{"utilization", 10}}}}.dump()});
    auto guard = dudove::quota::QuotaGuard::with_source(
        dudove::quota::UsageSource{usage.base(), true, std::make_shared<NoKeychain>()}, clock);
    // Evaluated here, after the reply is set, so the guard is returned with that answer already
    // taken into account. The credentials have to be written before this call.
    guard->evaluate(home, {"perso"}, clock.now_ms());
    return guard;
}

} // namespace test_support
