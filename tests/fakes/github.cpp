#include "github.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/thread.hpp"
#include "http_request.hpp"
#include "loopback.hpp"

namespace fakes {

std::expected<std::unique_ptr<FakeGithub>, std::string> FakeGithub::start() {
    std::unique_ptr<FakeGithub> server(new FakeGithub());
    auto bound = test_support::bind_loopback();
    if (!bound) return std::unexpected(bound.error());
    server->port_ = bound->port;
    server->listen_ = std::move(bound->fd);
    FakeGithub* self = server.get();
    auto acceptor = common::spawn_owned("github-accept", [self](std::stop_token stop) { self->accept_loop(stop); });
    if (!acceptor) return std::unexpected(acceptor.error());
    server->acceptor_ = std::move(*acceptor);
    return server;
}

FakeGithub::~FakeGithub() {
    if (acceptor_.joinable()) {
        acceptor_.request_stop();
        ::shutdown(listen_.get(), SHUT_RDWR);
        acceptor_.join();
    }
}

std::string FakeGithub::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeGithub::answer(const std::string& method, const std::string& target, int status, std::string body) {
    std::lock_guard lock(mu_);
    script_[{method, target}] = {status, std::move(body)};
}

void FakeGithub::answer(const std::string& method, const std::string& target, int status,
                        const common::json::Json& body) {
    answer(method, target, status, common::json::compact(body));
}

std::vector<GithubRequest> FakeGithub::requests() const {
    std::lock_guard lock(mu_);
    return {requests_.begin(), requests_.end()};
}

void FakeGithub::accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        common::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (stop.stop_requested()) return;
            continue;
        }
        serve(fd.get());
    }
}

void FakeGithub::serve(int fd) {
    auto read = test_support::read_http_request(fd);
    if (!read) return;
    GithubRequest req{read->method, read->target, std::move(read->headers), std::move(read->body), std::move(read->json)};

    std::pair<int, std::string> reply{404, R"({"message":"Not Found"})"};
    {
        std::lock_guard lock(mu_);
        if (auto it = script_.find({req.method, req.target}); it != script_.end()) reply = it->second;
        requests_.push_back(std::move(req));
        if (requests_.size() > KEPT_REQUESTS) requests_.pop_front();
    }
    test_support::send_http_reply(fd, reply.first, reply.second);
}

} // namespace fakes
