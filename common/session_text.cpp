/*
 * Prepares session text for display, either as quoted lines or as a short one-line name. Both
 * paths decode UTF-8 one scalar at a time, drop what session_invisible reports and encode the rest
 * again; they differ in control characters, which quoting drops (tab excepted) and naming turns
 * into spaces.
 */
#include "common/session_text.hpp"

#include <utility>

#include "common/text.hpp"

namespace common::session_text {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

bool session_invisible(char32_t c) {
    switch (c) {
    case 0x00AD: case 0x034F: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2:
    case 0x2800: case 0x3164: case 0xFEFF: case 0xFFA0: case 0x110BD: case 0x110CD:
        return true;
    default: break;
    }
    // Both ends are inclusive. U+FE0F lies just outside its range and is kept, so an emoji
    // followed by it passes unchanged, while the joiner U+200D is dropped and joined emoji come
    // apart.
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x0600, 0x0605},   {0x0890, 0x0891},   {0x115F, 0x1160},   {0x180B, 0x180F},   {0x200B, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x206F},   {0xFE00, 0xFE0E},   {0xFFF9, 0xFFFB},   {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
    };
    for (auto [lo, hi] : ranges)
        if (c >= lo && c <= hi) return true;
    return false;
}

std::string quote_lines(std::string_view input) {
    // Has to run before the control filter below, which would drop a lone CR and fuse the two
    // lines around it.
    std::string unified = text::unify_breaks(input);
    std::string_view body = unified;
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);

    std::string out;
    bool first = true;
    for (std::string_view line : text::split(body, '\n')) {
        if (!first) out.push_back('\n');
        first = false;
        std::string kept;
        for (std::size_t pos = 0; pos < line.size();) {
            char32_t c = text::next_scalar(line, pos);
            if (session_invisible(c) || (is_control(c) && c != U'\t')) continue;
            text::append_utf8(kept, c);
        }
        // Tests what is left, not the input line: a line of nothing but zero-width spaces also
        // gives the bare bar.
        out += kept.empty() ? "│" : "│ " + kept;
    }
    return out;
}

std::optional<std::string> clean_session_name(std::string_view name) {
    std::u32string mapped;
    mapped.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = text::next_scalar(name, pos);
        // Dropped without a space, unlike the controls further down: "a", U+200B, "b" gives "ab",
        // but a line feed between them gives "a b".
        if (session_invisible(c)) continue;
        switch (c) {
        case U'@': case U'[': case U']': case U'\uFF20': case U'\uFF3B': case U'\uFF3D':
            continue;
        case U'"': case U'`': case U'\u00AB': case U'\u00BB': case U'\u201C': case U'\u201D':
            mapped.push_back(U'\'');
            continue;
        default: break;
        }
        mapped.push_back(is_control(c) || text::is_white_space(c) ? U' ' : c);
    }

    // One space between words, at most 64 characters, no white space at the ends.
    std::u32string words;
    for (char32_t c : mapped) {
        if (c == U' ') {
            if (!words.empty() && words.back() != U' ') words.push_back(U' ');
            continue;
        }
        words.push_back(c);
    }
    if (!words.empty() && words.back() == U' ') words.pop_back();
    // Counts code points, not bytes. The cut can leave a space as the 64th character, hence the
    // second trim after it.
    if (words.size() > 64) words.resize(64);
    while (!words.empty() && words.back() == U' ') words.pop_back();
    if (words.empty()) return std::nullopt;
    return text::from_u32(words);
}

} // namespace common::session_text
