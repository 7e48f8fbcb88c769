#pragma once
// A loopback HTTP endpoint that records each request whole and answers 204.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace app_test {

class PingServer {
public:
    PingServer() {
        auto bound = test_support::bind_loopback();
        if (!bound) return;
        port_ = bound->port;
        fd_ = std::move(bound->fd);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            common::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            std::string in;
            char buf[4096];
            for (;;) {
                const auto head = in.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const auto cl = in.find("Content-Length: ");
                    const std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                    if (in.size() >= head + 4 + len) break;
                }
                pollfd r{conn.get(), POLLIN, 0};
                if (::poll(&r, 1, 2000) <= 0) break;
                const ssize_t n = ::read(conn.get(), buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Kept before the answer: the client may be done, and the test reading, the moment it comes.
                std::lock_guard lock(mu_);
                requests_.push_back(std::move(in));
            }
            const std::string_view reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(conn.get(), reply.data(), reply.size());
        }
    }

    common::UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::jthread thread_;
};

} // namespace app_test
