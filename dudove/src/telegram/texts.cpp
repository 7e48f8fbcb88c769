#include "telegram/texts.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "telegram/rules.hpp"

namespace dudove::telegram::texts {

std::pair<std::string, bool> reveal_format_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool replaced = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = common::text::next_scalar(text, pos);
        if (rules::is_format_char(c) || rules::is_invisible(c)) {
            out += fmt::format("⟨U+{:04X}⟩", static_cast<std::uint32_t>(c));
            replaced = true;
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return {std::move(out), replaced};
}

} // namespace dudove::telegram::texts
