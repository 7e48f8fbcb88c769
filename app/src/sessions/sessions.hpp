#pragma once
// Sessions and terminals in their least form: empty registries, and the screen-capture flag that
// no recording has set yet.
#include <atomic>

namespace app::sessions {

class TerminalManager {
public:
    void kill_all_blocking() {}
};
struct WatcherRegistry {};

// True while a screen-recording watch is armed.
extern std::atomic<bool> WATCHING;
// The capture shortcut's press.
void toggle_recording();

} // namespace app::sessions
