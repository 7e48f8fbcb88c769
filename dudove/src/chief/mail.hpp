#pragma once
// Host checks of the Chief's mail, shared with the network-refusal reader.
#include <chrono>
#include <string_view>

namespace dudove::chief::mail {

// Without resolving: a public-looking domain name, neither local nor private, not an address,
// not a wildcard-DNS name that leads back to this machine.
bool host_syntax_ok(std::string_view host);

// host_syntax_ok, and every address the name resolves to is public. A name that does not resolve,
// or not within `limit`, is refused.
bool host_ok(std::string_view host, std::chrono::milliseconds limit = std::chrono::seconds(3));

} // namespace dudove::chief::mail
