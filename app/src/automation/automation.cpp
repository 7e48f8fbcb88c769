#include "automation/automation.hpp"

#include "base/log.hpp"

namespace app::automation {

void start_scheduler(bool registered) {
    if (!registered) log::error("kestrune::schedules", "SchedulesState missing — scheduler will not start");
}

void share_now() {}

} // namespace app::automation
