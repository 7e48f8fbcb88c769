#pragma once
// The texts of sessions and agents as others are shown them: quoted lines, a short display name
// and the invisible characters both drop. The daemon and the app carry this one copy.
#include <optional>
#include <string>
#include <string_view>

namespace common::session_text {

// Invisible and formatting characters as the session texts see them.
bool session_invisible(char32_t c);

// Each line prefixed "│ " (an empty line "│" alone), invisible and control characters (tab kept)
// dropped; CR LF and lone CR are line breaks, breaks at both ends removed.
std::string quote_lines(std::string_view text);

// A display name safe to put in a prompt: no "@" or brackets, quotes as apostrophes, single
// spaces, at most 64 characters; nothing when nothing is left.
std::optional<std::string> clean_session_name(std::string_view name);

} // namespace common::session_text
