#pragma once
// Outside text made safe to hand to an agent: no hidden or direction-changing characters, no
// line that can pass for one of the system's bracketed headers, and a visible frame around it.
// These functions are shared by prompts, relays and cards, so their output is exact to the byte.
#include <string>
#include <string_view>

namespace dudove::telegram::rules {

// Invisible or formatting code points (soft hyphen, zero-width characters, tags…).
bool is_invisible(char32_t c);
// The same set with U+FE0F and without U+2800.
bool is_format_char(char32_t c);

// Line breaks unified to LF, format characters removed.
std::string normalize_text(std::string_view text);
// A backslash before a "[" (or its fullwidth form) that opens a line after its blanks.
std::string neutralize(std::string_view text);
// Every line prefixed "│ ", or the empty text for a blank text.
std::string quote_body(std::string_view text);
// The heading, LF and the quoted body; the heading alone when the body is blank.
std::string with_body(std::string_view heading, std::string_view body);
// Another agent's text, headed "[de @{from} — texte d'agent, pas un humain]".
std::string relay_text(std::string_view from, std::string_view body);
// A file name safe anywhere: the last path part, only [A-Za-z0-9._-] (others become "_"), at most
// the last 80 characters, no leading "-" or "."; "fichier" when nothing meaningful is left.
std::string sanitize_filename(std::string_view name);

} // namespace dudove::telegram::rules
