#pragma once
// The front-end commands of saved tabs, tab names, scrollback and drafts.
#include <optional>
#include <string>

#include "shell/bridge.hpp"

namespace app::sessions::commands {

// The reader's refusal of a `sessions` argument, before the operation runs.
std::optional<std::string> is_sessions(const nlohmann::ordered_json& value);

shell::Result load_sessions(shell::Ctx&, const shell::Args& args);
shell::Result save_sessions(shell::Ctx&, const shell::Args& args);
shell::Result remove_session(shell::Ctx&, const shell::Args& args);
shell::Result set_session_label(shell::Ctx&, const shell::Args& args);

shell::Result save_terminal_scrollback(shell::Ctx&, const shell::Args& args);
shell::Result load_terminal_scrollback(shell::Ctx&, const shell::Args& args);
shell::Result clear_terminal_scrollback(shell::Ctx&, const shell::Args& args);
shell::Result jsonl_mtime_ms(shell::Ctx&, const shell::Args& args);

shell::Result file_draft_save(shell::Ctx&, const shell::Args& args);
shell::Result file_draft_list(shell::Ctx&, const shell::Args& args);
shell::Result file_draft_delete(shell::Ctx&, const shell::Args& args);

} // namespace app::sessions::commands
