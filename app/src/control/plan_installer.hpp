#pragma once
// The control point's owner requests reach the daemon install and the machine removal through
// this installer: the plan report and plan of a machine, its run, and the removal.
#include <memory>

#include "control/control_requests.hpp"

namespace app::relay {
struct RelayState;
} // namespace app::relay

namespace app::install {
struct InstallState;
} // namespace app::install

namespace app::control::plan_installer {

class PlanInstaller final : public control_requests::Installer {
public:
    // The moves and plans of the app's run.
    PlanInstaller(std::shared_ptr<relay::RelayState> relay, std::shared_ptr<install::InstallState> install)
        : relay_(std::move(relay)), install_(std::move(install)) {}

    std::expected<Prepared, common::Error> prepare(link::ssh::Runner& runner, const link::remote::Ctx& ctx, const std::string& machine,
                                                 std::optional<bool> full, bool claude, bool sandbox, bool voice, bool browser,
                                                 const std::optional<std::filesystem::path>& resource_dir) override;
    std::expected<control_requests::RunOutcome, common::Error> run(link::ssh::Runner& runner, const link::remote::Ctx& ctx,
                                                                 const std::string& machine, const control_requests::Plan& plan,
                                                                 const std::function<void(const nlohmann::json&)>& progress,
                                                                 std::chrono::milliseconds wait) override;
    std::expected<void, common::Error> remove_machine(const link::remote::Ctx& ctx, control_requests::Requests& book,
                                                    const std::function<void(const nlohmann::json&)>& emit,
                                                    const std::string& machine) override;

private:
    std::shared_ptr<relay::RelayState> relay_;
    std::shared_ptr<install::InstallState> install_;
};

// The machine removed, then the owner requests waiting on it expired, each announced by `emit`;
// fails as install::machine_removal::remove_machine does.
std::expected<bool, common::Error> remove_machine(relay::RelayState& relay, install::InstallState& install, const link::remote::Ctx& ctx,
                                                  control_requests::Requests& requests,
                                                  const std::function<void(const nlohmann::json&)>& emit, const std::string& machine);

} // namespace app::control::plan_installer
