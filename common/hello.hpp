#pragma once
// The daemon proves it knows the API token without sending it: an HMAC of a fixed label, the
// port and the caller's nonce, keyed by the token. The daemon answers /hello with it and the app
// checks it before the token ever leaves; both are built from this one label.
#include <cstdint>
#include <string>
#include <string_view>

namespace common::hello {

// 24 ASCII characters.
inline constexpr std::string_view LABEL = "kestrune-dudove/hello/v1";

// 64 lower-case hexadecimal characters of HMAC-SHA256(key, LABEL "\n" port "\n" nonce).
std::string proof(std::string_view key, std::uint16_t port, std::string_view nonce);

} // namespace common::hello
