#pragma once
// A prompt a board's or a report card's button types into a Claude terminal: text for the model,
// never keys for the CLI's own input box, which runs a line that starts with "!" as a shell
// command and one that starts with "/" as one of its commands.
#include <optional>
#include <string>
#include <string_view>

namespace app::sessions {

// Why the prompt may not be typed (the words the person reads), or none when it may.
std::optional<std::string> typed_prompt_refusal(std::string_view prompt);

} // namespace app::sessions
