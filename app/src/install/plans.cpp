/*
 * Prepares, remembers and runs install plans for one machine at a time. Preparation probes the
 * machine and returns a report, plus a plan when nothing stands in the way; the book hands a shown
 * plan out once. A run first claims its machine, then records its beginning, each step's progress
 * and its end in the shared run table, from which pages read copies. One mutex guards the claims,
 * the run table and its listener, and the listener is called after that mutex is released.
 * Dropping the claim frees the machine, whichever way the run ended.
 */
#include "install/plans.hpp"

#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/uuid.hpp"
#include "install/install_checks.hpp"
#include "link/machines.hpp"
#include "install/optional_steps.hpp"
#include "install/probe.hpp"

namespace app::install::plans {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";

nlohmann::json labelled(const std::vector<install::Step>& steps) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : steps) out.push_back({{"label", s.label}, {"line", s.display()}});
    return out;
}

// An unset variable and an empty one both mean no override, so an empty value does not become an
// empty path.
std::optional<fs::path> override_dir() {
    const char* dir = std::getenv("KESTRUNE_DUDOVE_DIR");
    if (!dir || !*dir) return std::nullopt;
    return fs::path(dir);
}

nlohmann::json opt_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

} // namespace

// What blocks an installation is listed in the report's problems and leaves the plan empty. An
// error is returned when the machine can't be looked up or probed, the binary can't be hashed or
// the plan can't be built.
std::expected<Prepared, common::Error> prepare_plan(link::ssh::Runner& runner, const fs::path& registry, const std::string& machine_id,
                                                 const PrepareOptions& o, const std::optional<fs::path>& resource_dir,
                                                 const fs::path& bin_dir) {
    auto machine = link::machines::get(registry, machine_id);
    if (!machine) return std::unexpected(std::move(machine.error()));
    auto probed = install::probe(runner, *machine);
    if (!probed) return std::unexpected(std::move(probed.error()));
    install::Probe probe = std::move(*probed);
    // With no explicit choice, a machine without the daemon gets a full install and one that has
    // it gets an update.
    const bool full = o.full.value_or(!probe.dudove_installed);
    // This changes the probe, so it must come before the problems, the voice needs and the steps
    // are worked out from it.
    install::check_model_hash_for_repair(runner, *machine, probe, full, o.install_voice);
    std::vector<std::string> problems = install::problems(probe, full, o.install_claude, o.install_sandbox);

    const bool sandbox_packages = !(probe.bwrap && probe.socat);
    const bool sandbox_apparmor = probe.userns_restricted == true && !probe.bwrap_profile;
    const auto needs = install::voice_needs(probe, full);
    nlohmann::json model_file;
    // Limits are in kB: 819,200 is 800 MiB and 3,145,728 is 3 GiB. So 1,000,000 picks the base
    // model, 4,000,000 the small one, and 500,000 leaves the name null. Unknown memory falls back
    // to base.
    if (!probe.mem_kb || (*probe.mem_kb >= 819'200 && *probe.mem_kb < 3'145'728)) model_file = "ggml-base.bin";
    else if (*probe.mem_kb >= 3'145'728) model_file = "ggml-small.bin";
    const auto voice_unsupported = install::voice_unsupported(probe, full);
    const auto browser_unsupported = install::browser_unsupported(probe);
    // Ready takes all three: a browser found, the exact pinned version, and a test run that is
    // known to have worked.
    const bool browser_ready = probe.browser && probe.browser_version == install::BROWSER_VERSION && probe.browser_run == true;

    nlohmann::json report;
    report["probe"] = nlohmann::json(probe.to_json());
    report["full"] = full;
    report["previous_binary"] = "/opt/kestrune/kestrune-dudove.prev";
    // The sandbox, voice and browser sections list their steps whether or not the options ask for
    // them, so the page can show what each choice would add. The steps actually chosen come from
    // the plan below.
    report["sandbox"] = {{"packages", sandbox_packages},
                         {"apparmor", sandbox_apparmor},
                         {"steps", labelled(install::sandbox_steps(*machine, probe))}};
    report["voice"] = {{"ffmpeg", needs.ffmpeg},
                       {"whisper", needs.whisper},
                       {"model", needs.model},
                       {"model_file", model_file},
                       {"unsupported", opt_text(voice_unsupported)},
                       {"trash_mb", probe.voice_trash_mb ? nlohmann::json(*probe.voice_trash_mb) : nlohmann::json()},
                       {"steps", labelled(install::voice_steps(*machine, probe, full))},
                       {"faster_whisper",
                        {{"installed", probe.faster_whisper},
                         {"unsupported", opt_text(install::faster_unsupported(probe, full))},
                         {"disk_mb", 1600}}}};
    report["browser"] = {{"ready", browser_ready},
                         {"version", install::BROWSER_VERSION},
                         {"unsupported", opt_text(browser_unsupported)},
                         {"steps", labelled(install::browser_steps(*machine, probe))}};

    auto binary = install::binary_for(probe, override_dir(), resource_dir, bin_dir);
    // A missing binary joins the problems instead of ending the call, so the rest of the report
    // still reaches the page.
    if (!binary) problems.push_back(binary.error().text);

    Prepared out;
    nlohmann::json steps = nlohmann::json::array(), labels = nlohmann::json::array();
    // With any problem left, the report's step lists stay empty and no plan is handed back.
    if (binary && problems.empty()) {
        auto sha = link::ssh::sha256_file(*binary);
        if (!sha) return std::unexpected(std::move(sha.error()));
        const std::string random = common::uuid::hex(32);
        auto plan = install::plan(*machine, probe, *binary, *sha, random,
                                  {full, o.install_claude, o.install_sandbox, o.install_voice, o.install_browser});
        if (!plan) return std::unexpected(std::move(plan.error()));
        for (const auto& s : plan->steps) {
            steps.push_back({{"label", s.label}, {"line", s.display()}, {"optional", s.optional}});
            labels.push_back(s.label);
        }
        out.plan = std::move(*plan);
    }
    report["problems"] = problems;
    report["steps"] = std::move(steps);
    report["step_labels"] = std::move(labels);
    log::info(TARGET, "plan d'installation préparé",
              {{"machine", machine_id},
               {"full", full},
               {"problems", problems.size()},
               {"steps", out.plan ? out.plan->steps.size() : 0},
               {"sandbox_packages", sandbox_packages},
               {"sandbox_apparmor", sandbox_apparmor},
               {"install_sandbox", o.install_sandbox},
               {"install_voice", o.install_voice},
               {"install_browser", o.install_browser},
               {"browser_ready", browser_ready},
               {"browser_unsupported", browser_unsupported.has_value()},
               {"voice_ffmpeg", needs.ffmpeg},
               {"voice_whisper", needs.whisper},
               {"voice_model", needs.model},
               {"voice_unsupported", voice_unsupported.has_value()},
               {"voice_model_file", model_file.is_string() ? model_file.get<std::string>() : "null"}});
    out.report = std::move(report);
    return out;
}

// Showing a plan drops the machine's earlier one, so an id from an older page can no longer be
// taken.
std::string PlanBook::show(const std::string& machine, install::Plan plan) {
    std::lock_guard lock(mu_);
    std::erase_if(plans_, [&](const auto& e) { return e.second.first == machine; });
    // Copied before the plan is moved into the map, since the id is both the key and the return
    // value.
    std::string id = plan.id;
    plans_.insert_or_assign(id, std::pair{machine, std::move(plan)});
    return id;
}

// Taking a plan removes it, so a second call with the same id gets a conflict. A request naming
// the wrong machine is refused without using the plan up, and the right machine can still take it.
std::expected<install::Plan, common::Error> PlanBook::take(const std::string& machine, const std::string& plan_id) {
    std::lock_guard lock(mu_);
    const auto it = plans_.find(plan_id);
    if (it == plans_.end())
        return std::unexpected(common::Error::conflict("ce plan n'a pas été montré (ou a déjà servi) : relance la vérification"));
    if (it->second.first != machine)
        return std::unexpected(common::Error::conflict("ce plan a été montré pour une autre machine : relance la vérification"));
    install::Plan plan = std::move(it->second.second);
    plans_.erase(it);
    return plan;
}

void PlanBook::forget_machine(const std::string& machine) {
    std::lock_guard lock(mu_);
    std::erase_if(plans_, [&](const auto& e) { return e.second.first == machine; });
}

// The set insertion is both the test and the reservation, under one lock: of two callers for the
// same machine, one sees true and the other gets the busy error.
std::expected<RunningPlan, common::Error> RunningPlan::claim(RunningPlans& running, const std::string& machine) {
    bool inserted;
    {
        std::lock_guard lock(running.mu);
        inserted = running.machines.insert(machine).second;
    }
    if (!inserted) {
        log::warn(TARGET, "plan refusé : un autre est déjà en cours sur cette machine", {{"machine", machine}});
        return std::unexpected(common::Error::busy(fmt::format("une installation ou une mise à jour est déjà en cours sur {} : attends sa fin", machine)));
    }
    // Moving the claim into the result empties the source's machine, so the temporary's destructor
    // returns early and does not release the reservation.
    return RunningPlan(running, machine);
}

// Frees the machine for the next claim. A run already marked as ended is left as it is, as is an
// older run's record when this claim stopped before beginning one.
RunningPlan::~RunningPlan() {
    if (!machine_) return;
    std::optional<RunView> cut;
    std::function<void(const RunView&)> told;
    {
        std::lock_guard lock(running_->mu);
        running_->machines.erase(*machine_);
        // A run left without its end (its task died) is not said to go on.
        if (auto it = running_->runs.find(*machine_); it != running_->runs.end() && it->second.running) {
            it->second.running = false;
            it->second.failure = "exécution interrompue";
            cut = it->second;
            told = running_->told;
        }
    }
    // Called with copies once the lock is gone: the mutex is not recursive, so a listener that
    // reads the run table under it would otherwise block itself.
    if (cut && told) told(*cut);
}

// Needs a claim that has not been moved from. The new view replaces the machine's previous run,
// with its steps waiting and the run marked as running.
void RunningPlan::began(const install::Plan& plan) {
    RunView view{.machine = *machine_, .plan_id = plan.id, .full = plan.full};
    for (const auto& st : plan.steps) view.steps.push_back({.label = st.label, .line = st.display(), .optional = st.optional});
    std::function<void(const RunView&)> told;
    {
        std::lock_guard lock(running_->mu);
        running_->runs.insert_or_assign(*machine_, view);
        told = running_->told;
    }
    if (told) told(view);
}

// Updates the stored step without calling the listener, which hears beginnings and ends. Events
// for an unknown run or an index past the last step are ignored: with 5 steps, index 5 is dropped.
void RunningPlan::progressed(const nlohmann::json& event) {
    const auto index = event.value("index", std::uint64_t{0});
    std::lock_guard lock(running_->mu);
    auto it = running_->runs.find(*machine_);
    if (it == running_->runs.end() || index >= it->second.steps.size()) return;
    RunStep& step = it->second.steps[index];
    step.status = event.value("status", step.status);
    const auto error = event.find("error");
    // A null or absent error clears the stored one, so a step shows just what its newest event
    // said.
    step.error = error != event.end() && error->is_string() ? std::optional(error->get<std::string>()) : std::nullopt;
}

// No failure means the run went through; `after` holds the status read afterwards, if any. Without
// a recorded run this does nothing.
void RunningPlan::ended(std::optional<std::string> failure, std::optional<link::remote::MachineStatus> after) {
    std::optional<RunView> view;
    std::function<void(const RunView&)> told;
    {
        std::lock_guard lock(running_->mu);
        auto it = running_->runs.find(*machine_);
        if (it == running_->runs.end()) return;
        it->second.running = false;
        it->second.failure = std::move(failure);
        it->second.after = std::move(after);
        view = it->second;
        told = running_->told;
    }
    if (told) told(*view);
}

// Absent values are written as null, so the page finds the same keys in every run.
nlohmann::ordered_json RunView::to_json() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& st : steps)
        list.push_back({{"label", st.label}, {"line", st.line}, {"optional", st.optional}, {"status", st.status},
                        {"error", st.error ? nlohmann::ordered_json(*st.error) : nlohmann::ordered_json()}});
    return {{"machine", machine},
            {"plan_id", plan_id},
            {"full", full},
            {"steps", std::move(list)},
            {"running", running},
            {"failure", failure ? nlohmann::ordered_json(*failure) : nlohmann::ordered_json()},
            {"after", after ? after->to_json() : nlohmann::ordered_json()}};
}

