#pragma once
// The command the self-test page adds to the table, so that it hears an event the core sends.
#include "shell/bridge.hpp"

namespace app::gtk {

// `selftest_ping` {token}: sends "kestrune-selftest" with {"token":…} to the calling window, then
// answers "pong".
const shell::Command& selftest_command();

} // namespace app::gtk
