#include "chief/actions.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace dudove::chief::actions {

std::string short_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

} // namespace dudove::chief::actions
