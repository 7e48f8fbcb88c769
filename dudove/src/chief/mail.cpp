#include "chief/mail.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

bool public_v4(const unsigned char* a) {
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, a, text, sizeof text)) return false;
    if (a[0] == 0 || a[0] >= 224) return false; // "this network", multicast and reserved
    if (a[0] == 100 && (a[1] & 0xc0) == 64) return false; // shared address space
    return !store::is_local_or_private_host(text);
}

bool public_v6(const unsigned char* a) {
    static constexpr unsigned char zero[16] = {};
    if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false; // :: and ::1
    if (a[0] == 0xff) return false;                                                 // multicast
    if ((a[0] & 0xfe) == 0xfc) return false;                                        // unique local
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;                        // link-local
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) == 0) return public_v4(a + 12);
    static constexpr unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(a, nat64, 12) == 0) return public_v4(a + 12);
    if (a[0] == 0x20 && a[1] == 0x02) return public_v4(a + 2); // 6to4
    return true;
}

// Every address of the list is public.
bool all_public(const addrinfo* found) {
    bool ok = true;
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

// Whether every address of the name is public; nothing when it does not resolve within `limit`.
std::optional<bool> resolve_public(const std::string& host, std::chrono::milliseconds limit) {
    auto found = common::dns::lookup(host, limit);
    if (!found) return std::nullopt;
    return all_public(found->get());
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

std::expected<void, std::string> write_list(const std::filesystem::path& path, const common::json::Ordered& list) {
    return home::write_private(path, common::json::pretty(list));
}

bool host_ok(std::string_view text, std::chrono::milliseconds limit) {
    if (!host_syntax_ok(text)) return false;
    std::string host(common::text::trim(text));
    while (!host.empty() && host.back() == '.') host.pop_back();
    auto verdict = resolve_public(host, limit);
    return verdict && *verdict;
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
