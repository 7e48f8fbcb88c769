#pragma once
// The team tools: a member's lead_send and peer_send, the lead's tools over its team, and the
// polling wait for another agent's reply. Every change is an API exchange; only the caller's own
// place in a team is read here.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

inline constexpr std::int64_t PEER_WAIT_MAX_S = 300;
inline constexpr std::int64_t PEER_WAIT_DEFAULT_S = 120;

// How a reply is waited for: `clock` measures the wait, `pause` spends each interval between two
// reads. The server uses the system clock and a plain sleep, tests a manual clock.
struct TurnWait {
    const common::Clock& clock;
    std::function<void(std::chrono::milliseconds)> pause;
    std::chrono::milliseconds poll{2'000};

    static TurnWait system();
};

// The reply messages read so far, and whether the other agent's turn is over with at least one.
struct ReplyParts {
    std::vector<std::string> parts;
    bool finished = false;
};

// One attempt to read the reply; a failure is retried at the next poll.
using ReadStep = std::function<std::expected<ReplyParts, std::string>()>;

// Reads at once, then every poll until the reply is finished or the next poll would reach the
// deadline; gives what the last good read found.
ReplyParts wait_turn(std::chrono::seconds wait, const ReadStep& step, const TurnWait& how);

// Whether an agent in that state has ended its turn.
bool finished_state(std::string_view state);

// lead_send and peer_send, for members only.
TextOutcome member_tool(const home::Home& home, std::string_view agent, std::string_view tool,
                        const common::json::Json& args, const TurnWait& how);

// Whether the lead's member has ended its turn, as the lead's member list shows it.
bool member_finished(const home::Home& home, std::string_view lead, std::string_view member);

// The nine lead tools, for leads only; `how` also gives the time that the members' ages count from.
TextOutcome team_tool(const home::Home& home, std::string_view agent, std::string_view tool,
                      const common::json::Json& args, const clock::Tz& local, const TurnWait& how);

} // namespace dudove::mcp
