#include "chief/mail.hpp"

#include <arpa/inet.h>

#include <string>

#include "common/text.hpp"
#include "store/checks.hpp"

namespace dudove::chief::mail {

namespace {

// Public names whose every sub-name resolves to loopback or to the address written in it.
constexpr std::string_view LOOPBACK_NAMES[] = {"localhost", "nip.io",   "sslip.io", "xip.io",       "localtest.me",
                                               "lvh.me",    "vcap.me",  "traefik.me", "lacolhost.com"};

bool ends_with_label(std::string_view host, std::string_view name) {
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

} // namespace

bool host_syntax_ok(std::string_view text) {
    std::string host(common::text::trim(text));
    while (!host.empty() && host.back() == '.') host.pop_back();
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
