#pragma once
// Host names and addresses, judged the same way by every layer that lets an agent reach a host:
// an agent's allowed hosts, the permission policy, the Chief's executor hosts and the browser's
// sites. Two syntaxes are told apart: a public name (something an agent may be let to reach) and
// the plain DNS label syntax (what a browser site must be written as).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace dudove::base::host {

// A host pattern allowed durably: lower-case domain name, optional leading "*.", or public IPv4.
std::expected<void, std::string> validate_host(std::string_view pattern);

// True for this machine, private networks, IPv6 literals and local-only domain suffixes.
bool is_local_or_private_host(std::string_view host);

// Public name syntax, without resolving: a public-looking domain name, neither local nor private,
// not an address, not a wildcard-DNS name that leads back to this machine. The text is trimmed,
// its trailing dots dropped and its ASCII letters lower-cased first.
bool public_name_ok(std::string_view host);

// DNS label syntax: lower-case ASCII letters, digits and inner hyphens in 1 to 63 byte labels, at
// least two of them, 253 bytes at most.
bool label_syntax_ok(std::string_view host);

// Whether an IPv4 or IPv6 address (text) lies outside every local, private, shared, documentation,
// multicast and reserved range; an IPv4-mapped or 6to4 address is judged by its IPv4 address.
bool public_ip(std::string_view address);

// public_name_ok, and every address the name resolves to is public. A name that does not resolve,
// or not within `limit`, is refused.
bool host_ok(std::string_view host, std::chrono::milliseconds limit = std::chrono::seconds(3));

} // namespace dudove::base::host
