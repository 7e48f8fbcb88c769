#include "common/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

namespace common::secret {

bool equal(std::string_view a, std::string_view b) {
    // Both sides padded with zeros to the longer length; the lengths themselves are compared too.
    const std::size_t n = std::max(a.size(), b.size());
    std::string pa(a), pb(b);
    pa.resize(n, '\0');
    pb.resize(n, '\0');
    const bool bytes_same = n == 0 || CRYPTO_memcmp(pa.data(), pb.data(), n) == 0;
    return bytes_same & (a.size() == b.size());
}

} // namespace common::secret
