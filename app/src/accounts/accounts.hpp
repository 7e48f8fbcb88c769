#pragma once
// Claude accounts, usage and CLI updates: the update statuses' shared state and the link of this
// machine's agents to the account chosen by hand.
#include <string_view>

#include "accounts/cli_update.hpp"

namespace app::accounts {

using CliUpdateState = cli_update::CliUpdateState;

// One run of the link, on the calling thread (an owned thread of the start-up or of the settings).
void link_local_agents(std::string_view reason);

} // namespace app::accounts
