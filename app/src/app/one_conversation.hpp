#pragma once
// One process per conversation across the chats and the Claude terminals: neither starts what
// the other runs, and the refusal names the tab where it runs.
#include <optional>
#include <string>
#include <string_view>

#include "shell/states.hpp"

namespace app::one_conversation {

void link(const shell::States& states);
// What the person calls a session's tab: the name they gave it, else its generated title.
std::optional<std::string> tab_name(std::string_view session_id);
// The terminals a closed tab ran end with it, however long ago the page that started them went.
void end_terminals_of(const shell::States& states, std::string_view session_id);

} // namespace app::one_conversation
