#pragma once
// Hashes and randomness. libcrypto is opened on first use rather than linked: the program's
// short-lived starts (an agent's tool server) would otherwise pay for loading it every time.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"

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

// HKDF with SHA-256 (RFC 5869) into `out` (at most 8160 bytes); false when it cannot.
bool hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::span<std::uint8_t> out);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag after the ciphertext.
// The ciphertext and its tag; nothing when the cipher fails.
std::optional<std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                          std::string_view aad, std::string_view plaintext);
// The plaintext of ciphertext‖tag; nothing when the tag does not verify or the cipher fails.
std::optional<secret::Wiped> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                            std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                                            std::string_view sealed);

// P-256. Points are the 65-byte uncompressed SEC1 form (0x04, X, Y); scalars and coordinates are
// 32 bytes big-endian.
namespace p256 {
using Point = std::array<std::uint8_t, 65>;
// A scalar from 1 to n - 1.
bool valid_scalar(std::span<const std::uint8_t, 32> scalar);
// scalar × G; nothing for a scalar out of range.
std::optional<Point> public_of(std::span<const std::uint8_t, 32> scalar);
// The bytes are an uncompressed point of the curve (not the point at infinity).
bool on_curve(std::span<const std::uint8_t> point);
// The X coordinate of scalar × point into `out`; false (out zeroed) when it cannot be computed.
bool ecdh_x(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 65> point,
            std::span<std::uint8_t, 32> out);
// r and s, 32 bytes each, both from 1 to n - 1.
bool well_formed_signature(std::span<const std::uint8_t, 64> rs);
// ECDSA over a SHA-256 digest with the signature as r‖s; any s from 1 to n - 1 is taken.
bool verify(std::span<const std::uint8_t, 65> point, const Digest& digest, std::span<const std::uint8_t, 64> rs);
// ECDSA over a SHA-256 digest by the key `scalar`, as r‖s; nothing for a scalar out of range.
std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t, 32> scalar, const Digest& digest);
} // namespace p256

} // namespace common::crypto
