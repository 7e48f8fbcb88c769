#pragma once
// Claude accounts, usage and CLI updates: the update statuses' shared state and the link of this
// machine's agents to the account chosen by hand.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/cli_update.hpp"

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::accounts {

using CliUpdateState = cli_update::CliUpdateState;

// One run of the link, on the calling thread (an owned thread of the start-up or of the settings).
void link_local_agents(const link::LinkState& links, std::string_view reason);
// The daemon's GET /quota holds the account: its first entry for it is active, or its limit hold
// (ms since the epoch, within the signed 64-bit range) ends after `now_ms`.
bool held_by_daemon(const nlohmann::json& quota, const std::string& account, std::int64_t now_ms);

} // namespace app::accounts
