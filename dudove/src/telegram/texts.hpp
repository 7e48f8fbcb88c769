#pragma once
// Texts shown to the owner, on Telegram cards and in the app alike.
#include <string>
#include <string_view>
#include <utility>

namespace dudove::telegram::texts {

// Every character of the fixed invisible and format sets (rules::is_invisible, is_format_char)
// replaced by "⟨U+XXXX⟩" (upper-case hex), so that the owner sees what a card would otherwise
// hide; and whether anything was replaced. The sets are fixed rather than Unicode's classes so
// that a card shows the same markers whatever the ICU version.
std::pair<std::string, bool> reveal_format_chars(std::string_view text);

} // namespace dudove::telegram::texts
