#include "link/link_state.hpp"

namespace app::link {

std::shared_ptr<LinkState> LinkState::make() {
    auto children = std::make_shared<ssh::Children>();
    auto tunnels = std::make_shared<Tunnels>(std::make_shared<ssh::RealRunner>(children), std::make_shared<SshForwarder>());
    return std::make_shared<LinkState>(LinkState{std::move(children), std::move(tunnels), std::make_shared<remote::Seen>(),
                                                 std::make_shared<common::ThreadGroup>()});
}

void LinkState::set_reconcile_hook(remote::Schedule schedule) {
    std::lock_guard lock(seen->mu);
    seen->reconcile = std::move(schedule);
}

void LinkState::close() {
    tunnels->close_all();
    children->kill_all();
}

} // namespace app::link
