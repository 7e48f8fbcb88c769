#include "common/crypto.hpp"

#include <dlfcn.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <utility>

namespace common::crypto {

namespace {

#ifdef __APPLE__
constexpr const char* LIBRARY = "libcrypto.3.dylib";
#else
constexpr const char* LIBRARY = "libcrypto.so.3";
#endif
constexpr int NID_P256 = 415; // NID_X9_62_prime256v1

struct Api {
    unsigned char* (*sha256)(const unsigned char*, std::size_t, unsigned char*);
    const void* (*evp_sha256)();
    unsigned char* (*hmac)(const void*, const void*, int, const unsigned char*, std::size_t, unsigned char*,
                           unsigned int*);
    void* (*ctx_new)();
    void (*ctx_free)(void*);
    int (*digest_init)(void*, const void*, void*);
    int (*digest_update)(void*, const void*, std::size_t);
    int (*digest_final)(void*, unsigned char*, unsigned int*);
};

[[noreturn]] void unavailable(const char* what) {
    // As when a linked library is missing at start: nothing that needs a digest can go on.
    std::fprintf(stderr, "kestrune: libcrypto indisponible : %s\n", what ? what : LIBRARY);
    std::abort();
}

void* library() {
    // Never closed: it stays for the life of the process, as a linked library would.
    static void* lib = [] {
        void* l = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!l) unavailable(::dlerror());
        return l;
    }();
    return lib;
}

Api load() {
    void* lib = library();
    Api a{};
    a.sha256 = reinterpret_cast<decltype(a.sha256)>(::dlsym(lib, "SHA256"));
    a.evp_sha256 = reinterpret_cast<decltype(a.evp_sha256)>(::dlsym(lib, "EVP_sha256"));
    a.hmac = reinterpret_cast<decltype(a.hmac)>(::dlsym(lib, "HMAC"));
    a.ctx_new = reinterpret_cast<decltype(a.ctx_new)>(::dlsym(lib, "EVP_MD_CTX_new"));
    a.ctx_free = reinterpret_cast<decltype(a.ctx_free)>(::dlsym(lib, "EVP_MD_CTX_free"));
    a.digest_init = reinterpret_cast<decltype(a.digest_init)>(::dlsym(lib, "EVP_DigestInit_ex"));
    a.digest_update = reinterpret_cast<decltype(a.digest_update)>(::dlsym(lib, "EVP_DigestUpdate"));
    a.digest_final = reinterpret_cast<decltype(a.digest_final)>(::dlsym(lib, "EVP_DigestFinal_ex"));
    if (!a.sha256 || !a.evp_sha256 || !a.hmac) unavailable("SHA256, EVP_sha256 ou HMAC manque");
    if (!a.ctx_new || !a.ctx_free || !a.digest_init || !a.digest_update || !a.digest_final)
        unavailable("EVP_MD_CTX_new, EVP_DigestInit_ex, EVP_DigestUpdate ou EVP_DigestFinal_ex manque");
    return a;
}

const Api& api() {
    static const Api loaded = load();
    return loaded;
}

// The curve and cipher calls, looked up only by the programs that use them.
struct EcApi {
    void* (*group_by_name)(int);
    const void* (*group_order)(const void*);
    void* (*bn_new)();
    void (*bn_clear_free)(void*);
    void* (*bn_bin2bn)(const unsigned char*, int, void*);
    int (*bn_bn2binpad)(const void*, unsigned char*, int);
    int (*bn_cmp)(const void*, const void*);
    int (*bn_is_zero)(const void*);
    void* (*bn_ctx_new)();
    void (*bn_ctx_free)(void*);
    void* (*point_new)(const void*);
    void (*point_clear_free)(void*);
    int (*point_mul)(const void*, void*, const void*, const void*, const void*, void*);
    std::size_t (*point2oct)(const void*, const void*, int, unsigned char*, std::size_t, void*);
    int (*oct2point)(const void*, void*, const unsigned char*, std::size_t, void*);
    int (*on_curve)(const void*, const void*, void*);
    int (*at_infinity)(const void*, const void*);
    int (*affine)(const void*, const void*, void*, void*, void*);
    void* (*key_by_name)(int);
    void (*key_free)(void*);
    int (*key_set_public)(void*, const void*);
    void* (*sig_new)();
    void (*sig_free)(void*);
    int (*sig_set0)(void*, void*, void*);
    int (*i2d_sig)(const void*, unsigned char**);
    int (*ecdsa_verify)(int, const unsigned char*, int, const unsigned char*, int, void*);
    int (*key_set_private)(void*, const void*);
    void* (*ecdsa_do_sign)(const unsigned char*, int, void*);
    void (*sig_get0)(const void*, const void**, const void**);
    void* (*cipher_ctx_new)();
    void (*cipher_ctx_free)(void*);
    const void* (*aes_256_gcm)();
    int (*encrypt_init)(void*, const void*, void*, const unsigned char*, const unsigned char*);
    int (*decrypt_init)(void*, const void*, void*, const unsigned char*, const unsigned char*);
    int (*encrypt_update)(void*, unsigned char*, int*, const unsigned char*, int);
    int (*decrypt_update)(void*, unsigned char*, int*, const unsigned char*, int);
    int (*encrypt_final)(void*, unsigned char*, int*);
    int (*decrypt_final)(void*, unsigned char*, int*);
    int (*cipher_ctrl)(void*, int, int, void*);
    void* group; // P-256, shared read-only
};

template <typename F>
void bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(::dlsym(library(), name));
    if (!slot) unavailable(name);
}

