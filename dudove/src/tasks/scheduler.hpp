#pragma once
// The daemon's task scheduler. Agents have no scheduled tasks yet, so it runs nothing and holds
// no run slot; the daemon still tells it about deleted agents.
#include <string_view>

namespace dudove::scheduler {

class Scheduler {
public:
    // Frees the deleted agent's run slot.
    void forget_agent(std::string_view agent);
};

} // namespace dudove::scheduler
