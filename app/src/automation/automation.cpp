#include "automation/automation.hpp"

#include "automation/scheduler.hpp"
#include "automation/schedules.hpp"
#include "automation/skills_share.hpp"
#include "base/log.hpp"

namespace app::automation {

void start_scheduler(shell::Shell& shell, const shell::States& states, const Start& start) {
    auto* list = states.get<schedules::SchedulesState>();
    if (!list) {
        log::error("kestrune::schedules", "SchedulesState missing — scheduler will not start");
        return;
    }
    start("schedules", [&shell, &states, list](std::stop_token stop) {
        scheduler::run_ticker(stop, *list, shell, [&states] { return scheduler::managed_targets(states); },
                              common::SystemClock::instance());
    });
}

void share_now() { skills_share::share_now(); }

} // namespace app::automation
