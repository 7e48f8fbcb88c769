#include "common/secret.hpp"

#include <algorithm>
#include <cstdint>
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

} // namespace common::secret
