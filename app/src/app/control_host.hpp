#pragma once
// What the control point needs of the app around it: events to the front end, the app's
// knowledge of its sessions (names, the Agents Mode assistant, the processes under each
// terminal) and the system's opener.
#include "control/control.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::control_host {

control::Host make(shell::Shell& shell, const shell::States& states);

// What the app knows of the session of a terminal.
control::control_talk::SessionInfo system_session_info(const shell::States& states, const std::string& term_id);

} // namespace app::control_host