bool plan_running(RunningPlans& running, const std::string& machine) {
    std::lock_guard lock(running.mu);
    return running.machines.contains(machine);
}

// Returns a copy, which the caller can read after the lock is released while the run goes on
// changing its own record.
std::optional<RunView> plan_run(RunningPlans& running, const std::string& machine) {
    std::lock_guard lock(running.mu);
    const auto it = running.runs.find(machine);
    if (it == running.runs.end()) return std::nullopt;
    return it->second;
}

std::expected<std::pair<link::remote::MachineStatus, install::RunOutcome>, common::Error>
run_claimed_plan(RunningPlan& claim, link::ssh::Runner& runner, const link::remote::Ctx& ctx, const std::string& machine,
                 const install::Plan& plan, const ProgressSink& sink, RunWait wait) {
    // A machine removed or re-registered since the plan was shown is not the one its steps name.
    auto current = link::machines::get(ctx.machines_path, machine);
    if (!current) return std::unexpected(std::move(current.error()));
    // Checked before the run is recorded, so a refusal leaves the machine's previous run visible
    // and no command is sent.
    if (current->ssh_host != plan.host || current->identity_file != plan.identity_file)
        return std::unexpected(common::Error::conflict(
            fmt::format("la machine {} a changé depuis la vérification : relance la vérification", machine)));
    log::info(TARGET, "exécution du plan montré", {{"machine", machine}, {"steps", plan.steps.size()}});
    claim.began(plan);
    auto outcome = install::run_plan(runner, plan, [&](install::Progress p) {
        nlohmann::json event = nlohmann::json(p.to_json());
        event["machine"] = machine;
        event["plan_id"] = plan.id;
        // The record is updated before the event goes out, so a page that reads the run on
        // receiving it finds that step already up to date.
        claim.progressed(event);
        sink(std::move(event));
    });
    // Comes before the outcome is tested, so the tunnel is closed after a failed plan as well as
    // before the first status request.
    ctx.tunnels->close(machine);
    if (!outcome) {
        claim.ended(outcome.error().text, std::nullopt);
        return std::unexpected(outcome.error());
    }
    // The status is asked once even with no waiting time. By default it is then asked again after
    // one-second pauses for about 30 seconds; the deadline is tested before each pause, so the
    // last try can end a little later.
    const auto deadline = std::chrono::steady_clock::now() + wait.wait;
    link::remote::MachineStatus status = ctx.status(machine);
    while (!status.reachable && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(wait.pause);
        status = ctx.status(machine);
    }
    // A daemon still unreachable at the deadline does not make the run a failure: the steps
    // succeeded, and the status carries the missing answer. It is copied here because the return
    // below moves it.
    claim.ended(std::nullopt, status);
    return std::pair{std::move(status), std::move(*outcome)};
}

// The claim is a local, so the machine is released on each way out, after the run's end has been
// recorded.
std::expected<std::pair<link::remote::MachineStatus, install::RunOutcome>, common::Error>
run_plan_on(RunningPlans& running, link::ssh::Runner& runner, const link::remote::Ctx& ctx, const std::string& machine,
            const install::Plan& plan, const ProgressSink& sink, RunWait wait) {
    auto claim = RunningPlan::claim(running, machine);
    if (!claim) return std::unexpected(claim.error());
    return run_claimed_plan(*claim, runner, ctx, machine, plan, sink, wait);
}

} // namespace app::install::plans
