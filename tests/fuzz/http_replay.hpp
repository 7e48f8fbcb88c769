#pragma once
// One request, given as raw bytes, served through the API transport's own `handle` over a local
// socket pair: what the fuzzer drives and what the corpus replay checks. The client side sends
// the bytes and closes its writing half, so no read ever waits for a deadline.
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <string>
#include <string_view>
#include <thread>

#include "api/http.hpp"

namespace test_support {

inline constexpr std::string_view REPLAY_TOKEN = "replay-token";
inline constexpr std::uint16_t REPLAY_PORT = 4242; // requests name Host 127.0.0.1:4242
inline constexpr std::size_t REPLAY_MAX = 64 * 1024; // what a socket pair holds unread

inline dudove::api::Endpoint replay_endpoint() {
    using namespace std::chrono_literals;
    dudove::api::Endpoint ep{std::make_shared<dudove::api::Slots>(), std::make_shared<dudove::events::Bus>(),
                             [](const dudove::api::Req& r) {
                                 return dudove::api::Reply{
                                     200, common::json::Json{{"len", r.body.size()}, {"url", r.url}}};
                             }};
    ep.ping_every = 1ms; // an event stream ends at its first ping after the client left
    return ep;
}

// A lone connection's place: parked here, never given to anyone else.
class HeldPlace final : public dudove::api::Parking {
public:
    explicit HeldPlace(std::optional<dudove::api::Slot> slot) : slot_(std::move(slot)) {}
    void park(dudove::api::Slot slot) override { slot_ = std::move(slot); }
    std::optional<dudove::api::Slot> unpark() override { return std::exchange(slot_, std::nullopt); }
    std::optional<dudove::api::Slot> claim() override { return std::nullopt; }

private:
    std::optional<dudove::api::Slot> slot_;
};

// What the server wrote back. An event stream is cut once its head has arrived.
inline std::string replay(const dudove::api::Endpoint& ep, std::string_view bytes) {
    static const dudove::api::Auth auth = dudove::api::Auth::make(REPLAY_TOKEN, REPLAY_PORT);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    common::UniqueFd client(sv[0]), server(sv[1]);
    bytes = bytes.substr(0, REPLAY_MAX);
    while (!bytes.empty()) {
        const ssize_t n = ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue; // the fuzzer's timer
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(client.get(), SHUT_WR);
    auto slot = dudove::api::Slot::take(ep.slots->open_connections, dudove::api::Slots::max_connections);
    std::thread worker([&ep, fd = std::move(server), place = HeldPlace(std::move(slot))]() mutable {
        dudove::api::handle(ep, std::move(fd), auth, place);
    });
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.find("text/event-stream") != std::string::npos && out.find("\r\n\r\n") != std::string::npos) break;
    }
    client.reset();
    worker.join();
    return out;
}

} // namespace test_support
