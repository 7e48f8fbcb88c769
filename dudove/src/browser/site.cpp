#include "browser/site.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/host.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace dudove::browser::site {

// Compiled from dudove/data by the build.
extern const std::string_view psl_snapshot;
extern const std::string_view blocked_snapshot;

namespace {

// Fewer rules than this is a truncated or wrong file, not the list.
constexpr std::size_t MIN_RULES = 1000;

std::string_view first_label(std::string_view name) { return name.substr(0, name.find('.')); }

// The name without its first label; empty when it has a single label.
std::string_view parent(std::string_view name) {
    const auto dot = name.find('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string_view last_label(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// `name` is `base` or lies under it.
bool at_or_under(std::string_view name, std::string_view base) {
    return name == base || (name.size() > base.size() && name.ends_with(base) && name[name.size() - base.size() - 1] == '.');
}
bool strictly_under(std::string_view name, std::string_view base) { return name != base && at_or_under(name, base); }

constexpr std::array<std::string_view, 5> LOCAL_NAMES = {"localhost", "local", "internal", "lan", "home.arpa"};

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

std::expected<void, std::string> read_deny_list(Policy& p, std::string_view text, std::vector<Blocked>& blocked,
                                                std::unordered_set<std::string>& hosts,
                                                std::unordered_set<std::string>& bare, std::string& google_reason) {
    const auto doc = common::json::parse(text);
    if (!doc || !doc->is_object()) return std::unexpected("blocked-sites.json illisible");
    const auto sites = doc->find("sites");
    if (sites == doc->end() || !sites->is_array()) return std::unexpected("blocked-sites.json sans sites");
    if (sites->empty()) return std::unexpected("blocked-sites.json vide");

    const auto google = doc->find("google");
    const auto list = [&](const char* key, std::unordered_set<std::string>& into) -> std::expected<void, std::string> {
        if (google == doc->end() || !google->is_object() || !google->contains(key) || !google->at(key).is_array())
            return std::unexpected("bloc google de D1 incomplet");
        for (const auto& item : google->at(key)) {
            if (!item.is_string()) return std::unexpected("bloc google de D1 invalide");
            into.insert(item.get<std::string>());
        }
        return {};
    };
    if (auto r = list("denied_hosts", hosts); !r) return r;
    if (auto r = list("denied_bare", bare); !r) return r;
    google_reason = google->contains("reason") && google->at("reason").is_string()
                        ? google->at("reason").get<std::string>()
                        : "compte Google";

    for (const auto& entry : *sites) {
        if (!entry.is_object()) return std::unexpected("entrée D1 sans forme connue");
        const std::string reason =
            entry.contains("reason") && entry["reason"].is_string() ? entry["reason"].get<std::string>() : "site sensible";
        const auto text_of = [&](const char* key) -> std::optional<std::string> {
            if (!entry.contains(key)) return std::nullopt;
            return entry[key].is_string() ? entry[key].get<std::string>() : std::string();
        };
        if (const auto x = text_of("site")) {
            if (!host_syntax_ok(*x)) return std::unexpected(fmt::format("entrée D1 invalide : {}", *x));
            blocked.push_back({Blocked::Form::Site, *x, p.registrable(*x).value_or(*x), reason});
        } else if (const auto pattern = text_of("pattern")) {
            if (!pattern->ends_with(".*")) return std::unexpected("motif D1 invalide");
            const std::string label = pattern->substr(0, pattern->size() - 2);
            if (label.find('.') != std::string::npos || !host_syntax_ok(label + ".x"))
                return std::unexpected(fmt::format("motif D1 invalide : {}", *pattern));
            blocked.push_back({Blocked::Form::Pattern, label, {}, reason});
        } else if (const auto tld = text_of("tld")) {
            if (tld->empty() || !is_ascii_lower(tld->front()) || tld->find('.') != std::string::npos ||
                !host_syntax_ok("x." + *tld))
                return std::unexpected(fmt::format("TLD D1 invalide : {}", *tld));
            blocked.push_back({Blocked::Form::Tld, *tld, {}, reason});
        } else {
            return std::unexpected("entrée D1 sans forme connue");
        }
    }
    return {};
}

} // namespace

std::string SiteError::reason() const {
    switch (kind) {
    case Kind::Invalid: return "nom de site invalide";
    case Kind::Ip: return "adresse IP refusée";
    case Kind::Local: return "adresse locale refusée";
    case Kind::PublicSuffix: return "suffixe public (couvrirait tous les sites en dessous)";
    case Kind::Denied: return fmt::format("site jamais autorisé : {}", denied);
    }
    return "nom de site invalide";
}

bool host_syntax_ok(std::string_view host) { return base::host::label_syntax_ok(host); }

std::expected<Policy, std::string> build(std::string_view suffix_list) { return build(suffix_list, blocked_snapshot); }

std::expected<Policy, std::string> build(std::string_view suffix_list, std::string_view deny_list) {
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
    if (auto read = read_deny_list(p, deny_list, p.blocked_, p.denied_hosts_, p.denied_bare_, p.google_reason_); !read)
        return std::unexpected(read.error());
    return p;
}

std::optional<std::string> Policy::blocked_hit(std::string_view host) const {
    const auto reg = registrable(host);
    for (const auto& b : blocked_) {
        if (b.form != Blocked::Form::Site) continue;
        if (at_or_under(host, b.name) || strictly_under(b.name, host) || (reg && *reg == b.registrable))
            return b.reason;
    }
    return pattern_hit(host);
}

std::optional<std::string> Policy::pattern_hit(std::string_view host) const {
    const std::string_view tld = last_label(host);
    const auto reg = registrable(host);
    for (const auto& b : blocked_) {
        if (b.form == Blocked::Form::Tld && b.name == tld) return b.reason;
        if (b.form == Blocked::Form::Pattern && reg && b.name == first_label(*reg)) return b.reason;
    }
    return std::nullopt;
}

bool Policy::google_host_hit(std::string_view host) const {
    const auto reg = registrable(host);
    if (!reg || !is_google_registrable(*reg) || !strictly_under(host, *reg)) return false;
    const std::string_view left = host.substr(0, host.size() - reg->size() - 1);
    return denied_hosts_.contains(std::string(last_label(left)));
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

std::expected<std::string, SiteError> normalize_site(std::string_view typed) {
    using Kind = SiteError::Kind;
    const auto fail = [](Kind k) { return std::unexpected(SiteError{k, {}}); };
    const std::string_view text = common::text::trim(typed);
    if (text.empty() || text.size() > 2048 || text.find('*') != std::string_view::npos) return fail(Kind::Invalid);

    std::string url;
    if (text.find("://") != std::string_view::npos) {
        url = std::string(text);
    } else {
        // A bare name: anything that would make the URL below mean another host is refused.
        for (char32_t c : common::text::to_u32(text))
            if (common::text::is_white_space(c) || std::u32string_view(U" #%/:?@[]\\").find(c) != std::u32string_view::npos)
                return fail(Kind::Invalid);
        url = "https://" + std::string(text) + "/";
    }
    const auto parsed = common::url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return fail(Kind::Invalid);
    if (parsed->host_kind == common::url::HostKind::Ipv4 || parsed->host_kind == common::url::HostKind::Ipv6)
        return fail(Kind::Ip);
    if (parsed->host_kind != common::url::HostKind::Domain || !parsed->host) return fail(Kind::Invalid);

    std::string host = common::text::ascii_lower(*parsed->host);
    if (host.ends_with('.')) host.pop_back();
    if (host.find('*') != std::string::npos) return fail(Kind::Invalid);
    for (std::string_view local : LOCAL_NAMES)
        if (at_or_under(host, local)) return fail(Kind::Local);

    // Names a resolver may still read as an address.
    const std::string_view last = last_label(host);
    if (std::ranges::none_of(last, is_ascii_lower)) return fail(Kind::Ip);
    if (last.starts_with("0x") && last.substr(2).find_first_not_of("0123456789abcdef") == std::string_view::npos)
        return fail(Kind::Ip);

    if (host.find('.') == std::string::npos) return fail(host_syntax_ok("x." + host) ? Kind::PublicSuffix : Kind::Invalid);
    if (!host_syntax_ok(host)) return fail(Kind::Invalid);
    const Policy& p = policy();
    const auto reg = p.registrable(host);
    if (!reg) return fail(Kind::PublicSuffix);

    const bool google = p.google_host_hit(host) || p.google_bare(host);
    auto reason = p.blocked_hit(host);
    if (!reason) reason = p.blocked_hit(*reg);
    if (reason || google) {
        common::log::info("navigateur: site D1 refusé", {{"site", *reg}});
        return std::unexpected(SiteError{Kind::Denied, reason ? *reason : p.google_reason()});
    }
    if (is_google_registrable(*reg)) {
        common::log::info("navigateur: site Google gardé à l'hôte demandé", {{"site", host}});
        return host;
    }
    return *reg;
}

bool cookie_in_site(std::string_view domain, bool host_only, std::string_view site) {
    if (at_or_under(domain, site)) return true;
    if (host_only || !strictly_under(site, domain)) return false;
    const auto d = policy().registrable(domain);
    const auto s = policy().registrable(site);
    return d && s && *d == *s;
}

bool is_blocked_cookie_domain(std::string_view raw) {
    while (raw.starts_with('.')) raw.remove_prefix(1);
    const std::string domain = common::text::ascii_lower(raw);
    const Policy& p = policy();
    for (const auto& b : p.blocked())
        if (b.form == Blocked::Form::Site && at_or_under(domain, b.name)) return true;
    return p.pattern_hit(domain).has_value() || p.google_host_hit(domain);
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
