#include "chief/actions.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

namespace dudove::chief::actions {

std::string short_hash(std::string_view text) {
    const auto digest = common::crypto::sha256(text);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::vector<std::string> split_card(std::string_view text, std::size_t budget) {
    namespace t = common::text;
    if (t::utf16_units(text) <= budget) return {std::string(text)};
    const std::size_t room = std::max<std::size_t>(budget > 8 ? budget - 8 : 0, 16);
    std::vector<std::string> pieces;
    std::string current;
    std::size_t used = 0;
    bool open = false;
    for (std::string_view line : t::split(text, '\n')) {
        std::size_t units = t::utf16_units(line);
        if (open && used + 1 + units <= room) {
            current += '\n';
            current += line;
            used += 1 + units;
            continue;
        }
        if (open) pieces.push_back(std::move(current));
        // A line longer than a part is cut where the room ends.
        while (units > room) {
            const std::string_view head = t::take_utf16(line, room);
            pieces.emplace_back(head);
            line.remove_prefix(head.size());
            units = t::utf16_units(line);
        }
        current = std::string(line);
        used = units;
        open = true;
    }
    if (open) pieces.push_back(std::move(current));
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
        out.push_back(fmt::format("({}/{})\n{}", i + 1, pieces.size(), pieces[i]));
    return out;
}

} // namespace dudove::chief::actions
