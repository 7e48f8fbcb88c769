#pragma once
// What the app's setup hook starts of the automation layer.
#include <functional>
#include <stop_token>
#include <string>

#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::automation {

using Start = std::function<void(std::string name, std::function<void(std::stop_token)> body)>;

// The schedule ticker on a thread of the app's (`start`); an error log when the schedule list is
// not registered.
void start_scheduler(shell::Shell& shell, const shell::States& states, const Start& start);
void share_now();

} // namespace app::automation
