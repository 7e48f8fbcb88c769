#pragma once
// The workspace commands, as the app's start-up, shutdown and command table reach them.
#include "workspace/environment.hpp"
#include "workspace/icons.hpp"
#include "workspace/memory.hpp"
#include "workspace/processes.hpp"
#include "workspace/projects.hpp"
#include "workspace/report.hpp"
#include "workspace/subagents.hpp"
#include "workspace/tasks_watch.hpp"
#include "workspace/trust.hpp"
#include "workspace/user.hpp"

namespace app::workspace {

using subagents::SubagentWatchers;
using report::poll_loop;
using report::reports_dir;
using user::send_startup_ping;

} // namespace app::workspace
