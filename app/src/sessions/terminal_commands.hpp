#pragma once
// The terminal commands: spawn_terminal, replay_terminal, pty_write, pty_prompt, pty_resize, kill_terminal, and the
// "pty_data", "agent_jsonl_line" and "agent_jsonl_replay" events they start.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::sessions::terminal_commands {

// Whole UTF-8 text of `bytes` after what `carry` kept of the previous chunk; an incomplete
// sequence at the end stays in `carry` for the next one, anything invalid becomes U+FFFD.
std::string decode_chunk(std::string& carry, std::string_view bytes);

std::optional<std::string> is_kind(const nlohmann::ordered_json& value);

shell::Outcome spawn_terminal(shell::Ctx& ctx, const shell::Args& args);
// What a running terminal printed, to the window that draws it again (its own window).
shell::Outcome replay_terminal(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome pty_write(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome pty_prompt(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome pty_resize(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome kill_terminal(shell::Ctx& ctx, const shell::Args& args);
// What runs, whatever a project's saved tabs say: each terminal with its kind, tab and folder.
shell::Outcome list_terminals(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::sessions::terminal_commands
