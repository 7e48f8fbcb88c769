#pragma once
// Texts shown to the owner, on Telegram cards and in the app alike.
#include <string>
#include <string_view>
#include <utility>

namespace dudove::telegram::texts {

// Every invisible or format character replaced by "⟨U+XXXX⟩" (upper-case hex), so that the
// owner sees what a card would otherwise hide; and whether anything was replaced.
std::pair<std::string, bool> reveal_format_chars(std::string_view text);

} // namespace dudove::telegram::texts
