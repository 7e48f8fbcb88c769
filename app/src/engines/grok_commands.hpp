#pragma once
// The Grok engine's front-end commands: availability, plan usage and a past session's rows.
#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::engines::grok {

shell::Outcome grok_available_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome grok_usage_command(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome grok_load_history_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::engines::grok
