#include "sessions/sessions.hpp"

#include "base/log.hpp"

namespace app::sessions {

std::atomic<bool> WATCHING{false};

void toggle_recording() { log::info("kestrune::capture", "screen capture is not available on this system"); }

} // namespace app::sessions
