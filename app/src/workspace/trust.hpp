#pragma once
// The owner's trust in a folder's own Claude settings, as the window shows and changes it.
#include "shell/bridge.hpp"

namespace app::workspace::trust {

// {"path","trusted","root","preview"}: the folder (canonical), whether a trusted folder holds it,
// which one, and what its settings and .mcp.json would run.
shell::Outcome project_trust(shell::Ctx& ctx, const shell::Args& args);
// Trusts the folder or takes the trust back ("trusted"), then answers as project_trust.
shell::Outcome set_project_trust(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::trust
