#include "common/secret.hpp"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace common::secret {

bool equal(std::string_view a, std::string_view b) {
    // Both sides padded with zeros to the longer length; the lengths themselves are compared too.
    const std::size_t n = std::max(a.size(), b.size());
    std::string pa(a), pb(b);
    pa.resize(n, '\0');
    pb.resize(n, '\0');
    // Every byte is looked at; a volatile sum keeps the compiler from stopping at the first difference.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff = diff | static_cast<std::uint8_t>(pa[i] ^ pb[i]);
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
