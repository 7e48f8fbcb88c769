#pragma once
// Subscription limits met during a turn: the turn goes back to the head of the held queue, the
// limit is shared through the quota guard, and the agent either moves to another free, connected
// subscription or waits for the reset. The handling itself is the runner's (`on_rate_limit`).
#include <cstdint>
#include <string>
#include <string_view>

namespace dudove::runner {

struct Ctx;

// How many times one message is replayed after limits before it is given up.
inline constexpr std::uint32_t MAX_LIMIT_REPLAYS = 3;

// How a subscription is named to people: "compte de la machine" for the machine's own login,
// else its label, else its key.
std::string account_label(const Ctx& ctx, std::string_view key);

} // namespace dudove::runner
