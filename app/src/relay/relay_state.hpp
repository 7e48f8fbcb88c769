#pragma once
// What the relay layer keeps for the app's whole run, owned by the app's wiring: the bot moves in
// flight, the hand-offs seen, the files dropped on the window, the daemon stream relayed, the
// skills sync's turn and the watcher of the daemons' sync requests.
#include <mutex>
#include <thread>

#include "relay/agent_files.hpp"
#include "relay/bots.hpp"
#include "relay/events.hpp"
#include "relay/reconcile.hpp"

namespace app::relay {

struct RelayState {
    bots::Moves moves;
    reconcile::Handoffs handoffs;
    agent_files::DropRegistry drops;
    std::shared_ptr<events::Slot> events = std::make_shared<events::Slot>();
    std::mutex skills_sync;
    // Last: joined before the rest goes.
    std::jthread sync_watch;
};

} // namespace app::relay
