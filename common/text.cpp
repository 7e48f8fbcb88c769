/*
 * Decodes, cuts, searches and case-maps UTF-8 held in byte strings. Counting, cutting and
 * conversion rest on decode_at, which moves a byte offset forward by one scalar or one ill-formed
 * piece, so they agree on where characters begin. Helpers such as split, join and the ascii
 * functions work on bytes without decoding. Several functions take a shortcut for ASCII, which
 * must give the same answer as the decoder. A returned string_view points into the caller's bytes,
 * which must outlive it.
 */
#include "common/text.hpp"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/unicode.hpp"

namespace common::text {

namespace {

// Negative, so it cannot be mistaken for a scalar, U+0000 included.
constexpr std::int32_t invalid = -1;

// One step of the UTF-8 decoder: the scalar at `pos`, or `invalid` after skipping the maximal
// subpart of an ill-formed sequence (the bytes that could still have begun a valid one).
std::int32_t decode_at(std::string_view s, std::size_t& pos) {
    // Reads without a bounds check: callers keep pos below s.size(). Each path below moves pos by
    // at least one byte, which is what ends the callers' loops.
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t trailing = 0;
    std::int32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the next byte
    // The lead byte gives the number of bytes to follow and the top bits of the scalar. For C3 A9,
    // C3 & 0x1F is 3, then (3 << 6) | 0x29 gives U+00E9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0; // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90; // overlong
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        ++pos; // continuation byte, C0/C1 or F5..FF: never part of a valid sequence
        return invalid;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < trailing; ++k, ++i) {
        if (i >= s.size()) {
            // A sequence cut short by the end of the text is one invalid piece: a final E2 82 is
            // skipped in a single step.
            pos = i;
            return invalid;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < low || b > high) {
            pos = i; // the offending byte starts the next read
            return invalid;
        }
        // The narrowed range applies to the second byte alone; later ones may be anything from 80
        // to BF.
        low = 0x80;
        high = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

// Skips `n` scalars from the start; the byte offset reached.
std::size_t skip_scalars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    // Stops at the end when the text holds fewer than n scalars, so the offset is valid for substr
    // and equals s.size() exactly when there are at most n.
    while (n > 0 && pos < s.size()) {
        decode_at(s, pos);
        --n;
    }
    return pos;
}

} // namespace

char32_t next_scalar(std::string_view utf8, std::size_t& pos) {
    const std::int32_t cp = decode_at(utf8, pos);
    return cp == invalid ? replacement_char : static_cast<char32_t>(cp);
}

namespace {

bool eight_ascii_at(std::string_view bytes, std::size_t pos) {
    if (pos + 8 > bytes.size()) return false;
    std::uint64_t w;
    // memcpy allows any alignment, and the mask tests the top bit of each of the eight bytes, so
    // byte order does not matter.
    std::memcpy(&w, bytes.data() + pos, sizeof w);
    return (w & 0x8080808080808080ULL) == 0;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Eight ASCII bytes at a time: most text is ASCII throughout.
        if (eight_ascii_at(bytes, pos)) {
            pos += 8;
            continue;
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (decode_at(bytes, pos) == invalid) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A replacement takes three bytes and may stand for a single one, so the result can outgrow
    // this reserve; the string then reallocates.
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (decode_at(bytes, pos) == invalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_char;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Splits 16 bits as 4, 6 and 6: U+20AC gives E0 | 2, 80 | 02 and 80 | 2C, that is E2 82
        // AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    // A scalar takes at least one byte, so the byte count is enough room.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) out += next_scalar(utf8, pos);
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) {
        if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
            ++pos;
        } else {
            decode_at(utf8, pos);
        }
    }
    return count;
}

std::string_view take_scalars(std::string_view utf8, std::size_t n) {
    return utf8.substr(0, skip_scalars(utf8, n));
}

std::string_view last_scalars(std::string_view utf8, std::size_t n) {
    // Forward only: walking backwards could split an ill-formed run differently from the decoder.
    const std::size_t count = scalar_count(utf8);
    // Also keeps count - n from wrapping below zero.
    if (n >= count) return utf8;
    return utf8.substr(skip_scalars(utf8, count - n));
}

std::string cut_with(std::string_view utf8, std::size_t max, std::string_view ellipsis) {
    const std::size_t end = skip_scalars(utf8, max);
    // Reaching the end means the text has at most max scalars and needs no cut.
    if (end == utf8.size()) return std::string(utf8);
    const std::size_t mark = scalar_count(ellipsis);
    if (mark > max) return std::string(utf8.substr(0, end));
    // With abcdef, a max of 4 and a one-scalar ellipsis, 3 scalars are kept and the result is
    // abc…, 4 in all. The test above keeps max - mark from wrapping.
    std::string out(take_scalars(utf8, max - mark));
    out += ellipsis;
    return out;
}

std::string cut_then(std::string_view utf8, std::size_t max, std::string_view mark) {
    const std::size_t end = skip_scalars(utf8, max);
    if (end == utf8.size()) return std::string(utf8);
    std::string out(utf8.substr(0, end));
    out += mark;
    return out;
}

std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) units += next_scalar(utf8, pos) > 0xFFFF ? 2 : 1;
    return units;
}

