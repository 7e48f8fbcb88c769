#pragma once
// Host checks of the Chief's mail, shared with the network-refusal reader.
#include <string_view>

namespace dudove::chief::mail {

// Without resolving: a public-looking domain name, neither local nor private, not an address,
// not a wildcard-DNS name that leads back to this machine.
bool host_syntax_ok(std::string_view host);

} // namespace dudove::chief::mail
