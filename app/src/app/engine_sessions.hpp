#pragma once
// Whether an engine's sessions are busy, as the CLI updater asks it: the chat registry for
// Claude, the Grok registry's running turns, then the machine's processes.
#include <memory>

#include "shell/states.hpp"

namespace app::cli_update {
class SessionRegistry;
}

namespace app {

std::unique_ptr<cli_update::SessionRegistry> engine_sessions(const shell::States& states);

} // namespace app
