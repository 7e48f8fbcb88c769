#include "base/checks.hpp"

#include <array>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::store {

namespace {

namespace log = common::log;

// The accented letters of French names that keep their base letter in an identifier.
char base_letter(char32_t c) {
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

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_lower(c) || is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); }

// Strict dotted-quad label: 0–255 without a leading zero.
bool strict_octet(std::string_view label) {
    if (label.empty() || label.size() > 3) return false;
    for (char c : label)
        if (!is_ascii_digit(c)) return false;
    if (label.size() > 1 && label[0] == '0') return false;
    return std::stoi(std::string(label)) <= 255;
}

// Lenient reading of an address part, as resolvers do: "+" and leading zeros accepted.
std::optional<int> lenient_octet(std::string_view part) {
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    int value = 0;
    for (char c : part) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
}

bool private_ipv4(int a, int b) {
    return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 100 && b >= 64 && b <= 127) ||
           (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 198 && (b == 18 || b == 19));
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return false;
    return true;
}

bool host_syntax_ok(std::string_view pattern) {
    if (pattern.empty() || pattern.size() > 253) return false;
    std::string_view rest = pattern;
    bool wildcard = rest.starts_with("*.");
    if (wildcard) {
        rest.remove_prefix(2);
        if (rest.find('.') == std::string_view::npos) return false;
    }
    if (rest.find('*') != std::string_view::npos) return false;
    auto labels = common::text::split(rest, '.');
    bool ipv4 = !wildcard && labels.size() == 4;
    for (auto label : labels)
        if (!strict_octet(label)) ipv4 = false;
    if (!ipv4) {
        if (labels.size() < 2) return false;
        if (labels.back().empty() || !is_ascii_lower(labels.back().front())) return false;
        for (auto label : labels)
            if (label.starts_with("0x")) return false;
    }
    for (auto label : labels)
        if (!valid_label(label)) return false;
    return true;
}

} // namespace

std::string slugify(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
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
    if (id != "app") return {};
    log::warn("création refusée : identifiant réservé", {{"id", id}});
    return std::unexpected(fmt::format("le nom « {} » est réservé (identifiant « {} ») : choisis un autre nom",
                                       common::text::trim(name), id));
}

std::expected<void, std::string> validate_model(std::string_view model) {
    bool ok = !model.empty() && model.size() <= 80 && model.front() != '-';
    for (char c : model)
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') ok = false;
    if (ok) return {};
    return std::unexpected(fmt::format("model invalide: {} (1–80 caractères [A-Za-z0-9._:-], sans « - » initial)",
                                       log::quoted(model)));
}

std::expected<void, std::string> validate_host(std::string_view pattern) {
    if (is_local_or_private_host(pattern))
        return std::unexpected(
            fmt::format("hôte local ou privé refusé: {} (jamais autorisé durablement)", log::quoted(pattern)));
    if (!host_syntax_ok(pattern))
        return std::unexpected(fmt::format(
            "hôte invalide: {} (nom de domaine en minuscules, joker seulement en tête « *. »)", log::quoted(pattern)));
    return {};
}

bool is_local_or_private_host(std::string_view host) {
    std::string_view h = common::text::trim(host);
    while (h.starts_with("*.")) h.remove_prefix(2);
    while (h.ends_with('.')) h.remove_suffix(1);
    std::string s = common::text::ascii_lower(h);
    if (s.empty()) return false;
    if (s.find(':') != std::string::npos || s.starts_with('[')) return true;

    static constexpr std::array<std::string_view, 6> local_names{"localhost", "local", "internal",
                                                                 "home.arpa", "lan",   "home"};
    for (std::string_view name : local_names) {
        if (s == name) return true;
        if (s.size() > name.size() && s.ends_with(name) && s[s.size() - name.size() - 1] == '.') return true;
    }

    auto parts = common::text::split(s, '.');
    if (parts.size() != 4) return false;
    std::array<int, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = lenient_octet(parts[i]);
        if (!v) return false;
        octets[i] = *v;
    }
    return private_ipv4(octets[0], octets[1]);
}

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
