// The socket's life: the stream made and closed, the TCP connection to the bridge, and the kinds
// of its errors. The handshake, reading and writing are compiled apart.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "browser_relay/browser_sync_stream.hpp"

namespace app::browser_relay::browser_sync {

Socket::Socket() : stream_(std::make_unique<Stream>()) {}

Socket::~Socket() {
    beast::error_code ec;
    stream_->ws.next_layer().close(ec);
    // Lets the outstanding read end (aborted) before the stream goes.
    stream_->ioc.restart();
    stream_->ioc.poll();
}

bool Socket::Stream::run_until(const bool& flag, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ioc.restart();
            ioc.poll();
            return flag;
        }
        ioc.restart();
        ioc.run_one_for(deadline - now);
    }
    return true;
}

namespace {

std::optional<tcp::endpoint> loopback_endpoint(const addrinfo* found, std::uint16_t port) {
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) continue;
            std::array<unsigned char, 4> bytes{};
            std::memcpy(bytes.data(), &in->sin_addr, 4);
            return tcp::endpoint(asio::ip::address_v4(bytes), port);
        }
        if (ai->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
            return tcp::endpoint(asio::ip::address_v6::loopback(), port);
        }
    }
    return std::nullopt;
}

} // namespace

std::expected<void, Socket::ConnectError> Socket::connect(const addrinfo* found, std::uint16_t port,
                                                         milliseconds limit) {
    const auto endpoint = loopback_endpoint(found, port);
    if (!endpoint) return std::unexpected(ConnectError{true, {}});
    auto& tcp_socket = stream_->ws.next_layer();
    bool connected = false;
    beast::error_code ec;
    tcp_socket.async_connect(*endpoint, [&](beast::error_code result) {
        ec = result;
        connected = true;
    });
    if (!stream_->run_until(connected, limit)) {
        tcp_socket.close(ec);
        stream_->run_until(connected, milliseconds{1000});
        return std::unexpected(ConnectError{false, "TimedOut"});
    }
    if (ec) return std::unexpected(ConnectError{false, error_kind(ec)});
    tcp_socket.set_option(tcp::no_delay(true), ec);
    return {};
}

int Socket::native_handle() { return stream_->ws.next_layer().native_handle(); }

std::string error_kind(const beast::error_code& ec) {
    if (ec == asio::error::connection_refused) return "ConnectionRefused";
    if (ec == asio::error::timed_out || ec == beast::error::timeout) return "TimedOut";
    if (ec == asio::error::connection_reset) return "ConnectionReset";
    if (ec == asio::error::host_unreachable) return "HostUnreachable";
    if (ec == asio::error::network_unreachable) return "NetworkUnreachable";
    if (ec == boost::system::errc::address_not_available) return "AddrNotAvailable";
    if (ec == asio::error::access_denied) return "PermissionDenied";
    return "Other";
}

} // namespace app::browser_relay::browser_sync
