/*
 * Makes one clean line of any text. Masking comes first, on the whole input, because a secret cut
 * in half by the length limit might no longer be recognised.
 */
#include "optimizer/optimizer.hpp"

#include "base/outside_text.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"

namespace dudove::optimizer {

namespace text = common::text;

std::string shown(std::string_view in, std::size_t max) {
    const std::string masked = common::redact::mask_emails(common::redact::redact(in));
    std::string out;
    std::size_t count = 0;
    bool space = false;
    for (std::size_t pos = 0; pos < masked.size();) {
        const char32_t c = text::next_scalar(masked, pos);
        if (c <= 0x20 || text::is_white_space(c)) {
            // A blank is only remembered, then written before the next kept character: " a  b "
            // gives "a b", with nothing trailing.
            space = !out.empty();
            continue;
        }
        if ((c >= 0x7F && c <= 0x9F) || base::outside_text::is_invisible(c)) continue;
        if (space) {
            out += ' ';
            ++count;
            space = false;
        }
        text::append_utf8(out, c);
        ++count;
    }
    if (count <= max) return out;
    if (max == 0) return "…";
    return std::string(text::take_scalars(out, max - 1)) + "…";
}

} // namespace dudove::optimizer
