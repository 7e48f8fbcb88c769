#pragma once
// What the control point keeps for the app's whole run, owned by the app's wiring: its server, the
// owner requests, the installer behind them, the Agents Mode switch, and the lower layers' states
// its tools reach.
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/thread.hpp"
#include "control/control_requests.hpp"

namespace app::relay {
struct RelayState;
} // namespace app::relay

namespace app::install {
struct InstallState;
} // namespace app::install

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::control {

struct ControlState {
    // The launch's server: its listener, its connection threads and the status readers, all ended
    // and joined when the app exits.
    struct Server {
        std::mutex mu;
        int listener = -1;
        std::stop_source stop;
        std::shared_ptr<common::ThreadGroup> threads = std::make_shared<common::ThreadGroup>();
        std::jthread accept;
    };

    // The daemon install, update and machine removal this app carries out, over these states.
    ControlState(std::shared_ptr<link::LinkState> link, std::shared_ptr<relay::RelayState> relay, std::shared_ptr<install::InstallState> install);

    std::shared_ptr<link::LinkState> link;
    std::shared_ptr<relay::RelayState> relay;
    std::shared_ptr<install::InstallState> install;
    std::shared_ptr<control_requests::Requests> requests = std::make_shared<control_requests::Requests>();
    std::shared_ptr<control_requests::Installer> installer;
    std::atomic<bool> started{false};
    // The Agents Mode switch, read once from agents-switch.json on first use; the cell and the
    // file change together under `switch_mu`.
    std::atomic<bool> switch_on{false};
    std::once_flag switch_read;
    std::mutex switch_mu;
    // Last: stopped and joined before the rest goes.
    Server server;
};

} // namespace app::control
