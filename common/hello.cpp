/*
 * Joins label, decimal port and nonce with newlines, so changing any of the three changes the
 * resulting digest.
 */
#include "common/hello.hpp"

#include <fmt/format.h>

#include "common/crypto.hpp"

namespace common::hello {

std::string proof(std::string_view key, std::uint16_t port, std::string_view nonce) {
    const std::string message = fmt::format("{}\n{}\n{}", LABEL, port, nonce);
    return crypto::hex(crypto::hmac_sha256(key, message));
}

} // namespace common::hello
