#pragma once
// A loopback stand-in for the daemon's API: it counts connections, keeps every request it reads
// (method, target, headers, body) and answers each with scripted bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "loopback.hpp"

namespace test_support {

// A port of 127.0.0.1 held but not listening: a connection to it is refused.
class ClosedPort {
public:
    ClosedPort() {
        auto bound = bind_loopback(false);
        if (!bound) return;
        fd_ = std::move(bound->fd);
        port_ = bound->port;
    }
    std::uint16_t port() const { return port_; }

private:
    common::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

class ApiStub {
public:
    struct Request {
        std::string method, target, body;
        std::map<std::string, std::string> headers; // names in lower case
    };

    ApiStub() {
        if (auto bound = bind_loopback()) {
            fd_ = std::move(bound->fd);
            port_ = bound->port;
        }
        thread_ = std::jthread([this] { serve(); });
    }
    ~ApiStub() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    ApiStub(const ApiStub&) = delete;
    ApiStub& operator=(const ApiStub&) = delete;

    std::uint16_t port() const { return port_; }

    // Every later request gets this status and JSON (or other) body.
    void answer(int status, const std::string& body, const std::string& extra_headers = "") {
        answer_raw(http(status, body, extra_headers));
    }
    // Every later request gets exactly these bytes, then the connection is closed.
    void answer_raw(std::string bytes) {
        std::lock_guard lock(mu_);
        reply_ = std::move(bytes);
        queued_.clear();
        hold_ = false;
    }
    // The next requests get these replies in turn, the later ones the last of them.
    void answer_in_turn(const std::vector<std::pair<int, std::string>>& replies) {
        std::lock_guard lock(mu_);
        queued_.clear();
        for (const auto& [status, body] : replies) queued_.push_back(http(status, body));
        if (!queued_.empty()) reply_ = queued_.back();
        hold_ = false;
    }
    // Every later request answered by `route` (status, JSON body); it runs on the stub's thread. A
    // status of 0 closes the connection unanswered, a negative one holds it while the stub lives,
    // and 1 sends the body as the whole raw reply.
    void answer_by(std::function<std::pair<int, std::string>(const Request&)> route) {
        std::lock_guard lock(mu_);
        route_ = std::move(route);
        queued_.clear();
        hold_ = false;
    }
    // Every later request is read and never answered while the stub lives.
    void hold() {
        std::lock_guard lock(mu_);
        hold_ = true;
    }

    int connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    static std::string http(int status, const std::string& body, const std::string& extra_headers = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

    void serve() {
        for (;;) {
            common::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            {
                std::lock_guard lock(mu_);
                if (stop_) return;
                ++connections_;
            }
            timeval patience{10, 0}; // a client that never writes cannot keep the stub from ending
            ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            Request request = read_request(conn.get());
            std::unique_lock lock(mu_);
            requests_.push_back(std::move(request));
            if (hold_) cv_.wait(lock, [&] { return stop_; });
            if (stop_) return;
            std::string out = reply_;
            if (route_) {
                auto route = route_;
                const Request seen = requests_.back();
                lock.unlock();
                const auto [status, body] = route(seen);
                lock.lock();
                // Below 0: never answered; 0: the connection closed without an answer.
                if (status < 0) cv_.wait(lock, [&] { return stop_; });
                if (stop_) return;
                out = status == 0 ? std::string() : status == 1 ? body : http(status, body);
            } else if (!queued_.empty()) {
                out = std::move(queued_.front());
                queued_.pop_front();
            }
            lock.unlock();
            for (std::size_t off = 0; off < out.size();) {
                ssize_t n = ::send(conn.get(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        }
    }

    static Request read_request(int fd) {
        std::string data;
        char buf[4096];
        auto more = [&] {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) data.append(buf, static_cast<std::size_t>(n));
            return n > 0;
        };
        while (data.find("\r\n\r\n") == std::string::npos)
            if (!more()) return {};
        const std::size_t head_end = data.find("\r\n\r\n");
        Request r;
        std::size_t line_end = data.find("\r\n");
        const std::string first = data.substr(0, line_end);
        r.method = first.substr(0, first.find(' '));
        r.target = first.substr(r.method.size() + 1, first.rfind(' ') - r.method.size() - 1);
        for (std::size_t at = line_end + 2; at < head_end;) {
            std::size_t end = data.find("\r\n", at);
            std::string line = data.substr(at, end - at);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
            at = end + 2;
        }
        std::size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        while (data.size() < head_end + 4 + length)
            if (!more()) break;
        r.body = data.substr(head_end + 4, length);
        return r;
    }

    common::UniqueFd fd_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool hold_ = false;
    int connections_ = 0;
    std::string reply_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    std::deque<std::string> queued_;
    std::function<std::pair<int, std::string>(const Request&)> route_;
    std::vector<Request> requests_;
    std::jthread thread_; // last: stopped and joined before the members it uses go
};

} // namespace test_support
