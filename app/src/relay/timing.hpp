#pragma once
// The clock and the waits of the agents modules (bot moves, their reconciliation, the event
// relay, dropped files). It reads the system's clock plus an offset that only `advance` moves, so
// a test or the appcore driver can let minutes pass at once; every sleeper wakes when it moves.
// The threads these modules start in the background belong to a group their owner closes at exit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/thread.hpp"

namespace app::relay::timing {

const common::Clock& clock();

// Waits `d` of that clock. False as soon as `stop` answers true, which is asked every 100 ms.
bool sleep_for(std::chrono::milliseconds d, const std::function<bool()>& stop = {});
// The same, ended by the token's stop request, which wakes it: nothing is asked in between.
bool sleep_for(std::chrono::milliseconds d, std::stop_token stop);
// The same, `stop` asked only when the sleeper wakes: whoever makes it true calls `wake` after.
bool sleep_until_woken(std::chrono::milliseconds d, const std::function<bool()>& stop);
// Wakes every sleeper, which asks its `stop` again.
void wake();

// Moves both readings of the clock forward and wakes every sleeper.
void advance(std::chrono::milliseconds d);
// While on, every sleep returns at once after advancing the clock by its length, for tests.
void set_instant(bool on);

// Starts `body` on a thread of `group`; the system's reason when it cannot.
std::expected<void, common::Error> start(common::ThreadGroup& group, std::string name, std::function<void(std::stop_token)> body);
// At exit: every sleep ends at once, and every later one returns false; the owners then join.
void shutdown();

} // namespace app::relay::timing
