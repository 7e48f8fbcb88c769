#include "common/crypto.hpp"

#include <dlfcn.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace common::crypto {

namespace {

#ifdef __APPLE__
constexpr const char* LIBRARY = "libcrypto.3.dylib";
#else
constexpr const char* LIBRARY = "libcrypto.so.3";
#endif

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

Api load() {
    // Never closed: it stays for the life of the process, as a linked library would.
    void* lib = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) unavailable(::dlerror());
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

} // namespace common::crypto
