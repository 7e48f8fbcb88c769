#pragma once
// What the event relay keeps between the bus thread and the polling threads: each agent's turn as
// Telegram sees it, the relay chains between agents' bots, and the /model and /stop notes that a
// turn's end reads. Each record has its own lock, taken alone.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/msg.hpp"

namespace dudove::telegram {

// An agent's turn as Telegram sees it, from its "turn_start" to its "turn_end".
struct Turn {
    std::vector<std::string> relayed;     // agents this turn's group text was relayed to
    std::optional<events::Origin> origin; // where the replies go; none: nowhere
    std::optional<std::string> header;    // put before every reply chunk (the Chief's mail wake-up)
    std::uint64_t replies = 0;
};

// The relays that stem from one human message in the group.
struct Chain {
    std::int64_t created_ms = 0;
    std::uint64_t relays = 0;
    bool limit_announced = false;
};
using ChainKey = std::pair<std::int64_t, std::int64_t>; // (chat, root message)

// Removes chains `age_ms` old or more, then the oldest while `cap` or more remain; how many went.
std::size_t prune_chains(std::map<ChainKey, Chain>& chains, std::int64_t now_ms, std::int64_t age_ms,
                         std::size_t cap);

class RelayBook {
public:
    static constexpr std::int64_t CHAIN_AGE_MS = 3'600'000;
    static constexpr std::size_t CHAIN_CAP = 1000;

    // Where a reply goes, with the heading put before it.
    struct Destination {
        events::Origin origin;
        std::optional<std::string> header;
    };

    void start_turn(std::string_view agent, Turn turn);
    std::optional<Turn> end_turn(std::string_view agent);
    // Forgets every turn; the agents that had one.
    std::vector<std::string> clear_turns();
    std::optional<events::Origin> turn_origin(std::string_view agent) const;
    // Counts one reply of the agent's turn; where it goes, none when nowhere.
    std::optional<Destination> count_reply(std::string_view agent);
    // False when the agent's turn already relayed to `to`; otherwise notes it.
    bool first_relay(std::string_view agent, std::string_view to);

    // Runs `use` on the chain's record under its lock, creating it (after pruning) when absent.
    void with_chain(ChainKey key, std::int64_t now_ms, const std::function<void(Chain&)>& use);

    // A /model change waits for the end of the turn when `working` (asked under the note's lock,
    // so that no turn's end slips in between) says a turn runs; whether it waits.
    bool defer_model(std::string_view agent, const std::function<bool()>& working);
    // At a turn's end, when a change waits: `settle` (under the lock) tells whether the note goes.
    void settle_model(std::string_view agent, const std::function<bool()>& settle);

    // A /stop or /new that stops a running turn, so that its end is not announced twice.
    void note_stop(std::string_view agent);
    void forget_stop(std::string_view agent);
    bool take_stop(std::string_view agent);

private:
    mutable std::mutex turns_mu_;
    std::map<std::string, Turn, std::less<>> turns_;
    std::mutex chains_mu_;
    std::map<ChainKey, Chain> chains_;
    std::mutex model_pending_mu_;
    std::set<std::string, std::less<>> model_pending_;
    std::mutex stop_announced_mu_;
    std::set<std::string, std::less<>> stop_announced_;
};

} // namespace dudove::telegram
