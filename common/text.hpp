#pragma once
// Text helpers. "Characters" are Unicode scalar values unless a caller says bytes or UTF-16 units.
// Invalid UTF-8 never throws: every maximal invalid subpart reads as one U+FFFD, the way WHATWG
// and ICU decode, so counting, cutting and decoding all agree on what a character is.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

inline constexpr char32_t replacement_char = U'\uFFFD';

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD (as WHATWG / ICU do).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes one scalar at `pos` (advancing it); a maximal invalid subpart reads as one U+FFFD.
// `pos` must be below `utf8.size()`.
char32_t next_scalar(std::string_view utf8, std::size_t& pos);
// Surrogates and values above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view s);

std::size_t scalar_count(std::string_view utf8);
// The first `n` scalars (never cuts inside a sequence). The bytes are the input's own.
std::string_view take_scalars(std::string_view utf8, std::size_t n);
// The last `n` scalars (never cuts inside a sequence).
std::string_view last_scalars(std::string_view utf8, std::size_t n);
// At most `max` scalars in all; when longer, the first `max - scalars(ellipsis)` scalars followed
// by `ellipsis` (the first `max` scalars alone when even the ellipsis does not fit).
std::string cut_with(std::string_view utf8, std::size_t max, std::string_view ellipsis = "…");
// The text itself when it has at most `max` scalars, else its first `max` scalars followed by
// `mark` (so one scalar more than `max` with the default mark).
std::string cut_then(std::string_view utf8, std::size_t max, std::string_view mark = "…");
std::size_t utf16_units(std::string_view utf8);
// The longest prefix of whole scalars that fits in `units` UTF-16 code units (a scalar above
// U+FFFF counts 2 and is never split). The bytes are the input's own.
std::string_view take_utf16(std::string_view utf8, std::size_t units);

// Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view utf8);           // Unicode White_Space both ends
std::string_view trim_ascii(std::string_view s);        // ASCII spaces, tabs, CR, LF
// Whether `bytes` holds `needle` anywhere (bytes, not characters). memmem skips ahead on the
// needle's bytes, where a find() stops at every byte like its first (a quote, in JSON).
bool contains(std::string_view bytes, std::string_view needle);
// The pieces between `sep` bytes, empty ones included: n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view s, char sep);
// The pieces with `sep` between each two.
std::string join(std::span<const std::string> pieces, std::string_view sep);
// Every occurrence of `from`, left to right and without overlap, replaced by `to`; the text as
// given when `from` is empty.
std::string replace_all(std::string_view in, std::string_view from, std::string_view to);
// CR LF and lone CR become LF.
std::string unify_breaks(std::string_view s);

// Default_Ignorable_Code_Point or general category Cf: zero-width characters, soft hyphen,
// BOM, variation selectors, tags, Hangul fillers, bidirectional controls and the other format
// characters. Subsystems with a fixed list of their own keep it next to them.
bool is_invisible(char32_t c);
// Bidi_Control: U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069.
bool is_bidi_control(char32_t c);

// Full Unicode case mapping, language-neutral (no Turkish dotless i, whatever the locale).
std::string to_lower(std::string_view utf8);
// The words of `utf8` lowered, joined by single spaces: runs of letters, digits and apostrophes
// (the typographic ones made straight); everything else separates them.
std::string lowered_words(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// A to Z only, every other byte kept: for host names, file names and protocol words.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

} // namespace common::text
