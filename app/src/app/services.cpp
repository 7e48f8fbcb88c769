/*
 * Builds the one set of state objects the app's layers share and finds it again among the window's
 * states. The control state is made from the link, relay and install states, so those three must
 * exist before it. The reconcile hook comes last and ties the link state to the relay.
 */
#include "app/services.hpp"

#include <stdexcept>

#include "app/chief_sessions.hpp"
#include "browser_relay/browser_sync.hpp"
#include "chief/chief_watch.hpp"
#include "control/control_state.hpp"
#include "install/install_state.hpp"
#include "link/link_state.hpp"
#include "relay/reconcile.hpp"
#include "relay/relay_state.hpp"

namespace app {

std::shared_ptr<Services> Services::make() {
    auto out = std::make_shared<Services>();
    out->link = link::LinkState::make();
    out->relay = std::make_shared<relay::RelayState>();
    out->install = std::make_shared<install::InstallState>();
    out->chief = std::make_shared<chief::chief_watch::Watcher>();
    out->control = std::make_shared<control::ControlState>(out->link, out->relay, out->install);
    out->chief_opens = std::make_shared<chief_sessions::OpenWaits>();
    out->browser = std::make_shared<browser_relay::browser_sync::Relay>();
    // Weak: the links hold this hook, and a pass it schedules holds the links while it runs.
    out->link->set_reconcile_hook([relay = out->relay, links = std::weak_ptr<const link::LinkState>(out->link)](
                                      std::chrono::milliseconds delay) {
        // Once the link state is gone the lock yields null and no pass is started.
        if (auto held = links.lock()) relay::reconcile::spawn_reconcile(relay, std::move(held), delay);
    });
    return out;
}

// The reference stays owned by the states: callers may use it while those live, without a null
// check.
Services& services(const shell::States& states) {
    auto* found = states.get<Services>();
    if (!found) throw std::logic_error("the app's services are not managed");
    return *found;
}

} // namespace app
