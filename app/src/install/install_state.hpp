#pragma once
// What the install layer keeps for the app's whole run, owned by the app's wiring: the turn of
// this Mac's service, the installs in progress and the plans shown.
#include <mutex>

#include "install/plans.hpp"

namespace app::install {

struct InstallState {
    std::mutex service;
    plans::RunningPlans running;
    plans::PlanBook book;
};

} // namespace app::install
