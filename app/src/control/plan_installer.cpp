/*
 * Connects the owner requests to the install and removal code by turning that code's results into
 * the types the requests use. A preparation yields a report and sometimes a plan, whose readable
 * steps travel together with the native plan they were taken from. A run takes that native plan
 * back, so the steps carried out come from the plan that was prepared. A removal ends by expiring
 * the requests that waited on the machine. Errors of the install code are handed on unchanged.
 */
#include "control/plan_installer.hpp"

#include "install/install_state.hpp"
#include "install/machine_removal.hpp"
#include "install/plans.hpp"
#include "link/remote.hpp"
#include "relay/relay_state.hpp"

namespace app::control::plan_installer {

std::expected<PlanInstaller::Prepared, common::Error> PlanInstaller::prepare(link::ssh::Runner& runner, const link::remote::Ctx& ctx,
                                                                           const std::string& machine, std::optional<bool> full,
                                                                           bool claude, bool sandbox, bool voice, bool browser,
                                                                           const std::optional<std::filesystem::path>& resource_dir) {
    auto prepared = install::plans::prepare_plan(runner, ctx.machines_path, machine, {full, claude, sandbox, voice, browser}, resource_dir,
                                        ctx.home / "bin");
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    Prepared out{std::move(prepared->report), std::nullopt};
    // A report may come without a plan; out.plan then stays empty and the caller gets the report
    // alone.
    if (prepared->plan) {
        control_requests::Plan shown;
        shown.id = prepared->plan->id;
        for (const auto& s : prepared->plan->steps) shown.steps.push_back({s.label, s.optional, s.display()});
        // The move must come last: the id and the steps above are read from the same plan it
        // empties.
        shown.native = std::make_shared<const install::Plan>(std::move(*prepared->plan));
        out.plan = std::move(shown);
    }
    return out;
}

std::expected<control_requests::RunOutcome, common::Error> PlanInstaller::run(link::ssh::Runner& runner, const link::remote::Ctx& ctx,
                                                                            const std::string& machine,
                                                                            const control_requests::Plan& plan,
                                                                            const std::function<void(const nlohmann::json&)>& progress,
                                                                            std::chrono::milliseconds wait) {
    // The static cast checks no type, so native must hold the install::Plan that prepare stored;
    // only a null pointer is refused.
    const auto native = std::static_pointer_cast<const install::Plan>(plan.native);
    if (!native) return std::unexpected(common::Error::conflict("ce plan n'a pas été montré (ou a déjà servi) : relance la vérification"));
    auto ran = install::plans::run_plan_on(install_->running, runner, ctx, machine, *native, [&](nlohmann::json e) { progress(e); }, {.wait = wait});
    if (!ran) return std::unexpected(std::move(ran.error()));
    control_requests::RunOutcome out;
    out.status = nlohmann::json(ran->first.to_json());
    // A voice or browser failure does not fail the run: the status is still returned, with the
    // label and error of what failed beside it.
    if (const auto& v = ran->second.voice_failed) out.voice = control_requests::RunOutcome::Failed{v->label, v->error};
    if (const auto& b = ran->second.browser_failed) out.browser = control_requests::RunOutcome::Failed{b->label, b->error};
    return out;
}

std::expected<void, common::Error> PlanInstaller::remove_machine(const link::remote::Ctx& ctx, control_requests::Requests& book,
                                                               const std::function<void(const nlohmann::json&)>& emit,
                                                               const std::string& machine) {
    // The qualified name is needed, since inside the class a plain remove_machine would find this
    // method and not the free function below.
    auto removed = plan_installer::remove_machine(*relay_, *install_, ctx, book, emit, machine);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
}

std::expected<bool, common::Error> remove_machine(relay::RelayState& relay, install::InstallState& install, const link::remote::Ctx& ctx,
                                                  control_requests::Requests& requests,
                                                  const std::function<void(const nlohmann::json&)>& emit, const std::string& machine) {
    // When the removal fails, the function returns before touching the requests, so those waiting
    // on the machine stay open.
    auto removed = install::machine_removal::remove_machine(relay.moves, install.book, ctx, machine);
    if (!removed) return removed;
    for (const auto& request : requests.expire_machine(machine, std::chrono::steady_clock::now()))
        emit(nlohmann::json(request.to_json()));
    return true;
}

} // namespace app::control::plan_installer
