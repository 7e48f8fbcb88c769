#pragma once
// A loopback HTTP server that plays the subscription usage endpoint: one scripted answer for every
// request, which it counts and keeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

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
            fd_ = bound->fd.release();
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~UsageServer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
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
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            Reply reply;
            {
                std::unique_lock lock(mu_);
                heads_.push_back(head);
                reply = reply_;
                if (reply.delay.count() > 0) cv_.wait_for(lock, reply.delay, [&] { return stop_; });
                if (stop_) {
                    ::close(conn);
                    return;
                }
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" + reply.headers +
                              "\r\n" + reply.body;
            std::size_t off = 0;
            while (off < out.size()) {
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

} // namespace test_support
