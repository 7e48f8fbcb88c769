#pragma once
// A loopback stand-in for GitHub's REST API, in-process for tests: each request is recorded with
// its headers in order and its body (the newest KEPT_REQUESTS of them: a fuzz run sends millions),
// and answered from a script keyed by method and target (the path with its query). Unscripted
// targets get 404 {"message": "Not Found"}. One connection at a time, each closed after its answer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/json.hpp"

namespace fakes {

struct GithubRequest {
    std::string method;
    std::string target; // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    common::json::Json json; // null when the body is not JSON
};

class FakeGithub {
public:
    static constexpr std::size_t KEPT_REQUESTS = 1000;

    static std::expected<std::unique_ptr<FakeGithub>, std::string> start();
    ~FakeGithub();
    FakeGithub(const FakeGithub&) = delete;
    FakeGithub& operator=(const FakeGithub&) = delete;

    std::string base() const;
    // Every later `method target` is answered with this status and body (raw bytes).
    void answer(const std::string& method, const std::string& target, int status, std::string body);
    void answer(const std::string& method, const std::string& target, int status, const common::json::Json& body);
    // The newest requests, oldest first.
    std::vector<GithubRequest> requests() const;

private:
    FakeGithub() = default;
    void accept_loop(std::stop_token stop);
    void serve(int fd);

    common::UniqueFd listen_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> script_;
    std::deque<GithubRequest> requests_;
    std::jthread acceptor_;
};

} // namespace fakes
