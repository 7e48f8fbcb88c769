#pragma once
// The state the app keeps for its whole run, one piece per layer, made once by the wiring, managed
// with the window's states and handed down to what uses it: nothing below keeps a process-wide copy.
#include <memory>

#include "shell/states.hpp"

namespace app::relay {
struct RelayState;
} // namespace app::relay

namespace app::install {
struct InstallState;
} // namespace app::install

namespace app::chief::chief_watch {
struct Watcher;
} // namespace app::chief::chief_watch

namespace app::control {
struct ControlState;
} // namespace app::control

namespace app::browser_relay::browser_sync {
struct Relay;
} // namespace app::browser_relay::browser_sync

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::chief_sessions {
struct OpenWaits;
} // namespace app::chief_sessions

namespace app {

struct Services {
    std::shared_ptr<link::LinkState> link;
    std::shared_ptr<relay::RelayState> relay;
    std::shared_ptr<install::InstallState> install;
    std::shared_ptr<chief::chief_watch::Watcher> chief;
    std::shared_ptr<control::ControlState> control;
    std::shared_ptr<browser_relay::browser_sync::Relay> browser;
    std::shared_ptr<chief_sessions::OpenWaits> chief_opens;

    // Every piece made over the real ssh, a machine's first link wired to the relay's bot
    // reconciliation.
    static std::shared_ptr<Services> make();
};

// The run's services among `states`; throws when the wiring did not manage them.
Services& services(const shell::States& states);

} // namespace app
