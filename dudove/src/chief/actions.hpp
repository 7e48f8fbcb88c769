#pragma once
// The Chief's action boards, as far as other parts of the daemon reach them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dudove::chief::actions {

// The first 4 bytes of the text's SHA-256 in lower-case hexadecimal: a fingerprint for logs
// that never shows the text.
std::string short_hash(std::string_view text);

// The Telegram message of a delivered action card: the part that carries the buttons.
struct TgCard {
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    std::string html;
    bool operator==(const TgCard&) const = default;
};

// The text whole when it fits `limit` UTF-16 units; otherwise pieces of whole lines, each of at
// most `limit` - 8 units (16 at least) before its "({n}/{count})\n" counter; a line longer than a
// piece is cut and goes on after "│ " in the next one.
std::vector<std::string> split_card(std::string_view text, std::size_t limit);

} // namespace dudove::chief::actions
