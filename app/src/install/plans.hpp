#pragma once
// The owner's side of installing or updating the daemon on a registered machine: the report
// read before anything changes, the book of shown plans, one install or update per machine at a
// time, and the run of a shown plan with its progress and the wait for the daemon to answer.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "install/install_plan.hpp"
#include "install/plan_run.hpp"
#include "link/remote.hpp"
#include "link/ssh.hpp"

namespace app::install::plans {

namespace fs = std::filesystem;

struct PrepareOptions {
    std::optional<bool> full{};
    bool install_claude = false;
    bool install_sandbox = false;
    bool install_voice = false;
    bool install_browser = false;
};

struct Prepared {
    nlohmann::json report;
    std::optional<install::Plan> plan;
};

std::expected<Prepared, common::Error> prepare_plan(link::ssh::Runner& runner, const fs::path& registry, const std::string& machine,
                                                 const PrepareOptions& options, const std::optional<fs::path>& resource_dir,
                                                 const fs::path& bin_dir);

// The shown plans of the app's run, one per machine at most.
class PlanBook {
public:
    std::string show(const std::string& machine, install::Plan plan);
    std::expected<install::Plan, common::Error> take(const std::string& machine, const std::string& plan_id);
    void forget_machine(const std::string& machine);

private:
    std::mutex mu_;
    std::map<std::string, std::pair<std::string, install::Plan>> plans_;
};

// A machine's newest run as a page shows it, kept for the app's run so that a page loaded during
// or after it finds it: the plan's steps, each with its newest progress, and how the run ended.
struct RunStep {
    std::string label;
    std::string line;
    bool optional = false;
    std::string status = "waiting"; // then running, done, failed, skipped
    std::optional<std::string> error{};
};

struct RunView {
    std::string machine;
    std::string plan_id;
    bool full = false;
    std::vector<RunStep> steps{};
    bool running = true;
    std::optional<std::string> failure{};
    std::optional<link::remote::MachineStatus> after{};

    nlohmann::ordered_json to_json() const;
};

// The machines of the app's run with an install or update in progress, and each one's newest run;
// `told` hears every run that begins or ends.
struct RunningPlans {
    std::mutex mu;
    std::set<std::string> machines;
    std::map<std::string, RunView> runs;
    std::function<void(const RunView&)> told;
};

// The one install or update in progress on a machine ("local" is this Mac); released when dropped.
class RunningPlan {
public:
    static std::expected<RunningPlan, common::Error> claim(RunningPlans& running, const std::string& machine);
    // The claimed machine's run of `plan`: begun, one step's progress ("agents_install"), ended.
    void began(const install::Plan& plan);
    void progressed(const nlohmann::json& event);
    void ended(std::optional<std::string> failure, std::optional<link::remote::MachineStatus> after);
    RunningPlan(RunningPlan&& other) noexcept
        : running_(other.running_), machine_(std::exchange(other.machine_, std::nullopt)) {}
    RunningPlan& operator=(RunningPlan&&) = delete;
    ~RunningPlan();

private:
    RunningPlan(RunningPlans& running, std::string machine) : running_(&running), machine_(std::move(machine)) {}
    RunningPlans* running_;
    std::optional<std::string> machine_;
};

bool plan_running(RunningPlans& running, const std::string& machine);
// The machine's newest run of the app's run, if any.
std::optional<RunView> plan_run(RunningPlans& running, const std::string& machine);

struct RunWait {
    std::chrono::milliseconds wait{30'000};
    std::chrono::milliseconds pause{1'000};
};

using ProgressSink = std::function<void(nlohmann::json)>;

std::expected<std::pair<link::remote::MachineStatus, install::RunOutcome>, common::Error>
run_claimed_plan(RunningPlan& claim, link::ssh::Runner& runner, const link::remote::Ctx& ctx, const std::string& machine,
                 const install::Plan& plan, const ProgressSink& sink, RunWait wait = {});
std::expected<std::pair<link::remote::MachineStatus, install::RunOutcome>, common::Error>
run_plan_on(RunningPlans& running, link::ssh::Runner& runner, const link::remote::Ctx& ctx, const std::string& machine,
            const install::Plan& plan, const ProgressSink& sink, RunWait wait = {});

} // namespace app::install::plans
