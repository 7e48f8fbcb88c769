#pragma once
// Which other agents' bots a group text names: the gateway passes an agent's answer on to them,
// since bots never read each other's messages. Pure.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dudove::telegram::rules {

// A relayed text is at most this many relays away from the human message that started it.
inline constexpr std::uint8_t MAX_RELAY_DEPTH = 3;

struct Relay {
    std::string to; // agent id
    std::uint8_t depth = 0;
    bool operator==(const Relay&) const = default;
};
struct TooDeep {
    bool operator==(const TooDeep&) const = default;
};
using Hop = std::variant<Relay, TooDeep>;

// The "@name" mentions of the text, ASCII lower case, 3 to 32 characters, each once, in order of
// first appearance; an "@" glued to a preceding letter, digit or "_" is no mention.
std::vector<std::string> mentioned_usernames(std::string_view text);

// The relays a text of `from` at `depth` asks for, given the running bots as (agent id, lower-case
// username); the sender's own bot never counts. Past the depth limit, one TooDeep.
std::vector<Hop> hops(std::string_view text, std::string_view from, std::uint8_t depth,
                      const std::vector<std::pair<std::string, std::string>>& bots);

} // namespace dudove::telegram::rules
