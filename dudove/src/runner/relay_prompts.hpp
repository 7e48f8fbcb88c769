#pragma once
// How a turn's text reads when another party relayed it: a team lead, a colleague, a desktop-app
// session or the optimizer. The text is quoted line by line and followed by a note saying whose
// request it is, so that nothing in it can pass for the owner's word.
#include <string>
#include <string_view>

namespace dudove::runner {

std::string team_prompt(std::string_view name, std::string_view text);
std::string peer_prompt(std::string_view name, std::string_view text);
std::string session_prompt(std::string_view name, std::string_view text);
std::string optimizer_prompt(std::string_view text);

} // namespace dudove::runner
