#pragma once
// A loopback HTTP server for a fuzz target's whole run: each request gets the status and body set
// for its path (the query left out), 404 {} for any other, and the connection is closed. It keeps
// no request, so that a run of millions of inputs holds no more than the first.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/fd.hpp"
#include "http_request.hpp"
#include "loopback.hpp"

namespace test_support {

class ReplyServer {
public:
    ReplyServer() {
        auto bound = bind_loopback();
        if (!bound) std::abort();
        port_ = bound->port;
        listen_ = std::move(bound->fd);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReplyServer() {
        ::shutdown(listen_.get(), SHUT_RDWR);
        thread_.join();
    }
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& path, int status, std::string body) {
        std::lock_guard lock(mu_);
        replies_[path] = {status, std::move(body)};
    }

private:
    void serve() {
        for (;;) {
            common::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            auto req = read_http_request(conn.get());
            if (!req) continue;
            std::pair<int, std::string> reply{404, "{}"};
            {
                std::lock_guard lock(mu_);
                if (auto it = replies_.find(req->target.substr(0, req->target.find('?'))); it != replies_.end())
                    reply = it->second;
            }
            send_http_reply(conn.get(), reply.first, reply.second);
        }
    }

    common::UniqueFd listen_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> replies_;
};

// A status from two bytes of the input, from 200 to 599: below 200 the client would wait for a
// final answer until its deadline.
inline int status_of(std::uint8_t low, std::uint8_t high) { return 200 + (low | (high << 8)) % 400; }

} // namespace test_support
