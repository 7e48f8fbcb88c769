#include "chief/actions.hpp"

#include "common/crypto.hpp"

#include <fmt/format.h>

namespace dudove::chief::actions {

std::string short_hash(std::string_view text) {
    const auto digest = common::crypto::sha256(text);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

} // namespace dudove::chief::actions
