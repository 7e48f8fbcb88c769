#pragma once
// The daemon's task scheduler. It runs no task yet, so it holds no run slot; the daemon still
// tells it about deleted agents.
#include <string_view>

namespace dudove::scheduler {

class Scheduler {
public:
    // Frees the deleted agent's run slot.
    void forget_agent(std::string_view agent);
};

} // namespace dudove::scheduler
