#include "chief/mail.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/dns.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/checks.hpp"
#include "base/home.hpp"

namespace dudove::chief::mail {

namespace {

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

std::mutex LOCK;

std::string unreadable(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("{} illisible : {}", home::quoted(path), why);
}

std::expected<common::json::Json, std::string> read_array(const std::filesystem::path& path) {
    auto bytes = common::file::read(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return common::json::Json::array();
        return std::unexpected(unreadable(path, common::errno_text(bytes.error())));
    }
    auto parsed = common::json::parse(*bytes);
    if (!parsed) return std::unexpected(unreadable(path, parsed.error()));
    if (!parsed->is_array()) return std::unexpected(unreadable(path, "tableau JSON attendu"));
    return std::move(*parsed);
}

std::expected<std::vector<std::string>, std::string> string_list(const common::json::Json& list,
                                                                 std::string_view field) {
    if (!list.is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a list", field));
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (!item.is_string())
            return std::unexpected(fmt::format("invalid type for field `{}`: expected a list of strings", field));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<void, std::string> write_list(const std::filesystem::path& path, const common::json::Ordered& list) {
    return home::write_private(path, common::json::pretty(list));
}

bool public_ip(std::string_view address) {
    const std::string text(address);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return public_v4(bytes);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return public_v6(bytes);
    return false;
}

bool host_ok(std::string_view text, std::chrono::milliseconds limit) {
    if (!host_syntax_ok(text)) return false;
    std::string host = common::text::ascii_lower(common::text::trim(text));
    while (!host.empty() && host.back() == '.') host.pop_back();
    auto found = common::dns::lookup(host, limit);
    if (!found) {
        common::log::warn("chief: hôte refusé, introuvable",
                          {{"host", host}, {"error", fmt::format("résolution impossible ou plus longue que {} s",
                                                                 std::chrono::ceil<std::chrono::seconds>(limit).count())}});
        return false;
    }
    if (all_public(found->get())) return true;
    common::log::warn("chief: hôte refusé, une adresse locale ou privée", {{"host", host}});
    return false;
}

bool host_syntax_ok(std::string_view text) {
    std::string_view trimmed = common::text::trim(text);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    const std::string host = common::text::ascii_lower(trimmed);
    if (host.empty() || host.find_first_of("*:[") != std::string::npos) return false;
    if (!store::validate_host(host) || store::is_local_or_private_host(host)) return false;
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

} // namespace dudove::chief::mail
