#pragma once
// Changes to an agent's bot profile, as the bot's profile thread hands them to the Bot API.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/text.hpp"

namespace dudove::telegram::profile {

// Telegram counts its limits in UTF-16 code units.
inline constexpr std::size_t NAME_MAX_UNITS = 64;
inline constexpr std::size_t SHORT_DESCRIPTION_MAX_UNITS = 120;

struct Name {
    std::string text;
};
struct ShortDescription {
    std::string text;
};
// JPEG bytes, or none to remove the photo.
struct Photo {
    std::optional<std::string> jpeg;
};
using Change = std::variant<Name, ShortDescription, Photo>;

// "setMyName", "setMyShortDescription", "setMyProfilePhoto" or "removeMyProfilePhoto".
inline std::string_view method_of(const Change& change) {
    if (std::holds_alternative<Name>(change)) return "setMyName";
    if (std::holds_alternative<ShortDescription>(change)) return "setMyShortDescription";
    return std::get<Photo>(change).jpeg ? "setMyProfilePhoto" : "removeMyProfilePhoto";
}

// The longest prefix of whole characters that fits in `limit` UTF-16 code units.
inline std::string clip_utf16(std::string_view text, std::size_t limit) {
    return std::string(common::text::take_utf16(text, limit));
}

} // namespace dudove::telegram::profile
