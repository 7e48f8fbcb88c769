/*
 * Serves one connection at a time on a background thread: accept, read one request, record it and
 * pick its reply under the mutex, then answer and close. The test's thread takes the same mutex to
 * replace the script or copy the recorded requests.
 */
#pragma once
// A loopback HTTP stand-in that answers each request with the next scripted reply (the last one
// again once the script is used up) and keeps every request whole: line, headers and body.
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_request.hpp"
#include "loopback.hpp"

namespace test_support {

class RecordingServer {
public:
    struct Reply {
        int status = 200;
        std::string body = "{}";
    };

    explicit RecordingServer(std::vector<Reply> script = {{}}) : script_(script.begin(), script.end()) {
        if (auto bound = bind_loopback()) {
            port_ = bound->port;
            fd_ = bound->fd.release();
        }
        // Started in the body because serve uses members declared after thread_, which must be
        // built first. If the bind failed, fd_ is still -1, so accept4 fails and the thread ends
        // at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a blocked accept4. The close waits for the join, so that the descriptor's
    // number can't be reused while serve still accepts on it.
    ~RecordingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mu_);
        script_.assign(replies.begin(), replies.end());
    }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            auto req = read_http_request(conn);
            Reply reply;
            {
                std::lock_guard lock(mu_);
                // Recorded before the reply goes out, so a client that has its answer finds its
                // request in requests().
                if (req) requests_.push_back(*req);
                if (!script_.empty()) reply = script_.front();
                // With replies A and B, three requests get A, B, B. An empty script gives the
                // default Reply.
                if (script_.size() > 1) script_.pop_front();
            }
            send_http_reply(conn, reply.status, reply.body);
            ::close(conn);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::deque<Reply> script_;
    std::vector<HttpRequest> requests_;
};

} // namespace test_support