std::string_view take_utf16(std::string_view utf8, std::size_t units) {
    std::size_t used = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t start = pos;
        used += next_scalar(utf8, pos) > 0xFFFF ? 2 : 1;
        // For a, U+1F600, b and 2 units, used goes to 1, then 3, so the cut falls before the
        // second scalar and only a is returned.
        if (used > units) return utf8.substr(0, start);
    }
    return utf8;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r'); // the ASCII part of White_Space
    return unicode::is_white_space(c);
}

std::string_view trim(std::string_view utf8) {
    // Most texts (every HTTP header) start and end in ASCII: those ends are found byte by byte,
    // as decoding would find them, since no sequence ever takes in an ASCII byte.
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    std::size_t first = 0, last = utf8.size();
    while (first < last && ascii(utf8[first]) && is_white_space(static_cast<char32_t>(utf8[first]))) ++first;
    while (last > first && ascii(utf8[last - 1]) && is_white_space(static_cast<char32_t>(utf8[last - 1]))) --last;
    if (first == last) return utf8.substr(0, 0);
    // Both ends are now known not to be white space. A non-ASCII end could still be some, such as
    // U+3000, and needs the decoding pass below.
    if (ascii(utf8[first]) && ascii(utf8[last - 1])) return utf8.substr(first, last - first);
    // begin at utf8.size() means that only white space was seen so far. end moves past each other
    // character, so white space between them is kept.
    std::size_t begin = utf8.size(), end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t start = pos;
        if (is_white_space(next_scalar(utf8, pos))) continue;
        if (begin == utf8.size()) begin = start;
        end = pos;
    }
    if (begin == utf8.size()) return utf8.substr(0, 0);
    return utf8.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = s.find(sep);
        // With no separator left, at is npos and substr takes the rest. An empty input therefore
        // gives one empty piece.
        pieces.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        s.remove_prefix(at + 1);
    }
}

std::string join(std::span<const std::string> pieces, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += sep;
        out += pieces[i];
    }
    return out;
}

std::string replace_all(std::string_view in, std::string_view from, std::string_view to) {
    // An empty pattern would match at offset 0 each time without consuming input, and the loop
    // would not end.
    if (from.empty()) return std::string(in);
    std::string out;
    out.reserve(in.size());
    for (std::size_t at = in.find(from); at != std::string_view::npos; at = in.find(from)) {
        out.append(in.substr(0, at)).append(to);
        // Moves on in the input alone, so replaced text is not searched again: aaa with aa
        // replaced by b gives ba.
        in.remove_prefix(at + from.size());
    }
    return out.append(in);
}

std::string unify_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out.push_back(s[i]);
            continue;
        }
        out.push_back('\n');
        // Skips the LF of a pair, so CR LF gives one break while CR CR LF gives two.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

bool contains(std::string_view bytes, std::string_view needle) {
    return needle.empty() || ::memmem(bytes.data(), bytes.size(), needle.data(), needle.size()) != nullptr;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t begin = s.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return s.substr(0, 0);
    // A byte that is not blank exists at begin, so find_last_not_of cannot return npos here.
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

bool is_invisible(char32_t c) {
    return unicode::has_binary_property(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || unicode::char_type(c) == U_FORMAT_CHAR;
}

bool is_bidi_control(char32_t c) {
    return unicode::has_binary_property(c, UCHAR_BIDI_CONTROL);
}

namespace {

std::string map_case(std::string_view utf8, bool lower) {
    // ASCII maps the same in the root locale; it is most of what is mapped and needs no ICU.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(utf8);
        for (char& c : out) {
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    // Invalid pieces become U+FFFD before the mapping. When the mapping fails, this repaired text
    // is returned with its case unchanged.
    std::string input = utf8_lossy(utf8);
    auto mapped = lower ? unicode::utf8_to_lower(input) : unicode::utf8_to_upper(input);
    return mapped ? std::move(*mapped) : input;
}

} // namespace

std::string to_lower(std::string_view utf8) {
    return map_case(utf8, true);
}

// Lowers first, then gathers characters in current and moves them to out at each separator: Don’t
// STOP! gives don't stop. An apostrophe standing alone counts as a word.
std::string lowered_words(std::string_view utf8) {
    const std::string lowered = to_lower(utf8);
    std::string out, current;
    auto flush = [&] {
        if (current.empty()) return;
        // The space goes in only when a word precedes, so a run of separators leaves one space and
        // the ends have none.
        if (!out.empty()) out += ' ';
        out += current;
        current.clear();
    };
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        char32_t c = next_scalar(lowered, pos);
        if (c == 0x02BC || c == 0x2018 || c == 0x2019) c = U'\'';
        if (c == U'\'' || unicode::is_alnum(c)) append_utf8(current, c);
        else flush();
    }
    // A word that reaches the end of the text has no separator after it to flush it.
    flush();
    return out;
}

std::string to_upper(std::string_view utf8) {
    return map_case(utf8, false);
}

namespace {

// Unlike std::tolower it does not depend on the C locale, and bytes of multi-byte UTF-8 sequences
// pass unchanged.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Lowering A to Z keeps the length, so different sizes cannot match, and the loop may index b
    // with a's bounds.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

} // namespace common::text
