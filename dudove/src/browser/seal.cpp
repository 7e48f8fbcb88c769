#include "browser/seal.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/home.hpp"
#include "browser/files.hpp"
#include "browser/site.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace dudove::browser {

namespace site {
extern const std::string_view seal_snapshot;
extern const std::string_view seal_script;
}

namespace {

using common::Error;
using common::secret::Wiped;
namespace crypto = common::crypto;
namespace p256 = common::crypto::p256;
namespace log = common::log;

constexpr std::int64_t FUTURE_MS = 300'000;
constexpr std::size_t MAX_CT_TEXT = 1'398'124;   // base64 of 1 MiB of plaintext and the tag
constexpr std::size_t MAX_SEALED = 1'048'576 + 16;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view view_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Broken embedded data stops the process: no input at run time can cause it.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "kestrune: seal.json ou cookie-seal.js embarqué invalide : %s\n", what);
    std::abort();
}

seal::Shared load_shared() {
    auto parsed = common::json::parse(site::seal_snapshot);
    if (!parsed || !parsed->is_object()) broken("JSON");
    auto text = [&](const char* key, std::size_t len) {
        auto v = common::json::get_string(*parsed, key);
        if (!v || v->size() != len) broken(key);
        return *v;
    };
    // The two labels have one source, the extension's sealing script, where each stands alone on
    // its line as `const NAME = "text";`.
    auto label = [](std::string_view name, std::size_t len) {
        const std::string start = fmt::format("\n  const {} = \"", name);
        const auto at = site::seal_script.find(start);
        if (at == std::string_view::npos) broken(name.data());
        const auto from = at + start.size();
        const auto end = site::seal_script.find("\";\n", from);
        if (end == std::string_view::npos || end - from != len) broken(name.data());
        return std::string(site::seal_script.substr(from, len));
    };
    return {label("SIGN_LABEL", 22), label("COPY_LABEL", 18), text("vault_label", 17),
            text("test_transport_key", 88), text("test_signing_key", 88)};
}

} // namespace

nlohmann::ordered_json to_json(const PlainCookie& c) {
    nlohmann::ordered_json o;
    o["name"] = c.name;
    o["value"] = c.value;
    o["domain"] = c.domain;
    o["path"] = c.path;
    o["secure"] = c.secure;
    o["httpOnly"] = c.http_only;
    o["sameSite"] = c.same_site;
    o["hostOnly"] = c.host_only;
    o["session"] = c.session;
    o["expirationDate"] = c.expiration_date ? nlohmann::ordered_json(*c.expiration_date) : nullptr;
    return o;
}

std::optional<PlainCookie> plain_cookie_of(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    namespace j = common::json;
    auto name = j::get_string(v, "name");
    auto value = j::get_string(v, "value");
    auto domain = j::get_string(v, "domain");
    auto path = j::get_string(v, "path");
    auto secure = j::get_bool(v, "secure");
    auto http_only = j::get_bool(v, "httpOnly");
    auto same_site = j::get_string(v, "sameSite");
    auto host_only = j::get_bool(v, "hostOnly");
    auto session = j::get_bool(v, "session");
    if (!name || !value || !domain || !path || !secure || !http_only || !same_site || !host_only || !session)
        return std::nullopt;
    PlainCookie c{*name, *value, *domain, *path, *secure, *http_only, *same_site, *host_only, *session, {}};
    if (auto e = v.find("expirationDate"); e != v.end() && !e->is_null()) {
        if (!e->is_number()) return std::nullopt;
        c.expiration_date = e->get<double>();
    }
    return c;
}

