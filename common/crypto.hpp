#pragma once
// Hashes and randomness. libcrypto is opened on first use rather than linked: the program's
// short-lived starts (an agent's tool server) would otherwise pay for loading it every time.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, two characters per byte.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// Fills `out` from the kernel's generator; false when it cannot.
bool random_bytes(std::span<std::uint8_t> out);

} // namespace common::crypto
