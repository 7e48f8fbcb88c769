#pragma once
// The names of the shared skills: each one is a folder of the library and a path segment of the API.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dudove::skills {

inline constexpr std::size_t MAX_NAME = 64;

// 1 to 64 bytes of lower-case ASCII letters, digits and dashes, not starting with a dash; else
// "nom de skill invalide : \"…\" (minuscules, chiffres, tirets ; 64 au plus)".
std::expected<void, common::Error> validate_name(std::string_view name);

} // namespace dudove::skills