namespace seal {

const Shared& shared() {
    static const Shared loaded = load_shared();
    return loaded;
}

std::expected<Point, std::string> decode_point(std::string_view text) {
    auto raw = crypto::base64_decode(text);
    if (!raw || raw->size() != 65 || static_cast<std::uint8_t>((*raw)[0]) != 0x04)
        return std::unexpected("clé publique illisible");
    Point p{};
    std::copy(raw->begin(), raw->end(), reinterpret_cast<char*>(p.data()));
    if (!p256::on_curve(p)) return std::unexpected("clé publique hors courbe");
    return p;
}

std::string hex16(std::span<const std::uint8_t> bytes) {
    const auto digest = crypto::sha256(view_of(bytes));
    return crypto::hex(std::span(digest.data(), 8));
}

bool is_hex16(std::string_view text) {
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace seal

std::expected<Sealed, std::string> Sealed::from_json(const nlohmann::json& value) {
    namespace j = common::json;
    if (!value.is_object()) return std::unexpected("copie illisible");
    Sealed s;
    auto v = j::get_int(value, "v", 0, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(v.error());
    s.v = static_cast<std::uint32_t>(*v);
    auto issued = j::get_int(value, "issued_ms");
    if (!issued) return std::unexpected(issued.error());
    s.issued_ms = *issued;
    for (auto [key, field] : {std::pair{"kid", &s.kid}, {"site", &s.site}, {"sid", &s.sid}, {"epk", &s.epk},
                              {"iv", &s.iv}, {"ct", &s.ct}, {"sig", &s.sig}}) {
        auto text = j::get_string(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    return s;
}

// Signers

std::expected<void, Error> Signers::check(std::string_view sid, std::string_view key_text) {
    if (key_text == seal::shared().test_signing_key) return std::unexpected(Error::invalid("clé de signature de test refusée"));
    auto point = seal::decode_point(key_text);
    if (!point) return std::unexpected(Error::invalid(point.error()));
    if (!seal::is_hex16(sid) || sid != seal::hex16(*point))
        return std::unexpected(Error::invalid("sid ne correspond pas à la clé"));
    return {};
}

std::expected<Signers, Error> Signers::load_or_create(const fs::path& dir) {
    if (auto safe = ensure_dir(dir, true); !safe) return std::unexpected(std::move(safe.error()));
    auto loaded = load_private(dir, "signers.json", small_cap);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    Signers signers;
    signers.file_ = dir / "signers.json";
    if (*loaded) {
        auto parsed = common::json::parse((*loaded)->view());
        (*loaded)->clear();
        if (!parsed || !parsed->is_object()) return std::unexpected(Error::unreadable("signers.json illisible"));
        for (const auto& [sid, text] : parsed->items())
            if (!text.is_string()) return std::unexpected(Error::unreadable("signers.json illisible"));
        // The parsed object is a byte-ordered map: entries come in sid order.
        for (const auto& [sid, text] : parsed->items()) {
            const auto key_text = text.get<std::string>();
            if (check(sid, key_text)) {
                signers.pins_.emplace(sid, key_text);
            } else {
                log::warn("navigateur: épinglage invalide ignoré", {{"sid_len", sid.size()}});
            }
        }
    }
    log::info("navigateur: clés d'extension épinglées chargées", {{"count", signers.pins_.size()}});
    return signers;
}

std::optional<seal::Point> Signers::key(std::string_view sid) const {
    auto it = pins_.find(std::string(sid));
    if (it == pins_.end()) return std::nullopt;
    auto point = seal::decode_point(it->second);
    if (!point) return std::nullopt;
    return *point;
}

std::expected<bool, Error> Signers::pin(std::string_view sid, std::string_view key_text) {
    if (auto ok = check(sid, key_text); !ok) return std::unexpected(std::move(ok.error()));
    if (auto it = pins_.find(std::string(sid)); it != pins_.end() && it->second == key_text) return false;
    auto copy = pins_;
    copy.insert_or_assign(std::string(sid), std::string(key_text));
    if (auto written = persist(copy); !written) return std::unexpected(std::move(written.error()));
    pins_ = std::move(copy);
    log::info("navigateur: clé d'extension épinglée", {{"sid", sid}});
    return true;
}

std::expected<bool, Error> Signers::unpin(std::string_view sid) {
    auto it = pins_.find(std::string(sid));
    if (it == pins_.end()) return false;
    auto copy = pins_;
    copy.erase(std::string(sid));
    if (auto written = persist(copy); !written) return std::unexpected(std::move(written.error()));
    pins_ = std::move(copy);
    log::info("navigateur: clé d'extension retirée", {{"sid", sid}});
    return true;
}

std::expected<void, Error> Signers::persist(const std::map<std::string, std::string>& pins) const {
    common::json::Json object = common::json::Json::object();
    for (const auto& [sid, text] : pins) object[sid] = text;
    fs::path tmp = file_;
    tmp.replace_extension("json.tmp");
    if (auto written = home::write_private_via(file_, tmp, common::json::pretty(object)); !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

// TransportKey

TransportKey TransportKey::from_secret(std::span<std::uint8_t, 32> secret) {
    TransportKey key;
    key.secret_ = Wiped(secret.data(), secret.size());
    common::secret::wipe(secret);
    // The caller checked the scalar, so the point exists.
    key.public_ = *p256::public_of(std::span<const std::uint8_t, 32>(key.secret_.data(), 32));
    key.kid_ = seal::hex16(key.public_);
    return key;
}

std::string TransportKey::public_text() const { return crypto::base64(view_of(public_)); }

std::expected<TransportKey, Error> TransportKey::load_or_create(const fs::path& dir) {
    if (auto safe = ensure_dir(dir, true); !safe) return std::unexpected(std::move(safe.error()));
    auto loaded = load_key(dir, "transport.key", 32);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::optional<TransportKey> key;
    if (*loaded) {
        Wiped& bytes = **loaded;
        std::span<std::uint8_t, 32> scalar(bytes.data(), 32);
        if (!p256::valid_scalar(scalar)) return std::unexpected(Error::invalid("clé de transport invalide"));
        key = from_secret(scalar);
        log::info("navigateur: clé de transport chargée", {{"kid", key->kid()}});
    } else {
        Wiped bytes;
        do {
            auto drawn = random_bytes(32);
            if (!drawn) return std::unexpected(std::move(drawn.error()));
            bytes = std::move(*drawn);
        } while (!p256::valid_scalar(std::span<const std::uint8_t, 32>(bytes.data(), 32)));
        if (auto stored = replace_key(dir, "transport.key", bytes.span()); !stored)
            return std::unexpected(std::move(stored.error()));
        key = from_secret(std::span<std::uint8_t, 32>(bytes.data(), 32));
        log::info("navigateur: clé de transport créée", {{"kid", key->kid()}});
    }
    if (key->public_text() == seal::shared().test_transport_key) {
        log::warn("navigateur: clé de transport de TEST refusée");
        return std::unexpected(Error::forbidden("clé de transport de test refusée"));
    }
    return std::move(*key);
}

std::expected<std::vector<PlainCookie>, Error> TransportKey::open(const Sealed& copy, const Signers& signers,
                                                                  std::int64_t now_ms) const {
    auto opened = open_checked(copy, signers, now_ms);
    if (opened) {
        log::info("navigateur: copie ouverte",
                  {{"site", copy.site}, {"bytes", copy.ct.size()}, {"cookies", opened->size()}});
        return std::move(*opened);
    }
    auto normal = site::normalize_site(copy.site);
    const bool site_ok = normal && *normal == copy.site;
    log::warn("navigateur: copie refusée", {{"site", site_ok ? copy.site : std::string("<invalide>")},
                                            {"site_len", copy.site.size()},
                                            {"bytes", copy.ct.size()},
                                            {"error", opened.error()}});
    return std::unexpected(Error::invalid(std::move(opened.error())));
}

std::expected<std::vector<PlainCookie>, std::string> TransportKey::open_checked(const Sealed& s, const Signers& signers,
                                                                                std::int64_t now_ms) const {
    const std::string unreadable = "copie illisible";
    if (s.v != 1) return std::unexpected("version de copie inconnue");
    if (s.kid != kid_) return std::unexpected("mauvaise machine");
    if (!seal::is_hex16(s.sid)) return std::unexpected(unreadable);
    if (auto normal = site::normalize_site(s.site); !normal || *normal != s.site) return std::unexpected("site refusé");
    if (s.issued_ms <= 0 || s.issued_ms > saturating_add(now_ms, FUTURE_MS))
        return std::unexpected("copie datée du futur (horloge du Mac ?)");
    const auto signer = signers.key(s.sid);
    if (!signer) return std::unexpected("extension non appairée");
    if (s.epk.size() != 88 || s.iv.size() != 16 || s.sig.size() != 88) return std::unexpected(unreadable);
    if (s.ct.size() > MAX_CT_TEXT) return std::unexpected("copie trop grosse");

    auto sig = crypto::base64_decode(s.sig);
    if (!sig || sig->size() != 64 || !p256::well_formed_signature(std::span<const std::uint8_t, 64>(bytes_of(*sig).data(), 64)))
        return std::unexpected("signature invalide");
    const auto& labels = seal::shared();
    const std::string issued = std::to_string(s.issued_ms);
    const std::string message = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", labels.signature_label, s.kid, s.site, issued,
                                            s.sid, s.epk, s.iv, s.ct);
    if (!p256::verify(*signer, crypto::sha256(message), std::span<const std::uint8_t, 64>(bytes_of(*sig).data(), 64)))
        return std::unexpected("signature invalide");

    auto epk = seal::decode_point(s.epk);
    if (!epk) return std::unexpected(unreadable);
    auto iv = crypto::base64_decode(s.iv);
    auto ct = crypto::base64_decode(s.ct);
    if (!iv || !ct || iv->size() != 12 || ct->size() < 16 || ct->size() > MAX_SEALED) return std::unexpected(unreadable);

    Wiped shared(32);
    if (!p256::ecdh_x(std::span<const std::uint8_t, 32>(secret_.data(), 32), *epk,
                      std::span<std::uint8_t, 32>(shared.data(), 32)))
        return std::unexpected(unreadable);
    std::string salt(view_of(*epk));
    salt += view_of(public_);
    Wiped derived(32);
    if (!crypto::hkdf_sha256(salt, shared.view(), labels.encryption_label, derived.span()))
        return std::unexpected(unreadable);
    shared.clear();
    const std::string aad = fmt::format("{}|{}|{}|{}", labels.encryption_label, s.kid, s.site, issued);
    auto plain = crypto::aes256gcm_open(std::span<const std::uint8_t, 32>(derived.data(), 32),
                                        std::span<const std::uint8_t, 12>(bytes_of(*iv).data(), 12), aad, *ct);
    derived.clear();
    if (!plain) return std::unexpected(unreadable);
    auto parsed = common::json::parse(plain->view());
    plain->clear();
    if (!parsed || !parsed->is_object()) return std::unexpected(unreadable);
    // The parsed copy holds the values too: zeroed on every way out.
    struct WipeValues {
        common::json::Json& json;
        ~WipeValues() { wipe(json); }
        static void wipe(common::json::Json& j) {
            if (j.is_string()) common::secret::wipe(j.get_ref<std::string&>());
            else if (j.is_structured())
                for (auto& child : j) wipe(child);
        }
    } wipe_values{*parsed};
    auto cookies = parsed->find("cookies");
    if (cookies == parsed->end() || !cookies->is_array()) return std::unexpected(unreadable);
    std::vector<PlainCookie> out;
    for (const auto& c : *cookies) {
        auto cookie = plain_cookie_of(c);
        if (!cookie) return std::unexpected(unreadable);
        out.push_back(std::move(*cookie));
    }
    return out;
}

} // namespace dudove::browser
