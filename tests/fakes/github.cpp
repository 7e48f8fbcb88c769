#include "github.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/thread.hpp"
#include "loopback.hpp"

namespace fakes {

namespace {

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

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
    return requests_;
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
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    GithubRequest req;
    const std::string head = data.substr(0, head_end);
    auto lines = common::text::split(head, '\n');
    std::size_t length = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (i == 0) {
            auto parts = common::text::split(line, ' ');
            if (parts.size() >= 2) req.method = std::string(parts[0]), req.target = std::string(parts[1]);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(common::text::trim_ascii(line.substr(colon + 1)));
        if (common::text::ascii_iequals(name, "content-length")) length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    req.json = common::json::parse(req.body).value_or(common::json::Json(nullptr));

    std::pair<int, std::string> reply{404, R"({"message":"Not Found"})"};
    {
        std::lock_guard lock(mu_);
        if (auto it = script_.find({req.method, req.target}); it != script_.end()) reply = it->second;
        requests_.push_back(std::move(req));
    }
    send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             reply.first, reply.second.size(), reply.second));
}

} // namespace fakes
