#include "postforme.hpp"

#include <sys/socket.h>

#include <cctype>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/thread.hpp"
#include "loopback.hpp"

namespace fakes {

namespace {

using common::json::Json;

constexpr std::string_view ACCOUNTS = "/v1/social-accounts";
constexpr std::string_view AUTH_URL = "/v1/social-accounts/auth-url";

bool known_platform(std::string_view p) {
    for (std::string_view k : {"instagram", "facebook", "tiktok", "tiktok_business", "youtube", "threads", "pinterest"})
        if (p == k) return true;
    return false;
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> query_of(std::string_view target) {
    std::map<std::string, std::string> out;
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return out;
    for (std::string_view pair : common::text::split(target.substr(q + 1), '&')) {
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
    }
    return out;
}

} // namespace

std::expected<std::unique_ptr<FakePostForMe>, std::string> FakePostForMe::start(std::string key) {
    std::unique_ptr<FakePostForMe> server(new FakePostForMe());
    server->key_ = std::move(key);
    auto bound = test_support::bind_loopback();
    if (!bound) return std::unexpected(bound.error());
    server->port_ = bound->port;
    server->listen_ = std::move(bound->fd);
    FakePostForMe* self = server.get();
    auto acceptor = common::spawn_owned("postforme", [self](std::stop_token stop) { self->accept_loop(stop); });
    if (!acceptor) return std::unexpected(acceptor.error());
    server->acceptor_ = std::move(*acceptor);
    return server;
}

FakePostForMe::~FakePostForMe() {
    if (acceptor_.joinable()) {
        acceptor_.request_stop();
        ::shutdown(listen_.get(), SHUT_RDWR);
        acceptor_.join();
    }
}

std::string FakePostForMe::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakePostForMe::add_account(PostForMeAccount account) {
    std::lock_guard lock(mu_);
    accounts_.push_back(std::move(account));
}

void FakePostForMe::force(const std::string& method, const std::string& path, int status, std::string body,
                          std::string headers) {
    std::lock_guard lock(mu_);
    forced_[{method, path}] = {status, std::move(body), std::move(headers)};
}

std::vector<test_support::HttpRequest> FakePostForMe::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakePostForMe::accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        common::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (stop.stop_requested()) return;
            continue;
        }
        serve(fd.get());
    }
}

void FakePostForMe::serve(int fd) {
    auto req = test_support::read_http_request(fd);
    if (!req) return;
    Answer reply;
    {
        std::lock_guard lock(mu_);
        reply = answer(*req);
        requests_.push_back(std::move(*req));
    }
    test_support::send_http_reply(fd, reply.status, reply.body, reply.headers);
}

// Called with the lock held.
FakePostForMe::Answer FakePostForMe::answer(const test_support::HttpRequest& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (auto it = forced_.find({req.method, path}); it != forced_.end()) return it->second;
    if (req.header("Authorization") != "Bearer " + key_)
        return {401, R"({"message":"Unauthorized","statusCode":401})"};

    if (req.method == "GET" && path == ACCOUNTS) {
        const auto query = query_of(req.target);
        const auto wanted = [&](const char* k) { return query.contains(k) ? query.at(k) : std::string(); };
        Json data = Json::array();
        for (const auto& a : accounts_) {
            if (!wanted("platform").empty() && a.platform != wanted("platform")) continue;
            std::string_view name = a.username;
            while (name.starts_with('@')) name.remove_prefix(1);
            if (!wanted("username").empty() && !common::text::ascii_iequals(name, wanted("username"))) continue;
            data.push_back({{"id", "spc_" + a.username},
                            {"platform", a.platform},
                            {"username", a.username},
                            {"external_id", a.external_id.empty() ? Json(nullptr) : Json(a.external_id)},
                            {"status", "disconnected"}});
        }
        const std::size_t total = data.size();
        return {200, common::json::compact(Json{{"data", std::move(data)},
                                                {"meta", {{"total", total}, {"offset", 0}, {"limit", 20}}}})};
    }
    if (req.method == "POST" && path == AUTH_URL) {
        if (!req.json.is_object() || !req.json.contains("platform") || !req.json["platform"].is_string() ||
            !known_platform(req.json["platform"].get<std::string>()))
            return {400, R"({"message":"platform must be a supported platform","statusCode":400})"};
        const std::string platform = req.json["platform"];
        ++links_;
        return {200, common::json::compact(
                         Json{{"url", fmt::format("https://connect.postforme.test/{}/auth?state=st{:04}", platform, links_)},
                              {"platform", platform}})};
    }
    return {404, R"({"message":"Not Found","statusCode":404})"};
}

} // namespace fakes
