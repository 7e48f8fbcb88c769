#pragma once
// The app's entry: start-up, the shell's event loop and shutdown, over any shell.
#include <span>

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace app {

inline constexpr std::string_view VERSION = "0.7.0";

// Runs the app in `shell` until it quits; the process's exit status. `extra` rows join the
// command table (the test driver's own commands).
int run(shell::Shell& shell, std::span<const shell::Command> extra = {});

// The command table: every front-end command of the app.
std::span<const shell::Command> table();

} // namespace app
