#pragma once
// The only way out of the daemon's Chromium: a CONNECT proxy on 127.0.0.1 that asks for a
// password drawn at each launch and vets every destination before it connects, so that a page can
// never reach this server's own services or its private network. A Policy serves a client that
// can read anything given to it (a sandboxed command) instead: no password, an allow list.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/thread.hpp"

namespace dudove::browser::egress {

// One IP address, with a port where it is a destination.
struct Endpoint {
    bool v6 = false;
    std::array<std::uint8_t, 16> addr{}; // IPv4 in the first 4 bytes
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    static std::optional<Endpoint> parse(std::string_view ip, std::uint16_t port = 0);
    std::string text() const; // without the port
};

struct Limits {
    std::chrono::milliseconds head_deadline{10'000};
    std::chrono::milliseconds dns_timeout{5'000};
    std::size_t max_pending = 64;
    std::size_t max_tunnels = 256;
    std::size_t max_resolving = 32;
};

// At most one warning per key and window; the rest only counted.
class LogLimiter {
public:
    explicit LogLimiter(const common::Clock& clock = common::SystemClock::instance(),
                        std::chrono::milliseconds window = std::chrono::seconds(30))
        : clock_(clock), window_(window) {}
    // The number suppressed since the last warning when one is to be logged now.
    std::optional<std::uint64_t> check(std::string_view key);

private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        std::uint64_t suppressed = 0;
    };
    const common::Clock& clock_;
    std::chrono::milliseconds window_;
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> keys_;
};

using Resolver = std::function<std::expected<std::vector<Endpoint>, std::string>(const std::string& host, std::uint16_t port)>;
using MachineAddresses = std::function<std::expected<std::vector<Endpoint>, std::string>()>;
// A connected socket to the vetted address within the time limit, or nothing.
using Connector = std::function<common::UniqueFd(const Endpoint& to, std::chrono::milliseconds limit)>;

// The system's: name resolution, the interfaces' addresses, a plain TCP connect.
std::expected<std::vector<Endpoint>, std::string> system_resolve(const std::string& host, std::uint16_t port);
std::expected<std::vector<Endpoint>, std::string> machine_addresses();
common::UniqueFd system_connect(const Endpoint& to, std::chrono::milliseconds limit);

bool is_private_or_local(const Endpoint& a);
std::optional<Endpoint> embedded_ipv4(const Endpoint& a);
// host:port, [v6]:port, or a host alone (port 443).
std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view target);

struct Seams {
    Resolver resolver = system_resolve;
    MachineAddresses machine_addresses = egress::machine_addresses;
    Connector connector = system_connect;
    Limits limits{};
    const common::Clock* clock = &common::SystemClock::instance();
};

// Who the proxy serves and what it lets through; the defaults are the browser's.
struct Policy {
    std::string who = "navigateur"; // the log lines' prefix
    // Asks for the password drawn at launch. Off for a client that can read whatever it is given,
    // for which a password would guard nothing: such a proxy holds to `admit` instead and lives
    // only as long as that client.
    bool password = true;
    bool plain_http = false; // forwards http:// requests besides CONNECT
    // Why a host is refused by its name, before any lookup; nothing when admitted.
    std::function<std::optional<std::string>(const std::string& host, std::uint16_t port)> admit;
    // Private networks and this machine's addresses refused; otherwise only loopback,
    // link-local and unspecified ones, which lead back to this machine or its cloud host.
    bool public_only = true;
    // Each refused host, from the connection's thread.
    std::function<void(const std::string& host)> on_refused;
};

// Loopback, link-local (the cloud's metadata service) or unspecified, also inside IPv6.
bool is_local(const Endpoint& a);

struct Shared; // the state the accept and connection threads share

class Egress {
public:
    static std::expected<std::unique_ptr<Egress>, std::string> launch(Seams seams = {}, Policy policy = {});
    ~Egress(); // stop
    Egress(const Egress&) = delete;
    Egress& operator=(const Egress&) = delete;

    std::uint16_t port() const { return port_; }
    // "kestrune" and a copy of the password.
    std::pair<std::string, std::string> credentials() const { return {"kestrune", password_}; }
    // --proxy-server=http://127.0.0.1:{port}, --proxy-bypass-list=<-loopback>
    std::vector<std::string> proxy_args() const;

private:
    Egress() = default;
    void stop();

    std::string password_;
    std::uint16_t port_ = 0;
    std::shared_ptr<Shared> shared_;
    // Owned here: the connections and the lookups they start are joined after the accept loop.
    std::unique_ptr<common::ThreadGroup> conns_, lookups_;
    std::jthread accept_;
};

} // namespace dudove::browser::egress
