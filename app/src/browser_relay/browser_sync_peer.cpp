// Who serves the bridge: the owner of the server's end of a loopback connection, found in the
// kernel's socket tables. Asio's addresses keep the two families apart.
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "browser_relay/browser_sync.hpp"

namespace app::browser_relay::browser_sync {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An address and port of the socket tables, IPv4 as IPv4-mapped IPv6.
using Endpoint = std::pair<std::array<unsigned char, 16>, std::uint16_t>;

Endpoint mapped(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const auto v6 = address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
    return {v6.to_bytes(), endpoint.port()};
}

// "0100007F:1FD9" (tcp) or 32 hex digits and a port (tcp6): the kernel prints each 32-bit word of
// the address in host order.
std::optional<Endpoint> table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    std::array<unsigned char, 16> raw{};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        if (std::sscanf(std::string(hex.substr(word * 8, 8)).c_str(), "%8x", &value) != 1) return std::nullopt;
        std::memcpy(raw.data() + word * 4, &value, 4);
    }
    if (hex.size() == 8) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, raw.data(), 4);
    } else {
        bytes = raw;
    }
    unsigned port = 0;
    if (std::sscanf(std::string(text.substr(colon + 1)).c_str(), "%4x", &port) != 1) return std::nullopt;
    return Endpoint{bytes, static_cast<std::uint16_t>(port)};
}

} // namespace

std::optional<uid_t> peer_socket_uid(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t local_len = sizeof local, remote_len = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) return std::nullopt;
    tcp::endpoint ours, theirs;
    std::memcpy(ours.data(), &local, local_len);
    std::memcpy(theirs.data(), &remote, remote_len);
    // The server's end of this very connection: its local address is our peer, its peer is us.
    const Endpoint want_local = mapped(theirs), want_remote = mapped(ours);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            char local_text[64], remote_text[64];
            unsigned st = 0, uid = 0;
            if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %u", local_text, remote_text, &st, &uid) != 4)
                continue;
            const auto l = table_endpoint(local_text), r = table_endpoint(remote_text);
            if (l && r && *l == want_local && *r == want_remote) return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

} // namespace app::browser_relay::browser_sync
