#pragma once
// A chat terminal taking over another stored conversation: its child replaced by one resuming the
// chosen session, with the same launch options; and the session id a terminal is known by.
#include "shell/bridge.hpp"

namespace app::chat {

shell::Outcome chat_resume_other_session(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_set_session_id(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::chat
