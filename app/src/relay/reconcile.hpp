#pragma once
// Bot moves left half-done: every daemon's pending hand-offs are confirmed when the bot is on its
// target, cancelled when it is nowhere, or left alone while that cannot be told; held tokens no
// longer needed are released, and bots read in two places are reported. Nothing is cancelled
// while any daemon or any bot's identity cannot be seen.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/remote.hpp"

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::relay {
struct RelayState;
} // namespace app::relay

namespace app::relay::reconcile {

struct ReconcileReport {
    std::vector<std::string> confirmed;
    std::vector<std::string> cancelled;
    std::vector<std::pair<std::string, std::string>> undecided;
    std::uint64_t settling = 0;
    std::vector<std::string> unreachable;
    std::vector<nlohmann::ordered_json> held;
    std::vector<nlohmann::ordered_json> duplicates;

    nlohmann::ordered_json to_json() const;
};

// When each pending hand-off was first seen, and when the app started.
class HandoffClock {
public:
    // Made with the app's services: that is its start.
    HandoffClock();

    std::chrono::steady_clock::time_point created() const { return created_; }
    // The first-seen time of that hand-off, `now_ms` when it is new.
    std::int64_t seen(const std::string& machine, const std::string& agent, std::int64_t bot, std::int64_t now_ms);
    // Drops the entries of machines read in this pass that the pass did not see.
    void prune(const std::vector<std::string>& read_machines,
               const std::vector<std::tuple<std::string, std::string, std::int64_t>>& seen_now);
    std::size_t size() const;

private:
    std::chrono::steady_clock::time_point created_;
    mutable std::mutex mu_;
    std::map<std::tuple<std::string, std::string, std::int64_t>, std::int64_t> first_seen_;
};

// The app run's hand-off clock, the last pass's duplicates and whether a delayed pass waits.
struct Handoffs {
    HandoffClock clock;
    std::mutex mu; // the duplicates
    std::vector<nlohmann::ordered_json> duplicates;
    std::atomic<bool> waiting{false};
};

// One pass over `peers` (this Mac first, then the registry's).
ReconcileReport reconcile(RelayState& relay, const std::vector<std::shared_ptr<link::remote::Peer>>& peers, std::int64_t now_ms);
// One pass over every daemon's pending hand-offs: this Mac's and the registry's; the error is the
// registry's or a handle's.
std::expected<ReconcileReport, common::Error> reconcile(RelayState& relay, const link::remote::Ctx& ctx);
// One pass now, its outcome logged.
void run_reconcile_now(RelayState& relay, const link::LinkState& link, std::string_view why);
// One pass on its own thread after `delay`; one delayed pass absorbs the requests made while it waits.
void spawn_reconcile(std::shared_ptr<RelayState> relay, std::shared_ptr<const link::LinkState> link, std::chrono::milliseconds delay);
// {"duplicates", "held"} for the front end, without waiting for a pass or a move.
nlohmann::ordered_json bot_pending_view(RelayState& relay);

} // namespace app::relay::reconcile
