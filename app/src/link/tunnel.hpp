#pragma once
// One SSH local forward per remote machine: opened on demand, the daemon's identity proved
// through it before the token is used, reused while its ssh lives, a failure remembered for a
// few seconds, closed or replaced when told. Generations let a close or an invalidation win over
// an opening that started before it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "link/daemon_link.hpp"
#include "link/machines.hpp"
#include "link/ssh.hpp"

namespace app::link {

// One running forward.
class Forward {
public:
    virtual ~Forward() = default;
    // May reap the forward's process.
    virtual bool alive() = 0;
    // Ends the process and everything it started; idempotent.
    virtual void stop() = 0;
    // What it wrote on standard error so far, trimmed.
    virtual std::string stderr_text() = 0;
};

class Forwarder {
public:
    virtual ~Forwarder() = default;
    // io when the forward's process cannot start.
    virtual std::expected<std::unique_ptr<Forward>, common::Error> open(const machines::Machine& machine,
                                                                        std::uint16_t local_port,
                                                                        std::uint16_t remote_port) = 0;
};

// `ssh -N -L`, leader of its own process group, its standard error drained on a thread.
class SshForwarder final : public Forwarder {
public:
    explicit SshForwarder(std::chrono::milliseconds stderr_pause = std::chrono::milliseconds(50))
        : stderr_pause_(stderr_pause) {}
    std::expected<std::unique_ptr<Forward>, common::Error> open(const machines::Machine& machine, std::uint16_t local_port,
                                                                std::uint16_t remote_port) override;
    static std::vector<std::string> args(const machines::Machine& machine, std::uint16_t local_port,
                                         std::uint16_t remote_port);

private:
    std::chrono::milliseconds stderr_pause_;
};

bool local_port_taken(std::string_view stderr_text);

// Every wait of an opening, so tests run them short.
struct TunnelTiming {
    std::chrono::milliseconds identity_wait{15'000};
    std::chrono::milliseconds identity_pause{250};
    std::chrono::milliseconds hello_limit{3'000};
    std::chrono::milliseconds failure_memory{5'000};
    std::uint64_t info_limit_s = 60;
};

class Tunnels {
public:
    using Timing = TunnelTiming;
    struct Ready {
        std::optional<LinkInfo> link;
        std::optional<LinkError> failure;
    };

    Tunnels(std::shared_ptr<ssh::Runner> runner, std::shared_ptr<Forwarder> forwarder, Timing timing = {},
            const common::Clock& clock = common::SystemClock::instance());
    ~Tunnels();
    Tunnels(const Tunnels&) = delete;
    Tunnels& operator=(const Tunnels&) = delete;

    std::expected<LinkInfo, LinkError> link(const machines::Machine& machine);
    Ready ready(const std::string& id);
    bool invalidate(const std::string& id, std::uint64_t serial);
    bool close(const std::string& id);
    void close_all();

private:
    struct Open {
        LinkInfo link;
        std::unique_ptr<Forward> forward;
    };
    struct State {
        std::map<std::string, Open> open;
        std::map<std::string, std::uint64_t> generations;
        std::map<std::string, std::pair<std::chrono::steady_clock::time_point, LinkError>> failures;
        bool closing = false;
    };

    std::shared_ptr<std::mutex> machine_lock(const std::string& id);
    bool cancelled(const std::string& id, std::uint64_t generation);
    std::expected<LinkInfo, LinkError> open_tunnel(const machines::Machine& machine, std::uint64_t generation);

    std::mutex locks_mu_;
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;
    std::shared_ptr<ssh::Runner> runner_;
    std::shared_ptr<Forwarder> forwarder_;
    Timing timing_;
    const common::Clock& clock_;
    std::mutex state_mu_;
    State state_;
};

} // namespace app::link