EcApi load_ec() {
    EcApi a{};
    bind(a.group_by_name, "EC_GROUP_new_by_curve_name");
    bind(a.group_order, "EC_GROUP_get0_order");
    bind(a.bn_new, "BN_new");
    bind(a.bn_clear_free, "BN_clear_free");
    bind(a.bn_bin2bn, "BN_bin2bn");
    bind(a.bn_bn2binpad, "BN_bn2binpad");
    bind(a.bn_cmp, "BN_cmp");
    bind(a.bn_is_zero, "BN_is_zero");
    bind(a.bn_ctx_new, "BN_CTX_new");
    bind(a.bn_ctx_free, "BN_CTX_free");
    bind(a.point_new, "EC_POINT_new");
    bind(a.point_clear_free, "EC_POINT_clear_free");
    bind(a.point_mul, "EC_POINT_mul");
    bind(a.point2oct, "EC_POINT_point2oct");
    bind(a.oct2point, "EC_POINT_oct2point");
    bind(a.on_curve, "EC_POINT_is_on_curve");
    bind(a.at_infinity, "EC_POINT_is_at_infinity");
    bind(a.affine, "EC_POINT_get_affine_coordinates");
    bind(a.key_by_name, "EC_KEY_new_by_curve_name");
    bind(a.key_free, "EC_KEY_free");
    bind(a.key_set_public, "EC_KEY_set_public_key");
    bind(a.sig_new, "ECDSA_SIG_new");
    bind(a.sig_free, "ECDSA_SIG_free");
    bind(a.sig_set0, "ECDSA_SIG_set0");
    bind(a.i2d_sig, "i2d_ECDSA_SIG");
    bind(a.ecdsa_verify, "ECDSA_verify");
    bind(a.key_set_private, "EC_KEY_set_private_key");
    bind(a.ecdsa_do_sign, "ECDSA_do_sign");
    bind(a.sig_get0, "ECDSA_SIG_get0");
    bind(a.cipher_ctx_new, "EVP_CIPHER_CTX_new");
    bind(a.cipher_ctx_free, "EVP_CIPHER_CTX_free");
    bind(a.aes_256_gcm, "EVP_aes_256_gcm");
    bind(a.encrypt_init, "EVP_EncryptInit_ex");
    bind(a.decrypt_init, "EVP_DecryptInit_ex");
    bind(a.encrypt_update, "EVP_EncryptUpdate");
    bind(a.decrypt_update, "EVP_DecryptUpdate");
    bind(a.encrypt_final, "EVP_EncryptFinal_ex");
    bind(a.decrypt_final, "EVP_DecryptFinal_ex");
    bind(a.cipher_ctrl, "EVP_CIPHER_CTX_ctrl");
    a.group = a.group_by_name(NID_P256);
    if (!a.group) unavailable("EC_GROUP_new_by_curve_name(P-256)");
    return a;
}

