#pragma once
// What the link layer keeps for the app's whole run, owned by the app's wiring and handed to
// whoever links: the ssh children still running, the tunnels, the machines linked since launch
// and the pass their first link schedules, the background work over the links.
#include <memory>

#include "common/thread.hpp"
#include "link/remote.hpp"
#include "link/ssh.hpp"
#include "link/tunnel.hpp"

namespace app::link {

struct LinkState {
    std::shared_ptr<ssh::Children> children;
    std::shared_ptr<Tunnels> tunnels;
    std::shared_ptr<remote::Seen> seen;
    std::shared_ptr<common::ThreadGroup> background;

    // Tunnels over the real ssh, their children held in `children`.
    static std::shared_ptr<LinkState> make();
    // The wiring's pass of a machine's first link; set before the first link.
    void set_reconcile_hook(remote::Schedule schedule);
    // At exit: every tunnel closed, then every ssh child still running killed; the background
    // work is joined apart, once its sleeps are ended.
    void close();
};

} // namespace app::link
