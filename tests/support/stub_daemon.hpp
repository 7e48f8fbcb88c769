#pragma once
// A daemon stand-in on loopback for the link's route tests: it proves its identity on /hello as
// the daemon does, answers every other request through a route of the test, and is reached as a
// registered machine through an in-process forward, or as a peer built straight on its port.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api_stub.hpp"
#include "common/hello.hpp"
#include "link/remote.hpp"
#include "link_support.hpp"

namespace link_test {

class StubDaemon {
public:
    using Route = std::function<std::pair<int, std::string>(const test_support::ApiStub::Request&)>;

    StubDaemon() { route([](const auto&) { return std::pair{200, std::string("{}")}; }); }

    void route(Route r) {
        stub_.answer_by([this, r = std::move(r)](const test_support::ApiStub::Request& req) -> std::pair<int, std::string> {
            if (req.target.starts_with("/hello")) {
                const auto at = req.target.find("nonce=");
                const std::string nonce = at == std::string::npos ? "" : req.target.substr(at + 6);
                return {200, fmt::format(R"({{"port":{},"proof":"{}","service":"kestrune-dudove","version":"2.8.117"}})",
                                         port(), common::hello::proof(token(), port(), nonce))};
            }
            return r(req);
        });
    }
    std::uint16_t port() const { return stub_.port(); }
    static std::string token() { return std::string(64, 'e'); }
    std::string info_json() const {
        return fmt::format(R"({{"port": {}, "token": "{}", "version": "2.8.117", "pid": 1}})", port(), token());
    }
    // Requests other than the identity proof.
    std::vector<test_support::ApiStub::Request> requests() const {
        std::vector<test_support::ApiStub::Request> out;
        for (auto& r : stub_.requests())
            if (!r.target.starts_with("/hello")) out.push_back(r);
        return out;
    }
    std::shared_ptr<app::link::remote::Peer> peer(const std::string& id) const {
        const std::uint16_t p = port();
        return std::make_shared<app::link::remote::Peer>(
            id, [p]() -> std::expected<app::link::LinkInfo, app::link::LinkError> { return app::link::LinkInfo{token(), "2.8.117", 0, 0, p, p}; },
            [](const app::link::LinkInfo&) {});
    }

private:
    test_support::ApiStub stub_;
};

// The remote information of each machine, told apart by the ssh host in the command.
class HostsRunner final : public app::link::ssh::Runner {
public:
    std::map<std::string, std::function<std::string()>> info;
    std::expected<app::link::ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>& args,
                                                           std::chrono::milliseconds) override {
        for (const auto& [host, read] : info)
            for (const auto& a : args)
                if (a == host || a.ends_with("@" + host)) return app::link::ssh::Output{read(), "", 0};
        return app::link::ssh::Output{"", "ssh: Could not resolve hostname", 255};
    }
};

// The daemon handle of a test: the registry and sync files in `dir`, this Mac's daemon at `home`,
// machines reached by `runner` over loopback tunnels that prove their daemon quickly.
inline app::link::remote::Ctx loop_ctx(const std::filesystem::path& dir, const std::filesystem::path& sync_file,
                                       const std::filesystem::path& home, std::shared_ptr<app::link::ssh::Runner> runner) {
    using namespace std::chrono_literals;
    return app::link::remote::Ctx{
        dir / "agents-machines.json", dir / sync_file, home,
        std::make_shared<app::link::Tunnels>(std::move(runner), std::make_shared<LoopForwarder>(),
                                             app::link::TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
        std::make_shared<app::link::remote::Seen>(), {}};
}

} // namespace link_test
