#include "chief/wake.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace dudove::chief::wake {

namespace {

bool kept(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
        c == '.' || c == '_')
        return true;
    if (c < 0x80) return false;
    return common::unicode::is_alnum(c);
}

} // namespace

std::string clean_from(std::string_view text) {
    constexpr std::size_t MAX = 40;
    std::string out;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < MAX) {
        char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) c = U' ';
        if (!kept(c)) continue;
        // Runs of spaces become one, and none opens the label.
        if (c == U' ' && (out.empty() || out.back() == ' ')) {
            ++count;
            continue;
        }
        common::text::append_utf8(out, c);
        ++count;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? "?" : out;
}

} // namespace dudove::chief::wake
