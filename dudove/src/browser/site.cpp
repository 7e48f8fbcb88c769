#include "browser/site.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::browser::site {

// Compiled from the snapshot by the build.
extern const std::string_view psl_snapshot;

namespace {

// Fewer rules than this is a truncated or wrong file, not the list.
constexpr std::size_t MIN_RULES = 1000;

std::string_view first_label(std::string_view name) { return name.substr(0, name.find('.')); }

// The name without its first label; empty when it has a single label.
std::string_view parent(std::string_view name) {
    const auto dot = name.find('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

} // namespace

std::expected<Policy, std::string> build(std::string_view suffix_list) {
    Policy p;
    for (std::string_view line : common::text::split(suffix_list, '\n')) {
        line = common::text::trim(line);
        if (line.empty() || line.starts_with("//")) continue;
        if (line.starts_with('!'))
            p.exceptions_.insert(line.substr(1));
        else if (line.starts_with("*."))
            p.wildcards_.insert(line.substr(2));
        else
            p.rules_.insert(line);
    }
    if (p.rules_.size() < MIN_RULES) return std::unexpected("psl.txt trop petite");
    return p;
}

std::optional<std::string> Policy::registrable(std::string_view host) const {
    while (host.starts_with('.')) host.remove_prefix(1);
    const std::string name = common::text::ascii_lower(host);
    const std::string_view whole = name;

    std::string_view suffix;
    bool decided = false;
    for (std::string_view candidate = whole;; candidate = parent(candidate)) {
        const std::string_view up = parent(candidate);
        if (exceptions_.contains(candidate)) {
            suffix = up;
            decided = true;
        } else if (rules_.contains(candidate)) {
            suffix = candidate;
            decided = true;
        } else if (!up.empty() && wildcards_.contains(up)) {
            suffix = candidate;
            decided = true;
        }
        if (decided || up.empty()) break;
    }
    if (!decided) {
        const auto dot = whole.rfind('.');
        suffix = dot == std::string_view::npos ? whole : whole.substr(dot + 1);
    }
    if (whole.size() <= suffix.size()) return std::nullopt;
    // The label directly left of the suffix: the suffix ends the name, a dot before it.
    const std::string_view left = whole.substr(0, whole.size() - suffix.size() - 1);
    const auto dot = left.rfind('.');
    const std::string_view label = dot == std::string_view::npos ? left : left.substr(dot + 1);
    return std::string(label) + "." + std::string(suffix);
}

const Policy& policy() {
    static const Policy built = [] {
        auto p = build(psl_snapshot);
        if (!p) {
            common::log::error(p.error());
            std::fprintf(stderr, "kestrune: %s\n", p.error().c_str());
            std::abort();
        }
        return std::move(*p);
    }();
    return built;
}

bool is_idn(std::string_view host) {
    for (unsigned char c : host)
        if (c >= 0x80) return true;
    for (std::string_view label : common::text::split(host, '.'))
        if (label.size() >= 4 && common::text::ascii_iequals(label.substr(0, 4), "xn--")) return true;
    return false;
}

bool is_google_registrable(std::string_view registrable) { return first_label(registrable) == "google"; }

std::optional<GoogleScope> google_scope(std::string_view site) {
    const auto reg = policy().registrable(site);
    if (!reg) return std::nullopt;
    if (is_google_registrable(*reg)) return site == *reg ? GoogleScope::Registrable : GoogleScope::Under;
    if (reg->size() > 6 && reg->ends_with(".google")) return GoogleScope::GoogleTld;
    return std::nullopt;
}

} // namespace dudove::browser::site
