#pragma once
// The app's sessions as the Chief sees them: its projects' saved tabs, the live chats, and the
// front end asked to open a session ("chief_session_open", answered by "chief_session_opened").
#include <memory>
#include <optional>
#include <string>

#include "link/chief_actions.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::chief_sessions {

std::shared_ptr<link::chief_actions::Sessions> make(shell::Shell& shell, const shell::States& states);

// The front end's answer to a waiting opening.
std::expected<void, std::string> chief_session_opened(const std::string& token, bool ok,
                                                      const std::optional<std::string>& error);

} // namespace app::chief_sessions
