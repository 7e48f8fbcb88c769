#pragma once
// What the app takes of the daemon side while those subsystems are not built: their start-up and
// exit calls, in their least form (nothing to start, nothing open to close).
#include <string>
#include <string_view>
#include <vector>

namespace app::link {

// The SSH local forwards to remote machines; none are opened yet.
class Tunnels {
public:
    static Tunnels& get();
    void close_all();
};

// The process-wide hand-off clock, started at its first use.
void handoff_clock();
void run_reconcile_now(std::string_view reason);
// Files dropped on a window, for a later agents file command to claim.
void note_native_drop(const std::vector<std::string>& paths);
std::vector<std::string> noted_drops();
// The daemon event relay: none runs yet, so false.
bool stop_relay();

// The `ssh` commands still running; none yet.
void kill_running();

namespace control {
void start();
}
namespace chief_watch {
void start();
}
namespace sync_watch {
void start();
}
namespace browser_sync {
void start();
}

} // namespace app::link
