#pragma once
// Schedules, workflows and skill sharing in their least form: an empty schedule list that starts
// no ticker yet.
namespace app::automation {

struct SchedulesState {
    static SchedulesState load() { return {}; }
};

void start_scheduler(bool registered);
void share_now();

} // namespace app::automation
