#include "engines/engines.hpp"

#include "base/log.hpp"

namespace app::engines {

void AppServerProcess::kill_blocking() { log::info("kestrune::engines", "no codex app-server process to kill"); }

} // namespace app::engines
