/*
 * Judges a skill name by its bytes alone, without looking at the library on disk.
 */
#include "skills/names.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace dudove::skills {

std::expected<void, common::Error> validate_name(std::string_view name) {
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The empty test comes first because front() on an empty view is undefined.
    bool ok = !name.empty() && name.size() <= MAX_NAME && lower_or_digit(name.front());
    // Dashes pass only here, so "a-b" passes while "-a" and "A" fail.
    for (char c : name) ok = ok && (lower_or_digit(c) || c == '-');
    if (ok) return {};
    return std::unexpected(
        common::Error::invalid(fmt::format("nom de skill invalide : {} (minuscules, chiffres, tirets ; {} au plus)",
                                           common::log::quoted(name), MAX_NAME)));
}

} // namespace dudove::skills
