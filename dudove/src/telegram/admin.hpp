#pragma once
// Bot administration helpers of the Telegram layer.
#include <cstdint>

#include "base/home.hpp"

namespace dudove::telegram::admin {

// A parked hand-over older than this was left unfinished by the app.
inline constexpr std::int64_t HANDOFF_FORGOTTEN_MS = 600'000;

// One log line per parked hand-over: its bot does not start here.
void log_pending_handoffs_at_startup(const home::Home& home, std::int64_t now_ms);

} // namespace dudove::telegram::admin
