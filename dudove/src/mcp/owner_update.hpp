#pragma once
// owner_update: the agent's own point on its work, which the daemon routes to the owner or to the
// agent's team lead and holds back in quiet hours or past the daily cap.
#include <string_view>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

// "texte" and the optional "priorite" sent for `agent`; the answer says where the point went.
TextOutcome owner_update_via_api(const home::Home& home, std::string_view agent, const common::json::Json& args);

} // namespace dudove::mcp
