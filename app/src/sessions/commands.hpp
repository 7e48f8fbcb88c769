#pragma once
// The front-end commands of saved tabs, tab names, scrollback and drafts.
#include <optional>
#include <string>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::sessions::commands {

// The reader's refusal of a `sessions` argument, before the operation runs.
std::optional<std::string> is_sessions(const nlohmann::ordered_json& value);

shell::Outcome load_sessions(shell::Ctx&, const shell::Args& args);
shell::Outcome save_sessions(shell::Ctx&, const shell::Args& args);
shell::Outcome remove_session(shell::Ctx&, const shell::Args& args);
shell::Outcome set_session_label(shell::Ctx&, const shell::Args& args);

shell::Outcome save_terminal_scrollback(shell::Ctx&, const shell::Args& args);
shell::Outcome load_terminal_scrollback(shell::Ctx&, const shell::Args& args);
shell::Outcome clear_terminal_scrollback(shell::Ctx&, const shell::Args& args);
shell::Outcome jsonl_mtime_ms(shell::Ctx&, const shell::Args& args);

shell::Outcome file_draft_save(shell::Ctx&, const shell::Args& args);
shell::Outcome file_draft_list(shell::Ctx&, const shell::Args& args);
shell::Outcome file_draft_delete(shell::Ctx&, const shell::Args& args);

} // namespace app::sessions::commands
