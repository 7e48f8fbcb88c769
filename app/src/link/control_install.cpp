// The owner requests' actions as this app carries them out: install plans and their runs, this
// Mac's daemon update, and the removal of a server from the registry.
#include <fmt/format.h>

#include "base/log.hpp"
#include "link/control.hpp"
#include "link/control_requests.hpp"
#include "link/launchd.hpp"
#include "link/plans.hpp"
#include "link/service.hpp"

namespace app::link::control {

namespace {

namespace rq = control_requests;
using namespace std::chrono_literals;

class SystemInstaller final : public rq::Installer {
public:
    std::expected<Prepared, std::string> prepare(ssh::Runner& runner, const remote::Ctx& ctx, const std::string& machine,
                                                 std::optional<bool> full, bool claude, bool sandbox, bool voice, bool browser,
                                                 const std::optional<fs::path>& resource_dir) override {
        auto prepared = plans::prepare_plan(runner, ctx.machines_path, machine,
                                            plans::PrepareOptions{full, claude, sandbox, voice, browser}, resource_dir,
                                            ctx.home / "bin");
        if (!prepared) return std::unexpected(prepared.error());
        Prepared out{std::move(prepared->report), std::nullopt};
        if (prepared->plan) {
            rq::Plan plan{prepared->plan->id, {}, nullptr};
            for (const auto& step : prepared->plan->steps) plan.steps.push_back({step.label, step.optional, step.display()});
            plan.native = std::make_shared<const install::Plan>(std::move(*prepared->plan));
            out.plan = std::move(plan);
        }
        return out;
    }

    std::expected<rq::RunOutcome, std::string> run(ssh::Runner& runner, const remote::Ctx& ctx, const std::string& machine,
                                                   const rq::Plan& plan, const std::function<void(const Json&)>& progress,
                                                   std::chrono::milliseconds wait) override {
        const auto* native = static_cast<const install::Plan*>(plan.native.get());
        if (!native) return std::unexpected(std::string("plan de la demande introuvable : rien n'a été lancé"));
        auto ran = plans::run_plan_on(runner, ctx, machine, *native, [&progress](nlohmann::json p) { progress(p); },
                                      plans::RunWait{wait});
        if (!ran) return std::unexpected(ran.error());
        rq::RunOutcome out;
        out.status = Json::parse(ran->first.to_json().dump());
        auto failed = [](const std::optional<install::StepFailure>& f) -> std::optional<rq::RunOutcome::Failed> {
            if (!f) return std::nullopt;
            return rq::RunOutcome::Failed{f->label, f->error};
        };
        out.voice = failed(ran->second.voice_failed);
        out.browser = failed(ran->second.browser_failed);
        return out;
    }

    // The registry entry goes first, so no link or plan made meanwhile outlives the removal.
    std::expected<void, std::string> remove_machine(const remote::Ctx& ctx, rq::Requests& book,
                                                    const std::function<void(const Json&)>& emit,
                                                    const std::string& machine) override {
        if (machine.empty() || machine == "local") return std::unexpected(std::string("Ce Mac ne se retire pas"));
        if (auto removed = machines::remove(ctx.machines_path, machine); !removed) return std::unexpected(removed.error());
        if (ctx.tunnels) ctx.tunnels->close(machine);
        plans::PlanBook::get().forget_machine(machine);
        if (ctx.seen) {
            std::lock_guard lock(ctx.seen->mu);
            ctx.seen->ids.erase(machine);
        }
        for (const auto& r : book.expire_machine(machine, std::chrono::steady_clock::now()))
            emit(rq::to_sorted(r.to_json()));
        return {};
    }
};

} // namespace

std::shared_ptr<control_requests::Installer> system_installer() {
    static auto* shared = new std::shared_ptr<control_requests::Installer>(std::make_shared<SystemInstaller>());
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
