/*
 * Turns display names into identifiers and checks names, models and identifiers, without any
 * state. slugify does the central work: check_reserved compares its result rather than the typed
 * name, and whatever it returns passes valid_agent_id. Refusals are returned as text, never
 * thrown.
 */
#include "base/checks.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::store {

namespace {

namespace log = common::log;

// The accented letters of French names that keep their base letter in an identifier.
char base_letter(char32_t c) {
    // Capitals map to the lowercase letter directly. 0 means not listed, which slugify uses as a
    // false condition.
    switch (c) {
    case U'À': case U'Â': case U'à': case U'á': case U'â': case U'ä': return 'a';
    case U'È': case U'É': case U'è': case U'é': case U'ê': case U'ë': return 'e';
    case U'ç': return 'c';
    case U'í': case U'î': case U'ï': return 'i';
    case U'ó': case U'ô': case U'ö': return 'o';
    case U'ù': case U'ú': case U'û': case U'ü': return 'u';
    default: return 0;
    }
}

// Plain range comparisons, so the answer does not depend on the locale.
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_lower(c) || is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); }

} // namespace

std::string slugify(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        // next_scalar moves pos past the character it returns; the loop depends on it to advance.
        char32_t c = common::text::next_scalar(name, pos);
        if (char base = base_letter(c)) {
            out.push_back(base);
        } else if (c < 0x80 && is_ascii_alnum(static_cast<char>(c))) {
            char a = static_cast<char>(c);
            out.push_back(a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a);
        } else if (!out.empty() && out.back() != '-') {
            out.push_back('-');
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    std::size_t lead = out.find_first_not_of('-');
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    return out.empty() ? std::string("agent") : out;
}

std::expected<void, std::string> check_reserved(std::string_view name) {
    std::string id = slugify(name);
    // “App” and “àpp !” both reduce to app and are refused too.
    if (id != "app") return {};
    log::warn("création refusée : identifiant réservé", {{"id", id}});
    return std::unexpected(fmt::format("le nom « {} » est réservé (identifiant « {} ») : choisis un autre nom",
                                       common::text::trim(name), id));
}

std::expected<void, std::string> validate_model(std::string_view model) {
    // The emptiness test comes first because front() needs a character. The size counts bytes,
    // which equals characters for any accepted name since only ASCII passes the loop.
    bool ok = !model.empty() && model.size() <= 80 && model.front() != '-';
    for (char c : model)
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') ok = false;
    if (ok) return {};
    return std::unexpected(fmt::format("model invalide: {} (1–80 caractères [A-Za-z0-9._:-], sans « - » initial)",
                                       log::quoted(model)));
}

// Checks the alphabet only; app passes here, as the reservation belongs to check_reserved.
bool valid_agent_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return false;
    return true;
}

std::string invalid_id_message(std::string_view id) {
    return fmt::format("identifiant d'agent invalide: {}", log::quoted(id));
}

} // namespace dudove::store
