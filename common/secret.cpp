#include "common/secret.hpp"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace common::secret {

namespace {

// Keeps the compiler from learning anything from `v`, so that it cannot stop a loop early.
inline void opaque(std::uint64_t& v) { __asm__ volatile("" : "+r"(v)); }

std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

} // namespace

bool equal(std::string_view a, std::string_view b) {
    // The shorter side reads as padded with zeros to the longer length; the lengths are compared
    // too. Every byte is looked at, eight at a time where both sides have them.
    const std::size_t common_len = std::min(a.size(), b.size());
    std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + 8 <= common_len; i += 8) {
        diff |= word_at(a.data() + i) ^ word_at(b.data() + i);
        opaque(diff);
    }
    for (; i < common_len; ++i) {
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
        opaque(diff);
    }
    const std::string_view longer = a.size() > b.size() ? a : b;
    for (; i < longer.size(); ++i) {
        diff |= static_cast<std::uint8_t>(longer[i]);
        opaque(diff);
    }
    const bool bytes_same = diff == 0;
    return bytes_same & (a.size() == b.size());
}

void wipe(void* data, std::size_t size) {
    if (!data || !size) return;
#ifdef __APPLE__
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#else
    ::explicit_bzero(data, size);
#endif
}

Wiped::Wiped(const void* data, std::size_t size) : bytes_(size, 0) {
    if (size) std::memcpy(bytes_.data(), data, size);
}

Wiped& Wiped::operator=(Wiped&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void Wiped::resize_down(std::size_t size) {
    if (size >= bytes_.size()) return;
    wipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

void Wiped::clear() {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

} // namespace common::secret
