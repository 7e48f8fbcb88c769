// The owner requests' actions as this app carries them out: the installer of plans, runs and
// removals, and this Mac's daemon update.
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/control.hpp"
#include "control/control_requests.hpp"
#include "install/launchd.hpp"
#include "control/plan_installer.hpp"
#include "install/plans.hpp"
#include "install/service.hpp"

namespace app::link::control {

using namespace std::chrono_literals;

std::shared_ptr<control_requests::Installer> system_installer() {
    static auto* shared = new std::shared_ptr<control_requests::Installer>(std::make_shared<plan_installer::PlanInstaller>());
    return *shared;
}

std::expected<Json, std::string> update_this_mac(const std::optional<fs::path>& resource_dir) {
    auto claim = plans::RunningPlan::claim("local");
    if (!claim) return std::unexpected(claim.error());
    const auto env = service::ServiceEnv::from_system_with(resource_dir);
    auto launcher = service::Launchctl::system();
    auto status = service::update_local(env, launcher, 8s);
    if (!status) return std::unexpected(status.error());
    return Json::parse(status->to_json().dump());
}

} // namespace app::link::control
