#pragma once
// Hashes and randomness. libcrypto is opened on first use rather than linked: the program's
// short-lived starts (an agent's tool server) would otherwise pay for loading it every time.
#include <array>
#include <cstdint>
#include <optional>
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
// The bytes of standard base64 in its one canonical form: "=" fill to a multiple of four, no
// other alphabet, no white space, zero bits after the last byte. Nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// SHA-256 fed piece by piece, for files read or received in chunks.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the hash starts again empty.
    Digest finish();

private:
    void* ctx_ = nullptr;
};

// Fills `out` from the kernel's generator; false when it cannot.
bool random_bytes(std::span<std::uint8_t> out);

} // namespace common::crypto