const EcApi& ec() {
    static const EcApi loaded = load_ec();
    return loaded;
}

// Owners of the library's objects, released on every path (numbers and points cleared first).
struct Bn {
    void* p;
    Bn() : p(ec().bn_new()) {}
    explicit Bn(std::span<const std::uint8_t> bytes)
        : p(ec().bn_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)) {}
    ~Bn() { if (p) ec().bn_clear_free(p); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    void* release() { return std::exchange(p, nullptr); }
};
struct BnCtx {
    void* p = ec().bn_ctx_new();
    ~BnCtx() { if (p) ec().bn_ctx_free(p); }
};
struct EcPoint {
    void* p = ec().point_new(ec().group);
    ~EcPoint() { if (p) ec().point_clear_free(p); }
};

// 1 ≤ value ≤ n − 1.
bool in_order_range(std::span<const std::uint8_t> bytes) {
    Bn v(bytes);
    return v.p && !ec().bn_is_zero(v.p) && ec().bn_cmp(v.p, ec().group_order(ec().group)) < 0;
}

// The point of uncompressed bytes, checked to be on the curve and not at infinity.
bool read_point(std::span<const std::uint8_t> bytes, EcPoint& point, BnCtx& ctx) {
    if (bytes.size() != 65 || bytes[0] != 0x04 || !point.p || !ctx.p) return false;
    if (ec().oct2point(ec().group, point.p, bytes.data(), bytes.size(), ctx.p) != 1) return false;
    return ec().on_curve(ec().group, point.p, ctx.p) == 1 && !ec().at_infinity(ec().group, point.p);
}

struct CipherCtx {
    void* p = ec().cipher_ctx_new();
    ~CipherCtx() { if (p) ec().cipher_ctx_free(p); } // the library clears the key schedule
};

constexpr int GCM_SET_IVLEN = 0x9, GCM_GET_TAG = 0x10, GCM_SET_TAG = 0x11;

} // namespace

Digest sha256(std::string_view bytes) {
    Digest out{};
    api().sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
    Digest out{};
    unsigned int len = 0;
    // Fails only when memory runs out; the zero digest then never verifies.
    api().hmac(api().evp_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xf]);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
        out.push_back(ALPHABET[n & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t fill = 0;
    if (!text.empty() && text.back() == '=') fill = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool final_group = i + 4 == text.size();
        const std::size_t digits = final_group ? 4 - fill : 4;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < digits) {
                v = value(text[i + k]);
                if (v < 0) return std::nullopt;
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (digits >= 3) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (digits == 4) out.push_back(static_cast<char>(n & 0xff));
        // A second encoding of the same bytes would leave bits set past the last byte.
        if ((digits == 2 && (n & 0xffff) != 0) || (digits == 3 && (n & 0xff) != 0)) return std::nullopt;
    }
    return out;
}

Sha256::Sha256() : ctx_(api().ctx_new()) {
    if (!ctx_ || api().digest_init(ctx_, api().evp_sha256(), nullptr) != 1) unavailable("EVP_DigestInit_ex");
}

Sha256::~Sha256() {
    if (ctx_) api().ctx_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (ctx_) api().ctx_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) api().digest_update(ctx_, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    api().digest_final(ctx_, out.data(), &len);
    api().digest_init(ctx_, api().evp_sha256(), nullptr);
    return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
    // getentropy gives at most 256 bytes a call.
    for (std::size_t at = 0; at < out.size(); at += 256) {
        const std::size_t n = std::min<std::size_t>(256, out.size() - at);
        if (::getentropy(out.data() + at, n) != 0) return false;
    }
    return true;
}

