#pragma once
// ask_chief and ask_chief_status: an agent's requests to the Chief, filed and read back through the
// daemon, always in the caller's own name.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

// Files the request the arguments describe, with `agent` as its author; an argument key outside
// the request's own keys ("agent" among them) is refused before anything is sent.
TextOutcome ask_chief_via_api(const home::Home& home, std::string_view agent, const common::json::Json& args);
// The state of the agent's request "id", or of its latest requests.
TextOutcome chief_status_via_api(const home::Home& home, std::string_view agent, const common::json::Json& args);
// "{id} · {type} · {etat}", then the note quoted as data on the following lines.
std::string chief_line(const common::json::Json& request);

} // namespace dudove::mcp
