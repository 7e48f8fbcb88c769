#include "base/host.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::base::host {

namespace {

namespace log = common::log;

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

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

// Public names whose every sub-name resolves to loopback or to the address written in it.
constexpr std::string_view LOOPBACK_NAMES[] = {"localhost", "nip.io",   "sslip.io", "xip.io",       "localtest.me",
                                               "lvh.me",    "vcap.me",  "traefik.me", "lacolhost.com"};

bool ends_with_label(std::string_view host, std::string_view name) {
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

// An address range: its first bytes and the number of leading bits that count.
struct Range {
    std::array<unsigned char, 16> prefix;
    unsigned bits;
};

bool in_range(const unsigned char* a, const Range& r) {
    const unsigned whole = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(a, r.prefix.data(), whole) != 0) return false;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (r.prefix[whole] & mask);
}

// Local, private, shared, documentation, benchmarking, multicast and reserved ranges.
constexpr Range NOT_PUBLIC_V4[] = {
    {{0}, 8},           {{10}, 8},          {{100, 64}, 10},      {{127}, 8},         {{169, 254}, 16},
    {{172, 16}, 12},    {{192, 0, 2}, 24},  {{192, 168}, 16},     {{198, 18}, 15},    {{198, 51, 100}, 24},
    {{203, 0, 113}, 24}, {{224}, 4},        {{240}, 4},
};

// ::/96 (unspecified and loopback among them), NAT64, discard-only, documentation, unique local,
// link-local with the old site-local, multicast.
constexpr Range NOT_PUBLIC_V6[] = {
    {{}, 96},
    {{0, 0x64, 0xff, 0x9b}, 96},
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},
    {{0x01, 0x00}, 64},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 9},
    {{0xff}, 8},
};

bool public_v4(const unsigned char* a) {
    return std::ranges::none_of(NOT_PUBLIC_V4, [&](const Range& r) { return in_range(a, r); });
}

bool public_v6(const unsigned char* a) {
    static constexpr Range MAPPED{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
    if (in_range(a, MAPPED)) return public_v4(a + 12);
    if (a[0] == 0x20 && a[1] == 0x02) return public_v4(a + 2); // 6to4
    return std::ranges::none_of(NOT_PUBLIC_V6, [&](const Range& r) { return in_range(a, r); });
}

// The pattern syntax of validate_host: DNS labels after an optional leading "*.", a last label that
// starts with a letter and no "0x" label (resolvers read those as numbers); or a dotted quad.
bool pattern_syntax_ok(std::string_view pattern) {
    if (pattern.empty() || pattern.size() > 253) return false;
    std::string_view rest = pattern;
    bool wildcard = rest.starts_with("*.");
    if (wildcard) {
        rest.remove_prefix(2);
        if (rest.find('.') == std::string_view::npos) return false;
    }
    if (rest.find('*') != std::string_view::npos) return false;
    auto labels = common::text::split(rest, '.');
    if (!wildcard && labels.size() == 4 && std::ranges::all_of(labels, strict_octet)) return true;
    if (!label_syntax_ok(rest) || !is_ascii_lower(labels.back().front())) return false;
    return std::ranges::none_of(labels, [](std::string_view label) { return label.starts_with("0x"); });
}

// At least one address, and every one of them public.
bool all_public(const addrinfo* found) {
    bool ok = found != nullptr;
    for (const addrinfo* ai = found; ai && ok; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET)
            ok = public_v4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
        else if (ai->ai_family == AF_INET6)
            ok = public_v6(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr);
        else
            ok = false;
    }
    return ok;
}

} // namespace

bool label_syntax_ok(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return false;
    for (std::string_view label : common::text::split(host, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return false;
    }
    return true;
}

std::expected<void, std::string> validate_host(std::string_view pattern) {
    if (is_local_or_private_host(pattern))
        return std::unexpected(
            fmt::format("hôte local ou privé refusé: {} (jamais autorisé durablement)", log::quoted(pattern)));
    if (!pattern_syntax_ok(pattern))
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

bool public_name_ok(std::string_view text) {
    std::string_view trimmed = common::text::trim(text);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    const std::string host = common::text::ascii_lower(trimmed);
    if (host.empty() || host.find_first_of("*:[") != std::string::npos) return false;
    if (!validate_host(host) || is_local_or_private_host(host)) return false;
    unsigned char buf[16];
    if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return false;
    auto dot = host.rfind('.');
    std::string_view last = dot == std::string::npos ? std::string_view(host) : std::string_view(host).substr(dot + 1);
    bool numeric = !last.empty();
    for (char c : last) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) return false;
    for (auto name : LOOPBACK_NAMES)
        if (ends_with_label(host, name)) return false;
    return true;
}

bool public_ip(std::string_view address) {
    const std::string text(address);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return public_v4(bytes);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return public_v6(bytes);
    return false;
}

bool host_ok(std::string_view text, std::chrono::milliseconds limit) {
    if (!public_name_ok(text)) return false;
    std::string host = common::text::ascii_lower(common::text::trim(text));
    while (!host.empty() && host.back() == '.') host.pop_back();
    auto found = common::dns::lookup(host, limit);
    if (!found) {
        using Why = common::dns::Failure::Why;
        const auto& failure = found.error();
        const std::string error =
            failure.why == Why::timed_out
                ? fmt::format("résolution trop longue (plus de {} s)", std::chrono::ceil<std::chrono::seconds>(limit).count())
            : failure.why == Why::no_worker ? fmt::format("résolution impossible : {}", failure.text)
                                            : failure.text;
        common::log::warn("chief: hôte refusé, introuvable", {{"host", host}, {"error", error}});
        return false;
    }
    if (all_public(found->get())) return true;
    common::log::warn("chief: hôte refusé, une adresse locale ou privée", {{"host", host}});
    return false;
}

} // namespace dudove::base::host
