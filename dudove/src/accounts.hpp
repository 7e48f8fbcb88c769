#pragma once
// Claude subscriptions kept by the daemon.
#include <string_view>

namespace dudove::accounts {

// A subscription id names a folder under accounts/: 1–40 bytes of [a-z0-9-], never "machine"
// (the key of the machine's own Claude Code login).
bool valid_id(std::string_view id);

} // namespace dudove::accounts
