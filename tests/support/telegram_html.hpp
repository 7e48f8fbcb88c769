#pragma once
// Telegram's reading of a message sent with parse_mode "HTML", for tests and the Bot API
// stand-in: the tags and entities it accepts, proper nesting, and the length it counts on the
// text that remains once tags are dropped and entities decoded. Byte offsets in the errors are
// those of the HTML given, as Telegram reports them.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace test_support::telegram_html {

// The longest text Telegram takes in one message, in UTF-16 code units.
inline constexpr std::size_t MAX_UNITS = 4096;

// The text a reader sees (tags dropped, entities decoded), or Telegram's error description
// ("Bad Request: can't parse entities: …"). The length is not checked here.
std::expected<std::string, std::string> parse(std::string_view html);

// Nothing when Telegram would send the message; otherwise the description of its refusal,
// "Bad Request: can't parse entities: …" or "Bad Request: message is too long".
std::optional<std::string> check(std::string_view html);

} // namespace test_support::telegram_html
