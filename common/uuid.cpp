#include "common/uuid.hpp"

#include "common/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

namespace common::uuid {

std::string v4() {
    unsigned char b[16];
    if (!common::crypto::random_bytes(b)) {
        // Only uniqueness matters to the callers; the OS generator still gives it.
        std::random_device rd;
        for (auto& byte : b) byte = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string hex(std::size_t n) {
    std::string id = v4();
    std::erase(id, '-');
    id.resize(std::min(n, id.size()));
    return id;
}

} // namespace common::uuid
