#pragma once
// Sealed cookie copies: the extension encrypts one site's cookies for this daemon's transport key
// and signs them with its own pinned key; the daemon checks, then opens them. Also the pinned
// signing keys of the paired extension.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"

namespace dudove::browser {

namespace fs = std::filesystem;

// A cookie as the extension reports it, in the opened copy and in the vault alike.
struct PlainCookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool secure = false;
    bool http_only = false;
    std::string same_site;
    bool host_only = false;
    bool session = false;
    std::optional<double> expiration_date; // seconds since the epoch
    bool operator==(const PlainCookie&) const = default;
};

// Members in their declared order, expirationDate written as null when none.
nlohmann::ordered_json to_json(const PlainCookie& cookie);
// Exact member names, unknown ones ignored; a missing member or a wrong type fails.
std::optional<PlainCookie> plain_cookie_of(const nlohmann::json& value);

namespace seal {

using Point = common::crypto::p256::Point;

// The texts shared with the extension's sealing script, from the one data file both embed.
struct Shared {
    std::string signature_label;  // 22 characters
    std::string encryption_label; // 18
    std::string vault_label;      // 17, additional data of vault.bin
    std::string test_transport_key;
    std::string test_signing_key;
};
const Shared& shared();

// The 65 bytes of a base64 uncompressed P-256 point: "clé publique illisible" or "clé publique
// hors courbe".
std::expected<Point, std::string> decode_point(std::string_view text);
// The first 8 bytes of the bytes' SHA-256, lower-case hexadecimal.
std::string hex16(std::span<const std::uint8_t> bytes);
bool is_hex16(std::string_view text);

} // namespace seal

// A sealed copy as the extension writes it.
struct Sealed {
    std::uint32_t v = 0;
    std::string kid;
    std::string site;
    std::int64_t issued_ms = 0;
    std::string sid;
    std::string epk;
    std::string iv;
    std::string ct;
    std::string sig;

    // All nine members required, of their types; others ignored.
    static std::expected<Sealed, std::string> from_json(const nlohmann::json& value);
};

// The pinned signing keys of the paired extension, by sid, in signers.json.
class Signers {
public:
    static std::expected<Signers, common::Error> load_or_create(const fs::path& dir);
    // The key pinned under the sid, when its text still decodes.
    std::optional<seal::Point> key(std::string_view sid) const;
    static std::expected<void, common::Error> check(std::string_view sid, std::string_view key_text);
    // Changed (true) or unchanged (false); a change is on disk before it is in memory.
    std::expected<bool, common::Error> pin(std::string_view sid, std::string_view key_text);
    std::expected<bool, common::Error> unpin(std::string_view sid);
    std::expected<void, common::Error> persist(const std::map<std::string, std::string>& pins) const;

    const std::map<std::string, std::string>& pins() const { return pins_; }

private:
    fs::path file_;
    std::map<std::string, std::string> pins_;
};

// The daemon's P-256 key that copies are sealed to, in transport.key.
class TransportKey {
public:
    static std::expected<TransportKey, common::Error> load_or_create(const fs::path& dir);
    // From a scalar already checked to be valid; the given bytes are zeroed.
    static TransportKey from_secret(std::span<std::uint8_t, 32> secret);

    const seal::Point& public_key() const { return public_; }
    // Standard base64 of the public point, 88 characters: what the extension encrypts to.
    std::string public_text() const;
    const std::string& kid() const { return kid_; }

    // The copy's cookies, or the French refusal. Every check on lengths, dates and the signer runs
    // before any decoding of `ct`, and the signature before any key agreement.
    std::expected<std::vector<PlainCookie>, common::Error> open(const Sealed& copy, const Signers& signers,
                                                                std::int64_t now_ms) const;

private:
    TransportKey() = default;
    std::expected<std::vector<PlainCookie>, std::string> open_checked(const Sealed& copy, const Signers& signers,
                                                                      std::int64_t now_ms) const;

    seal::Point public_{};
    std::string kid_;
    common::secret::Wiped secret_;
};

} // namespace dudove::browser
