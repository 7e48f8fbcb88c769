// The owner requests' actions as this app carries them out: the installer of plans, runs and
// removals, and this Mac's daemon update.
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/control.hpp"
#include "control/control_requests.hpp"
#include "install/launchd.hpp"
#include "control/control_state.hpp"
#include "control/plan_installer.hpp"
#include "install/install_state.hpp"
#include "install/plans.hpp"
#include "install/service.hpp"
#include "link/link_state.hpp"
#include "relay/relay_state.hpp"

namespace app::control {

using namespace std::chrono_literals;

std::expected<Json, common::Error> update_this_mac(install::InstallState& install, const std::optional<fs::path>& resource_dir) {
    // The claim on "local" comes before any other step and stays in scope until the return, so the
    // update runs entirely under it; when it is not granted, launchctl is never reached.
    auto claim = install::plans::RunningPlan::claim(install.running, "local");
    if (!claim) return std::unexpected(std::move(claim.error()));
    const auto env = install::service::ServiceEnv::from_system_with(resource_dir);
    auto launcher = install::service::Launchctl::system();
    auto status = install::service::update_local(install.service, env, launcher, 8s);
    if (!status) return std::unexpected(std::move(status.error()));
    // Going through text turns whatever JSON type to_json returns into the Json of this module.
    return Json::parse(status->to_json().dump());
}

} // namespace app::control

namespace app::control {

// The installer takes this->relay and this->install because the parameters of the same names have
// already been moved from. Members are initialised in declaration order, so installer must stay
// declared after both.
ControlState::ControlState(std::shared_ptr<link::LinkState> link, std::shared_ptr<relay::RelayState> relay,
                           std::shared_ptr<install::InstallState> install)
    : link(std::move(link)), relay(std::move(relay)), install(std::move(install)),
      installer(std::make_shared<plan_installer::PlanInstaller>(this->relay, this->install)) {}

} // namespace app::control
