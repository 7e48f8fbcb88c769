// The app's signing key, which the extension learns when the owner pairs it: the configurations
// and resets the relay sends carry its signature.
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/secret.hpp"
#include "browser_relay/browser_sync.hpp"

namespace app::browser_relay::browser_sync {

namespace {

namespace crypto = common::crypto;

std::optional<std::array<std::uint8_t, 32>> scalar_of(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.size() != 64) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            common::secret::wipe(out);
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!crypto::p256::valid_scalar(out)) {
        common::secret::wipe(out);
        return std::nullopt;
    }
    return out;
}

// A link's nonce: 32 bytes in canonical base64.
bool nonce_ok(std::string_view text) {
    const auto bytes = crypto::base64_decode(text);
    return bytes && bytes->size() == 32;
}

// ECDSA P-256 over SHA-256 of `text` by the point `pub`, both in base64.
bool verifies(std::string_view pub, std::string_view text, std::string_view sig) {
    const auto point = crypto::base64_decode(pub);
    const auto rs = crypto::base64_decode(sig);
    if (!point || point->size() != 65 || !rs || rs->size() != 64) return false;
    std::array<std::uint8_t, 65> q{};
    std::array<std::uint8_t, 64> r{};
    std::memcpy(q.data(), point->data(), q.size());
    std::memcpy(r.data(), rs->data(), r.size());
    return crypto::p256::on_curve(q) && crypto::p256::verify(q, crypto::sha256(text), r);
}

std::string text_of(const json& obj, std::string_view key) {
    const auto it = obj.is_object() ? obj.find(key) : obj.end();
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::shared_ptr<const AppSigner> AppSigner::from_secret(std::span<const std::uint8_t, 32> secret) {
    const auto point = crypto::p256::public_of(secret);
    if (!point) return nullptr;
    std::shared_ptr<AppSigner> out(new AppSigner());
    std::copy(secret.begin(), secret.end(), out->secret_.begin());
    const std::string raw(reinterpret_cast<const char*>(point->data()), point->size());
    const std::string digest = crypto::hex(crypto::sha256(raw));
    out->kid_ = digest.substr(0, 16);
    out->pub_ = crypto::base64(raw);
    for (std::size_t i = 0; i < 20; ++i) {
        if (i > 0 && i % 4 == 0) out->fingerprint_ += ' ';
        out->fingerprint_ += static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i])));
    }
    return out;
}

AppSigner::~AppSigner() { common::secret::wipe(secret_); }

std::expected<std::shared_ptr<const AppSigner>, common::Error> AppSigner::load_or_create(const fs::path& file) {
    auto stored = common::file::read_if_exists(file, {.regular_nofollow = true, .max_bytes = 4096});
    if (!stored) return std::unexpected(common::Error::unreadable(fmt::format("{} : {}", file.native(), std::strerror(stored.error()))));
    if (*stored) {
        auto secret = scalar_of(**stored);
        common::secret::wipe(**stored);
        if (secret) {
            auto signer = from_secret(*secret);
            common::secret::wipe(*secret);
            if (signer) return signer;
        }
        log::warn(LOG, "clé de signature de l'app abîmée — remplacée : l'extension devra être appairée de nouveau",
                  {{"file", file.native()}});
    }
    std::array<std::uint8_t, 32> secret{};
    do
        if (!crypto::random_bytes(secret)) return std::unexpected(common::Error::io("aléa du système illisible"));
    while (!crypto::p256::valid_scalar(secret));
    std::string text = crypto::hex(secret);
    auto signer = from_secret(secret);
    common::secret::wipe(secret);
    // The data root's folders are the user's alone.
    if (auto dirs = common::file::make_dirs(file.parent_path(), 0700); !dirs) {
        common::secret::wipe(text);
        return std::unexpected(common::Error::io(fmt::format("{} : {}", file.parent_path().native(), common::errno_text(dirs.error()))));
    }
    auto written = common::file::write_atomic(file, text, {.mode = 0600});
    common::secret::wipe(text);
    if (!written) return std::unexpected(common::Error::io(common::file::message(written.error())));
    if (!signer) return std::unexpected(common::Error::io("clé de signature de l'app non calculée"));
    log::info(LOG, "clé de signature de l'app créée", {{"fingerprint", signer->fingerprint()}});
    return signer;
}

std::string AppSigner::signed_text(std::string_view action, std::string_view kid, std::int64_t issued_ms,
                                   std::string_view config) {
    return fmt::format("{}|{}|{}|{}|{}", APP_SIGN_LABEL, action, kid, issued_ms, config);
}

json AppSigner::sign(std::string_view action, const json& config, std::int64_t now_ms) const {
    std::int64_t issued = 0;
    {
        std::lock_guard lock(mu_);
        issued = last_issued_ = std::max(now_ms, last_issued_ + 1);
    }
    const std::string text = config.dump();
    const auto rs = crypto::p256::sign(secret_, crypto::sha256(signed_text(action, kid_, issued, text)));
    // The key was checked when it was made: signing fails only when memory runs out, and the
    // extension then refuses the empty signature.
    const std::string sig = rs ? crypto::base64(std::string_view(reinterpret_cast<const char*>(rs->data()), rs->size())) : "";
    return {{"config", text}, {"issued_ms", issued}, {"app_kid", kid_}, {"sig", sig}};
}

std::string AppSigner::bridge_text(std::string_view role, std::string_view nonce, std::string_view bridge_nonce) {
    return fmt::format("{}|bridge|{}|{}|{}", LINK_LABEL, role, nonce, bridge_nonce);
}

json AppSigner::prove_link(std::string_view role, std::string_view nonce, std::string_view bridge_nonce) const {
    const auto rs = crypto::p256::sign(secret_, crypto::sha256(bridge_text(role, nonce, bridge_nonce)));
    const std::string sig = rs ? crypto::base64(std::string_view(reinterpret_cast<const char*>(rs->data()), rs->size())) : "";
    return {{"type", "auth"}, {"nonce", bridge_nonce}, {"app_kid", kid_}, {"sig", sig}};
}

bool AppSigner::proves_link(std::string_view role, std::string_view nonce, const json& proof) const {
    const std::string bridge_nonce = text_of(proof, "nonce");
    if (text_of(proof, "type") != "auth" || text_of(proof, "app_kid") != kid_ || !nonce_ok(nonce) || !nonce_ok(bridge_nonce))
        return false;
    return verifies(pub_, bridge_text(role, nonce, bridge_nonce), text_of(proof, "sig"));
}

std::string link_nonce() {
    std::array<std::uint8_t, 32> bytes{};
    if (!crypto::random_bytes(bytes)) return {};
    return crypto::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string extension_text(std::string_view sid, std::string_view nonce, std::string_view bridge_nonce) {
    return fmt::format("{}|extension|{}|{}|{}", LINK_LABEL, sid, nonce, bridge_nonce);
}

bool extension_proves_link(const Paired& paired, std::string_view nonce, std::string_view bridge_nonce, const json& proof) {
    if (text_of(proof, "type") != "auth" || text_of(proof, "sid") != paired.sid || !nonce_ok(nonce) || !nonce_ok(bridge_nonce))
        return false;
    return verifies(paired.sign_pub, extension_text(paired.sid, nonce, bridge_nonce), text_of(proof, "sig"));
}

std::expected<json, common::Error> signed_order(Sync& sync, Io& io, std::string_view action, const json& config) {
    if (!sync.signer) return std::unexpected(common::Error::conflict("clé de signature de l'app absente"));
    return order(sync, io, action, sync.signer->sign(action, config, sync.clock->now_ms()));
}

} // namespace app::browser_relay::browser_sync
