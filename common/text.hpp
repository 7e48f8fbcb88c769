#pragma once
// Text helpers. "Characters" are Unicode scalar values unless a caller says bytes or UTF-16 units.
#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD (as WHATWG / ICU do).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes one scalar at `pos` (advancing it); invalid bytes read as U+FFFD, one byte each.
char32_t next_scalar(std::string_view utf8, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view s);

std::size_t scalar_count(std::string_view utf8);
// The first `n` scalars (never cuts inside a sequence).
std::string_view take_scalars(std::string_view utf8, std::size_t n);
// At most `max` scalars; when longer, the first `max - suffix` scalars followed by `ellipsis`.
std::string cut_with(std::string_view utf8, std::size_t max, std::string_view ellipsis = "…");
std::size_t utf16_units(std::string_view utf8);

// Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view utf8);           // Unicode White_Space both ends
std::string_view trim_ascii(std::string_view s);        // ASCII spaces, tabs, CR, LF

// Zero-width, format (Cf) and other invisible characters, bidirectional controls included.
bool is_invisible(char32_t c);
bool is_bidi_control(char32_t c);

std::string to_lower(std::string_view utf8); // full Unicode case mapping
std::string to_upper(std::string_view utf8);

} // namespace common::text
