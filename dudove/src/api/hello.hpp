#pragma once
// The daemon proves it knows the API token without sending it: an HMAC of a fixed label, the
// port and the caller's nonce, keyed by the token. The desktop app holds the same label.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dudove::hello {

// 24 ASCII characters, identical on the app's side.
inline constexpr std::string_view LABEL = "kestrune-dudove/hello/v1";

using Digest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal characters of HMAC-SHA256(key, LABEL "\n" port "\n" nonce).
std::string proof(std::string_view key, std::uint16_t port, std::string_view nonce);
Digest hmac_sha256(std::string_view key, std::string_view message);
std::string hex(std::string_view bytes);
std::string hex(const Digest& digest);

} // namespace dudove::hello
