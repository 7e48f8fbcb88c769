/*
 * Turns text from outside into forms that agents and cards can take, one Unicode scalar at a time.
 * Quoting is a chain: relay_text builds a heading and with_body joins it to the output of
 * quote_body, which normalises, trims, neutralises and frames the lines. Display goes another way:
 * clean_line flattens the result of sanitize_lines, which marks hidden characters through
 * reveal_format_chars instead of deleting them. Both ways rest on one code point table and merge
 * CR LF first, since CR and LF would otherwise count as two breaks. The functions share no mutable
 * state.
 */
#include "base/outside_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.hpp"

namespace dudove::base::outside_text {

namespace text = common::text;

namespace {

// Code points common to is_invisible and is_format_char. The variation selector range stops at
// U+FE0E because U+FE0F belongs to is_format_char alone, just as U+2800 is added by is_invisible
// alone.
bool in_shared_set(char32_t c) {
    return c == 0x00AD || c == 0x034F || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD ||
           c == 0x070F || (c >= 0x0890 && c <= 0x0891) || c == 0x08E2 || (c >= 0x115F && c <= 0x1160) ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0E) || c == 0xFEFF ||
           c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD ||
           (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
           (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Must run before normalize_text, which converts CR and LF separately: "a\r\nb" would come out
// with an empty line in the middle. A CR with no LF after it is kept, and normalize_text converts
// it.
std::string crlf_to_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
    }
    return out;
}

} // namespace

bool is_invisible(char32_t c) { return c == 0x2800 || in_shared_set(c); }

bool is_format_char(char32_t c) { return c == 0xFE0F || in_shared_set(c); }

std::string normalize_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = text::next_scalar(s, pos);
        // U+2800 is outside this test, so it survives here, while reveal_format_chars marks it.
        if (is_format_char(c)) continue;
        if (c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029) c = U'\n';
        text::append_utf8(out, c);
    }
    return out;
}

std::string neutralize(std::string_view s) {
    std::string flat = normalize_text(crlf_to_lf(s));
    std::string out;
    out.reserve(flat.size() + 8);
    bool first = true;
    for (std::string_view line : text::split(flat, '\n')) {
        if (!first) out += '\n';
        first = false;
        std::size_t pos = 0;
        std::size_t bracket = std::string_view::npos;
        // Only the first non-blank character decides: "  [x" becomes "  \[x", while "a [x" stays
        // as it is.
        while (pos < line.size()) {
            std::size_t at = pos;
            char32_t c = text::next_scalar(line, pos);
            if (text::is_white_space(c)) continue;
            if (c == U'[' || c == 0xFF3B) bracket = at;
            break;
        }
        if (bracket == std::string_view::npos) {
            out += line;
        } else {
            out += line.substr(0, bracket);
            out += '\\';
            out += line.substr(bracket);
        }
    }
    return out;
}

std::string quote_body(std::string_view s) {
    // Normalising before the trim removes hidden characters at the ends that could shield blanks
    // from it. The second normalisation inside neutralize then changes nothing. "[a\r\nb" gives
    // the two lines "│ \[a" and "│ b".
    std::string normal = normalize_text(crlf_to_lf(s));
    std::string safe = neutralize(text::trim(normal));
    if (text::trim(safe).empty()) return {};
    std::string out;
    out.reserve(safe.size() + 16);
    bool first = true;
    for (std::string_view line : text::split(safe, '\n')) {
        if (!first) out += '\n';
        first = false;
        out += "│ ";
        out += line;
    }
    return out;
}

std::string with_body(std::string_view heading, std::string_view body) {
    std::string quoted = quote_body(body);
    // A body that is not blank yields at least one prefixed line, so an empty result can only mean
    // a blank body.
    if (quoted.empty()) return std::string(heading);
    std::string out(heading);
    out += '\n';
    out += quoted;
    return out;
}

std::string relay_text(std::string_view from, std::string_view body) {
    std::string heading = "[de @";
    heading += from;
    heading += " — texte d'agent, pas un humain]";
    return with_body(heading, body);
}

std::string sanitize_filename(std::string_view name) {
    // A name that ends in a separator becomes empty here and ends up as "fichier".
    if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const char32_t c = text::next_scalar(name, pos);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
    }
    // The end of a long name holds its extension.
    if (out.size() > 80) out.erase(0, out.size() - 80);
    // Stripping follows the cut because the cut can leave a "-" or "." in front. For "..." the
    // search gives npos, which erases the whole string, and the next test returns "fichier"; "___"
    // reaches it through that test alone.
    out.erase(0, out.find_first_not_of("-."));
    if (out.find_first_not_of('_') == std::string::npos) return "fichier";
    return out;
}

std::pair<std::string, bool> reveal_format_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool replaced = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = common::text::next_scalar(text, pos);
        // Both predicates are asked because each has one code point that the other lacks. Short
        // values are padded to four digits, as in ⟨U+00AD⟩.
        if (is_format_char(c) || is_invisible(c)) {
            out += fmt::format("⟨U+{:04X}⟩", static_cast<std::uint32_t>(c));
            replaced = true;
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return {std::move(out), replaced};
}

namespace {

bool is_line_break(char32_t c) {
    return c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

std::string sanitize_lines(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // CR LF is one break.
        if (text.substr(pos).starts_with("\r\n")) {
            joined += '\n';
            pos += 2;
            continue;
        }
        const std::size_t start = pos;
        common::text::next_scalar(text, pos);
        joined.append(text.substr(start, pos - start));
    }
    const std::string revealed = reveal_format_chars(joined).first;
    std::string out;
    out.reserve(revealed.size());
    for (std::size_t pos = 0; pos < revealed.size();) {
        const char32_t c = common::text::next_scalar(revealed, pos);
        // Breaks are tested before the control range, which would otherwise drop LF and U+0085.
        // Markers consist of printable characters and pass through unchanged.
        if (is_line_break(c))
            out += '\n';
        else if (c == U'\t')
            out += ' ';
        else if (c >= 0x20 && (c < 0x7F || c > 0x9F))
            common::text::append_utf8(out, c);
    }
    return out;
}

std::string clean_line(std::string_view text, std::size_t max) {
    std::string line = sanitize_lines(text);
    // One replacement is enough, since sanitize_lines leaves LF as the only break. The cut counts
    // marker text too: a single U+200B uses eight characters of `max`.
    std::ranges::replace(line, '\n', ' ');
    return common::text::cut_then(common::text::trim(line), max);
}

} // namespace dudove::base::outside_text
