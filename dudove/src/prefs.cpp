/*
 * Accepts a fallback setting that is exactly "pause", turns a near miss of that word into an error
 * giving the right spelling, and leaves any other name to the store's model check.
 */
#include "prefs.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "store/checks.hpp"

namespace dudove::prefs {

namespace {

// Only `a` is folded, so `b` must already be lower case: ("PAUSE", "pause") matches, ("pause",
// "PAUSE") does not.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

} // namespace

std::expected<void, std::string> validate_fallback(std::string_view name) {
    if (name == "pause") return {};
    // "Pause" or " pause " was meant as the pause word; say so rather than "model invalide".
    if (equals_ignoring_ascii_case(common::text::trim(name), "pause"))
        return std::unexpected(fmt::format("modèle de secours {} : écrire « {} » en minuscules",
                                           common::log::quoted(name), "pause"));
    return store::validate_model(name);
}

} // namespace dudove::prefs
