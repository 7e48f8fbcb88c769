#pragma once
// The window shell's process plugin: the front end ends the app ("plugin:process|exit", with an
// optional `code`), or ends it and starts it again ("plugin:process|restart"). Not commands of the
// app's table: the shell's own, answered before the loop is asked to end.
#include <string_view>

#include "shell/shell.hpp"

namespace app::shell::process_plugin {

inline constexpr std::string_view EXIT = "plugin:process|exit";
inline constexpr std::string_view RESTART = "plugin:process|restart";

// True when `call` is one of the plugin's: it has then been answered and carried out.
bool handle(Shell& shell, const Call& call, ReplyFn& reply);

} // namespace app::shell::process_plugin
