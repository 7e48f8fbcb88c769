#pragma once
// The daemon proves it knows the API token without sending it: an HMAC of a fixed label, the
// port and the caller's nonce, keyed by the token. The desktop app holds the same label.
#include <cstdint>
#include <string>
#include <string_view>

namespace dudove::hello {

// 24 ASCII characters, identical on the app's side.
inline constexpr std::string_view LABEL = "kestrune-dudove/hello/v1";

// 64 lower-case hexadecimal characters of HMAC-SHA256(key, LABEL "\n" port "\n" nonce).
std::string proof(std::string_view key, std::uint16_t port, std::string_view nonce);

} // namespace dudove::hello
