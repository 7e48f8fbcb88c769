#include "telegram/hops.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace dudove::telegram::rules {

namespace {

bool name_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Letters and digits of any script glue an "@" to the word before it, as in an e-mail address.
bool glues(char32_t c) {
    if (name_char(c)) return true;
    if (c < 0x80) return false;
    return common::unicode::has_binary_property(c, UCHAR_ALPHABETIC) ||
           common::unicode::char_type(c) == U_DECIMAL_DIGIT_NUMBER;
}

} // namespace

std::vector<std::string> mentioned_usernames(std::string_view text) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    char32_t before = 0;
    bool at_start = true;
    while (pos < text.size()) {
        const char32_t c = common::text::next_scalar(text, pos);
        if (c != '@' || (!at_start && glues(before))) {
            before = c;
            at_start = false;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && name_char(static_cast<unsigned char>(text[end]))) ++end;
        std::string name = common::text::ascii_lower(text.substr(pos, end - pos));
        if (name.size() >= 3 && name.size() <= 32 && std::ranges::find(names, name) == names.end())
            names.push_back(std::move(name));
        // Scanning goes on after the name; its last character (or the "@") precedes what follows.
        before = end > pos ? static_cast<unsigned char>(text[end - 1]) : U'@';
        at_start = false;
        pos = end;
    }
    return names;
}

std::vector<Hop> hops(std::string_view text, std::string_view from, std::uint8_t depth,
                      const std::vector<std::pair<std::string, std::string>>& bots) {
    std::vector<Hop> out;
    if (bots.empty()) return out;
    const auto names = mentioned_usernames(text);
    for (const auto& name : names) {
        auto bot = std::ranges::find_if(bots, [&](const auto& b) { return b.second == name && b.first != from; });
        if (bot == bots.end()) continue;
        if (depth >= MAX_RELAY_DEPTH) return {TooDeep{}};
        out.push_back(Relay{bot->first, static_cast<std::uint8_t>(depth + 1)});
    }
    return out;
}

} // namespace dudove::telegram::rules
