#pragma once
// A loopback stand-in for the Post for Me social-posting API: the two calls the daemon makes for a
// connection link, behind the service's bearer key. It knows a list of connected accounts, answers
// the lookup from it and hands out a fresh https link per request; a test may force the answer of
// either call. Every request is recorded. One connection at a time, each closed after its answer.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "http_request.hpp"

namespace fakes {

struct PostForMeAccount {
    std::string platform;
    std::string username;
    std::string external_id; // empty: the account has none
};

class FakePostForMe {
public:
    static std::expected<std::unique_ptr<FakePostForMe>, std::string> start(std::string key);
    ~FakePostForMe();
    FakePostForMe(const FakePostForMe&) = delete;
    FakePostForMe& operator=(const FakePostForMe&) = delete;

    std::string base() const;
    std::uint16_t port() const { return port_; }
    void add_account(PostForMeAccount account);
    // Every later `method path` (the path without its query) gets this status and raw body, with
    // these extra header lines (each ending in "\r\n").
    void force(const std::string& method, const std::string& path, int status, std::string body,
               std::string headers = {});
    std::vector<test_support::HttpRequest> requests() const;

private:
    FakePostForMe() = default;
    void accept_loop(std::stop_token stop);
    void serve(int fd);
    struct Answer {
        int status = 200;
        std::string body;
        std::string headers = {};
    };
    Answer answer(const test_support::HttpRequest& req);

    std::string key_;
    common::UniqueFd listen_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<PostForMeAccount> accounts_;
    std::map<std::pair<std::string, std::string>, Answer> forced_;
    std::vector<test_support::HttpRequest> requests_;
    std::uint64_t links_ = 0;
    std::jthread acceptor_;
};

} // namespace fakes
