#include "tasks/scheduler.hpp"

#include "common/log.hpp"

namespace dudove::scheduler {

void Scheduler::forget_agent(std::string_view agent) {
    common::log::info("planificateur : agent supprimé, place rendue", {{"agent", agent}});
}

} // namespace dudove::scheduler
