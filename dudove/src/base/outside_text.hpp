#pragma once
// Outside text made safe to hand to an agent: no hidden or direction-changing characters, no
// line that can pass for one of the system's bracketed headers, and a visible frame around it.
// These functions are shared by prompts, relays, cards and the browser's requests, so their output
// is exact to the byte; they sit below every layer that shows or forwards outside text.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace dudove::base::outside_text {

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

// Every character of the fixed invisible and format sets (is_invisible, is_format_char) replaced by
// "⟨U+XXXX⟩" (upper-case hex), so that the owner sees what a card would otherwise hide; and whether
// anything was replaced. The sets are fixed rather than Unicode's classes so that a card shows the
// same markers whatever the ICU version.
std::pair<std::string, bool> reveal_format_chars(std::string_view text);

// Text from an agent or a web site made safe to show line by line: CR LF as LF, hidden characters
// shown as their markers, every line break an LF, tabs as spaces, other controls dropped.
std::string sanitize_lines(std::string_view text);
// The same on one line (breaks as spaces), trimmed, and cut to `max` characters followed by "…"
// when longer.
std::string clean_line(std::string_view text, std::size_t max);

} // namespace dudove::base::outside_text
