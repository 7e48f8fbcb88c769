#pragma once
// Unicode character properties and case mapping from ICU, opened on first use rather than
// linked: the program's short-lived starts (an agent's tool server) would otherwise pay for
// loading it every time. ICU's own headers give the property and category names.
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::unicode {

bool has_binary_property(char32_t c, UProperty which);
std::int32_t int_property(char32_t c, UProperty which);
// The general category (UCharCategory).
std::int8_t char_type(char32_t c);
// A letter or a number of any script: Alphabetic, or a decimal digit, letter number or other number.
bool is_alnum(char32_t c);
// White_Space.
bool is_white_space(char32_t c);
// The simple lower-case mapping of one code point.
char32_t to_lower(char32_t c);

// Full case mapping of well-formed UTF-8 in the root locale (the same on every machine,
// whatever LANG says); none when ICU refuses the text.
std::optional<std::string> utf8_to_lower(std::string_view utf8);
std::optional<std::string> utf8_to_upper(std::string_view utf8);

// A domain name in its Unicode form (UTS #46 ToUnicode, non-transitional, bidi and joiner rules
// checked), for showing it to a person; the name as given when ICU finds any error in it.
std::string idna_to_unicode(std::string_view name);
// A domain name in its ASCII form as browsers make it (UTS #46 ToASCII, non-transitional, bidi
// and joiner rules checked; hyphen places and DNS lengths left to the caller); none when ICU
// finds any other error in it.
std::optional<std::string> idna_to_ascii(std::string_view name);

} // namespace common::unicode
