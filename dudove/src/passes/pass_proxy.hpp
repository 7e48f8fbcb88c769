#pragma once
// The proxy a job pass's commands go out through. The CLI's sandbox would otherwise start one of
// its own and hand its password to the commands in their environment (HTTP_PROXY=http://user:pass@…),
// where they read it; this one asks for none: it listens on loopback only while its pass runs and
// lets through only the hosts the pass was granted, refusing local names and local addresses.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dudove::oneshot {

// Why `host`:`port` stays out, nothing when it may go: a denied rule wins over an allowed one,
// and a host neither allows is refused. Rules are written as the sandbox's settings take them:
// "example.com", "*.example.com" (its subdomains only), "*" (any host), each with an optional
// ":port"; IPv6 in brackets. Hosts are compared as a browser reads them ("0x7f.1" is 127.0.0.1).
std::optional<std::string> host_refusal(std::span<const std::string> allowed, std::span<const std::string_view> denied,
                                        std::string_view host, std::uint16_t port);

class PassProxy {
public:
    // Serves `agent`'s pass, letting through `allowed` less the Chief's denied domains.
    static std::expected<std::unique_ptr<PassProxy>, std::string> launch(std::string agent, std::vector<std::string> allowed);
    ~PassProxy();
    PassProxy(const PassProxy&) = delete;
    PassProxy& operator=(const PassProxy&) = delete;

    std::uint16_t port() const;
    // The hosts refused so far, each once, at most net_refusal::MAX_HOSTS.
    std::vector<std::string> refused_hosts() const;

    struct State;

private:
    PassProxy() = default;
    std::shared_ptr<State> state_;
};

} // namespace dudove::oneshot