bool hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::span<std::uint8_t> out) {
    if (out.size() > 255 * 32) return false;
    Digest prk = hmac_sha256(salt, ikm);
    const std::string_view prk_view(reinterpret_cast<const char*>(prk.data()), prk.size());
    Digest block{};
    secret::Wiped input(32 + info.size() + 1);
    std::size_t previous = 0;
    for (std::size_t at = 0, counter = 1; at < out.size(); ++counter) {
        // T(i) = HMAC(PRK, T(i-1) | info | i)
        std::memcpy(input.data(), block.data(), previous);
        if (!info.empty()) std::memcpy(input.data() + previous, info.data(), info.size());
        input.data()[previous + info.size()] = static_cast<std::uint8_t>(counter);
        block = hmac_sha256(prk_view, input.view().substr(0, previous + info.size() + 1));
        previous = 32;
        const std::size_t n = std::min<std::size_t>(32, out.size() - at);
        std::memcpy(out.data() + at, block.data(), n);
        at += n;
    }
    secret::wipe(prk.data(), prk.size());
    secret::wipe(block.data(), block.size());
    return true;
}

std::optional<std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                          std::string_view aad, std::string_view plaintext) {
    if (plaintext.size() > INT_MAX - 16 || aad.size() > INT_MAX) return std::nullopt;
    CipherCtx ctx;
    const auto& e = ec();
    if (!ctx.p || e.encrypt_init(ctx.p, e.aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        e.cipher_ctrl(ctx.p, GCM_SET_IVLEN, 12, nullptr) != 1 ||
        e.encrypt_init(ctx.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int len = 0;
    if (!aad.empty() && e.encrypt_update(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    std::string out(plaintext.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!plaintext.empty() &&
        e.encrypt_update(ctx.p, o, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    if (e.encrypt_final(ctx.p, o + written, &len) != 1) return std::nullopt;
    written += len;
    if (static_cast<std::size_t>(written) != plaintext.size()) return std::nullopt;
    if (e.cipher_ctrl(ctx.p, GCM_GET_TAG, 16, o + written) != 1) return std::nullopt;
    return out;
}

std::optional<secret::Wiped> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                            std::span<const std::uint8_t, 12> nonce, std::string_view aad,
                                            std::string_view sealed) {
    if (sealed.size() < 16 || sealed.size() > INT_MAX || aad.size() > INT_MAX) return std::nullopt;
    const std::size_t n = sealed.size() - 16;
    CipherCtx ctx;
    const auto& e = ec();
    if (!ctx.p || e.decrypt_init(ctx.p, e.aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        e.cipher_ctrl(ctx.p, GCM_SET_IVLEN, 12, nullptr) != 1 ||
        e.decrypt_init(ctx.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int len = 0;
    if (!aad.empty() && e.decrypt_update(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    secret::Wiped out(n + 16); // room for the final call, which writes nothing in this mode
    int written = 0;
    if (n > 0 && e.decrypt_update(ctx.p, out.data(), &written, reinterpret_cast<const unsigned char*>(sealed.data()),
                                  static_cast<int>(n)) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 16> tag{};
    std::memcpy(tag.data(), sealed.data() + n, 16);
    if (e.cipher_ctrl(ctx.p, GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
    // The plaintext is released (zeroed) unless the tag verifies.
    if (e.decrypt_final(ctx.p, out.data() + written, &len) != 1) return std::nullopt;
    written += len;
    if (static_cast<std::size_t>(written) != n) return std::nullopt;
    out.resize_down(n);
    return out;
}

namespace p256 {

bool valid_scalar(std::span<const std::uint8_t, 32> scalar) { return in_order_range(scalar); }

std::optional<Point> public_of(std::span<const std::uint8_t, 32> scalar) {
    if (!in_order_range(scalar)) return std::nullopt;
    Bn k(scalar);
    BnCtx ctx;
    EcPoint p;
    if (!k.p || !ctx.p || !p.p || ec().point_mul(ec().group, p.p, k.p, nullptr, nullptr, ctx.p) != 1)
        return std::nullopt;
    Point out{};
    if (ec().point2oct(ec().group, p.p, 4 /* uncompressed */, out.data(), out.size(), ctx.p) != out.size())
        return std::nullopt;
    return out;
}

bool on_curve(std::span<const std::uint8_t> point) {
    BnCtx ctx;
    EcPoint p;
    return read_point(point, p, ctx);
}

bool ecdh_x(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 65> point,
            std::span<std::uint8_t, 32> out) {
    secret::wipe(out.data(), out.size());
    if (!in_order_range(scalar)) return false;
    BnCtx ctx;
    EcPoint peer, product;
    if (!read_point(point, peer, ctx) || !product.p) return false;
    Bn k(scalar), x, y;
    if (!k.p || !x.p || !y.p) return false;
    if (ec().point_mul(ec().group, product.p, nullptr, peer.p, k.p, ctx.p) != 1 ||
        ec().at_infinity(ec().group, product.p) ||
        ec().affine(ec().group, product.p, x.p, y.p, ctx.p) != 1 ||
        ec().bn_bn2binpad(x.p, out.data(), 32) != 32) {
        secret::wipe(out.data(), out.size());
        return false;
    }
    return true;
}

bool well_formed_signature(std::span<const std::uint8_t, 64> rs) {
    return in_order_range(rs.first<32>()) && in_order_range(rs.last<32>());
}

bool verify(std::span<const std::uint8_t, 65> point, const Digest& digest, std::span<const std::uint8_t, 64> rs) {
    if (!well_formed_signature(rs)) return false;
    BnCtx ctx;
    EcPoint q;
    if (!read_point(point, q, ctx)) return false;
    struct Key {
        void* p = ec().key_by_name(NID_P256);
        ~Key() { if (p) ec().key_free(p); }
    } key;
    struct Sig {
        void* p = ec().sig_new();
        ~Sig() { if (p) ec().sig_free(p); }
    } sig;
    if (!key.p || !sig.p || ec().key_set_public(key.p, q.p) != 1) return false;
    Bn r(rs.first<32>()), s(rs.last<32>());
    if (!r.p || !s.p || ec().sig_set0(sig.p, r.p, s.p) != 1) return false;
    r.release();
    s.release();
    // The library verifies the DER form; r‖s is turned into it here.
    const int der_len = ec().i2d_sig(sig.p, nullptr);
    if (der_len <= 0) return false;
    std::string der(static_cast<std::size_t>(der_len), '\0');
    auto* at = reinterpret_cast<unsigned char*>(der.data());
    if (ec().i2d_sig(sig.p, &at) != der_len) return false;
    return ec().ecdsa_verify(0, digest.data(), static_cast<int>(digest.size()),
                             reinterpret_cast<const unsigned char*>(der.data()), der_len, key.p) == 1;
}

std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t, 32> scalar, const Digest& digest) {
    const auto point = public_of(scalar);
    if (!point) return std::nullopt;
    BnCtx ctx;
    EcPoint q;
    if (!read_point(*point, q, ctx)) return std::nullopt;
    struct Key {
        void* p = ec().key_by_name(NID_P256);
        ~Key() { if (p) ec().key_free(p); } // clears the private number
    } key;
    Bn d(scalar);
    if (!key.p || !d.p || ec().key_set_private(key.p, d.p) != 1 || ec().key_set_public(key.p, q.p) != 1)
        return std::nullopt;
    struct Sig {
        void* p;
        ~Sig() { if (p) ec().sig_free(p); }
    } sig{ec().ecdsa_do_sign(digest.data(), static_cast<int>(digest.size()), key.p)};
    if (!sig.p) return std::nullopt;
    const void* r = nullptr;
    const void* s = nullptr;
    ec().sig_get0(sig.p, &r, &s);
    std::array<std::uint8_t, 64> out{};
    if (!r || !s || ec().bn_bn2binpad(r, out.data(), 32) != 32 || ec().bn_bn2binpad(s, out.data() + 32, 32) != 32)
        return std::nullopt;
    return out;
}

} // namespace p256

} // namespace common::crypto
