#pragma once
// A socket of the tests' loopback servers: bound to an ephemeral port of 127.0.0.1, listening
// unless asked not to (a held port nobody answers on).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

#include "common/fd.hpp"

namespace test_support {

struct Bound {
    common::UniqueFd fd;
    std::uint16_t port = 0;
};

inline std::expected<Bound, std::string> bind_loopback(bool listening = true, int backlog = 64) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(std::string("socket : ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd.get(), backlog) != 0))
        return std::unexpected(std::string("écoute sur 127.0.0.1 : ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(std::string("getsockname : ") + std::strerror(errno));
    return Bound{std::move(fd), ntohs(addr.sin_port)};
}

} // namespace test_support
