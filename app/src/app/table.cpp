// The command table: every front-end command of the app, with where it runs and its arguments.
#include <array>
#include <vector>

#include <fmt/format.h>

#include "accounts/accounts_rotation.hpp"
#include "accounts/accounts.hpp"
#include "accounts/usage.hpp"
#include "accounts/usage_snapshot.hpp"
#include "accounts/usage_stats.hpp"
#include "app/agents.hpp"
#include "app/chief_sessions.hpp"
#include "app/control_host.hpp"
#include "app/core.hpp"
#include "app/engine_sessions.hpp"
#include "app/inbox_decided.hpp"
#include "app/one_conversation.hpp"
#include "app/services.hpp"
#include "app/startup_notices.hpp"
#include "automation/scheduler.hpp"
#include "automation/schedules.hpp"
#include "automation/secrets.hpp"
#include "automation/skills.hpp"
#include "automation/variables.hpp"
#include "automation/workflows.hpp"
#include "base/assistant.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "base/state.hpp"
#include "base/storage.hpp"
#include "chat/chat.hpp"
#include "chat/conversations.hpp"
#include "chat/engine.hpp"
#include "chat/resume_other.hpp"
#include "engines/engines.hpp"
#include "engines/grok_commands.hpp"
#include "common/text.hpp"
#include "engines/codex_commands.hpp"
#include "common/clock.hpp"
#include "common/user_home.hpp"
#include "control/control.hpp"
#include "browser_relay/browser_sync.hpp"
#include "link/daemon_link.hpp"
#include "browser_relay/extension.hpp"
#include "link/agents_home.hpp"
#include "install/machine_commands.hpp"
#include "control/plan_installer.hpp"
#include "install/plans.hpp"
#include "link/remote.hpp"
#include "install/service.hpp"
#include "install/install_state.hpp"
#include "link/link_state.hpp"
#include "relay/relay_state.hpp"
#include "control/control_state.hpp"
#include "sessions/capture.hpp"
#include "sessions/commands.hpp"
#include "sessions/dictation.hpp"
#include "sessions/conversations.hpp"
#include "sessions/transcript_titles.hpp"
#include "sessions/sessions.hpp"
#include "sessions/terminal_commands.hpp"
#include "shell/files.hpp"
#include "shell/notifications.hpp"
#include "shell/windows.hpp"
#include "workspace/workspace.hpp"

namespace app {

using shell::Args;
using shell::Ctx;
using shell::Result;
using shell::Runs;
using shell::typed;
using shell::Value;
namespace arg = shell::arg;

namespace {

// The flag is an atomic read without a lock, and neither the context nor the arguments are looked
// at. It tells the state at the moment of the read: a toggle that lands just after is not in it.
Result capture_is_recording(Ctx&, const Args&) { return Value(sessions::capture::WATCHING.load(std::memory_order_seq_cst)); }

// The answer is null whichever way the recording went; a page that needs the resulting state asks
// capture_is_recording afterwards.
Result capture_toggle(Ctx& ctx, const Args&) {
    sessions::capture::toggle_recording(ctx.shell);
    return Value(nullptr);
}

// A failure to make the remote context comes back as the error's own text, while an exception
// thrown by the status call is caught and told with the command's name in front, in the same form
// as the message guarded builds below.
Result agents_machine_status(Ctx& ctx, const Args& args) {
    // The remote context is made over the link state held by the services, the same one the plan
    // run and the machine removal use.
    auto handle = link::remote::Ctx::from_system(*services(ctx.states).link);
    if (!handle) return std::unexpected(std::move(handle.error().text));
    try {
        return handle->status(args.text("machine")).to_json();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("agents_machine_status : tâche interrompue (") + e.what() + ")");
    }
}

// The work of an async agents command: an exception is a lost task, told with the command's name.
template <class F>
Result guarded(std::string_view command, F&& work) {
    // The work's own Result passes through untouched, so a failure it expected keeps its text;
    // what derives from std::exception is turned into a message instead of leaving the command.
    // For example, agents_machine_plan throwing "no space" answers "agents_machine_plan : tâche
    // interrompue (no space)". The work is called right here and not stored, which is why the
    // commands can let their lambdas capture ctx and args by reference.
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{} : tâche interrompue ({})", command, e.what()));
    }
}

// First half of a two-step install: it prepares a plan, files it in the book and answers a report
// that carries the plan's id. agents_machine_run_plan is the second half and asks the book for the
// plan by machine and id, so the page can show the report before anything is run. No claim on the
// machine is taken at this stage.
Result agents_machine_plan(Ctx& ctx, const Args& args) {
    return guarded("agents_machine_plan", [&]() -> Result {
        auto registry = link::machines::store_path();
        if (!registry) return std::unexpected(std::move(registry.error().text));
        // The options are set by position, so their order here must follow the fields of
        // PrepareOptions. The first stays optional, which lets prepare_plan tell an absent "full"
        // from a false one; the other four fall back to false. With installClaude true and nothing
        // else given, the five values are none, true, false, false, false.
        install::plans::PrepareOptions options{args.opt_flag("full"), args.opt_flag("installClaude").value_or(false),
                                            args.opt_flag("installSandbox").value_or(false),
                                            args.opt_flag("installVoice").value_or(false),
                                            args.opt_flag("installBrowser").value_or(false)};
        Services& owned = services(ctx.states);
        // Both plan commands build their runner over the link state's one children object instead
        // of each having a separate one.
        link::ssh::RealRunner runner(owned.link->children);
        const std::string& machine = args.text("machine");
        auto prepared = install::plans::prepare_plan(runner, *registry, machine, options, ctx.shell.resource_dir(),
                                                  link::agents_home() / "bin");
        // A failed preparation returns before the book is touched, so no id is given out for it.
        if (!prepared) return std::unexpected(std::move(prepared.error().text));
        // The report is moved out on its own; the plan is another member and is still whole for
        // the next step.
        nlohmann::json report = std::move(prepared->report);
        // A preparation can succeed with a report and no plan: plan_id is then JSON null and the
        // page has no id to run. Otherwise the plan moves into the book under the machine's name,
        // and what show returns becomes the id. Both arms are spelled as nlohmann::json because a
        // conditional expression needs one common type.
        report["plan_id"] = prepared->plan ? nlohmann::json(owned.install->book.show(machine, std::move(*prepared->plan)))
                                           : nlohmann::json();
        return Value(report);
    });
}

// Second half of the install: claim the machine, get the plan, open the remote context, then run.
// Each step returns on failure before the next begins, so a refusal in the first three means that
// run_claimed_plan was not reached. The answer comes when the run is over; until then progress
// goes out as agents_install events, which is also why the table gives this command the async
// lane.
Result agents_machine_run_plan(Ctx& ctx, const Args& args) {
    return guarded("agents_machine_run_plan", [&]() -> Result {
        Services& owned = services(ctx.states);
        const std::string& machine = args.text("machine");
        // The claim comes before the book is asked: when the machine is refused because of the
        // claim, the prepared plan has not been touched. The claim object lives until the lambda
        // returns, so it spans the whole run. Moving it into a narrower scope would end it before
        // the work does.
        auto claim = install::plans::RunningPlan::claim(owned.install->running, machine);
        if (!claim) return std::unexpected(std::move(claim.error().text));
        // The id must go with the machine it was prepared for, since the book is asked with both.
        // An id the book does not accept for that machine ends the command with the book's own
        // error text.
        auto plan = owned.install->book.take(machine, args.text("planId"));
        if (!plan) return std::unexpected(std::move(plan.error().text));
        auto handle = link::remote::Ctx::from_system(*owned.link);
        if (!handle) return std::unexpected(std::move(handle.error().text));
        link::ssh::RealRunner runner(owned.link->children);
        // The sink borrows ctx, so it may be called during the run but not after this command has
        // returned. Each event goes to all windows, not just to the one that asked, so a second
        // window can follow the same run.
        auto sink = [&ctx](nlohmann::json event) {
            // The event is written on one compact line with accented letters left as they are. The
            // replace handler matters: by default nlohmann's dump throws on invalid UTF-8, and
            // here that exception would come out of the sink in the middle of the run. With
            // replace, a bad byte becomes U+FFFD and the event still goes out.
            auto sent = ctx.shell.emit("agents_install", shell::ALL_WINDOWS,
                                       event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            // A progress event that could not be sent is logged and the run goes on: the display
            // is not worth stopping an install halfway. A page that missed events can still ask
            // for the newest run with agents_machine_plan_run.
            if (!sent) log::warn("kestrune::agents", "progression non transmise", {{"error", sent.error()}});
        };
        // The claim is handed to the run rather than taken inside it, so the hold obtained at the
        // top is the one the run works under.
        auto ran = install::plans::run_claimed_plan(*claim, runner, *handle, machine, *plan, sink);
        if (!ran) return std::unexpected(std::move(ran.error().text));
        // The run yields a pair, and its first half alone is the page's answer.
        return ran->first.to_json();
    });
}

// Looks in the same running set where a plan run claims its machine, and where the repair and the
// update of the local service claim "local". The answer holds for the moment of the call: a run
// may begin or end right after, so the claim, not this answer, is what keeps two runs apart.
Result agents_machine_plan_running(Ctx& ctx, const Args& args) {
    return Value(install::plans::plan_running(services(ctx.states).install->running, args.text("machine")));
}

// The machine's newest run, for a page that did not see it begin.
Result agents_machine_plan_run(Ctx& ctx, const Args& args) {
    const auto run = install::plans::plan_run(services(ctx.states).install->running, args.text("machine"));
    // A machine without a run answers null, which the page can tell from a run that has a state to
    // show. The run's JSON becomes a shell Value by way of text: it is dumped, then parsed again.
    return run ? Value::parse(run->to_json().dump()) : Value(nullptr);
}

// One wait for the three commands that act on the service, ensure, repair and update; the status
// command is given none. Changing it changes how long all three may be held up.
constexpr std::chrono::seconds SERVICE_WAIT{8};

// The shared ending of ensure, repair and update: the page gets the service's status as it stands
// after the action, in the form agents_service_status also answers, or the error's text.
Result service_result(std::expected<install::service::ServiceStatus, common::Error> done) {
    if (!done) return std::unexpected(std::move(done.error().text));
    return done->to_json();
}

// Takes no claim and does not use the install state, so a plan, repair or update under way does
// not make it refuse.
Result agents_service_status(Ctx& ctx, const Args&) {
    return guarded("agents_service_status", [&]() -> Result {
        const auto env = install::service::ServiceEnv::from_system_with(ctx.shell.resource_dir());
        auto launcher = install::service::Launchctl::system();
        auto st = install::service::status(env);
        // The status has to be read first, since the probe works on st and its return value is not
        // used: whatever it finds out reaches the page through st alone.
        install::service::probe_repair(env, launcher, st);
        return st.to_json();
    });
}

// Start, repair and update act through launchd alone: elsewhere the page offers only the status.
Result agents_this_machine(Ctx&, const Args&) {
#ifdef __APPLE__
    // Settled when the app is built, by the target platform, and not looked up at run time.
    constexpr bool mac = true;
#else
    constexpr bool mac = false;
#endif
    // The two answers are independent: "mac" is fixed by the build, while "launchd" is asked of
    // the system at each call. A Mac where launchctl is not available therefore answers mac true
    // and launchd false, and elsewhere mac is false whatever the second says.
    return Value{{"mac", mac}, {"launchd", install::service::Launchctl::system().available()}};
}

// Unlike repair and update, this takes no claim on "local", so a plan running there does not make
// it refuse on that account.
Result agents_service_ensure(Ctx& ctx, const Args&) {
    return guarded("agents_service_ensure", [&]() -> Result {
        const auto env = install::service::ServiceEnv::from_system_with(ctx.shell.resource_dir());
        auto launcher = install::service::Launchctl::system();
        // The install state's service member is passed in so that calls to ensure are put one
        // after the other; repair and update are given the same member. A separate object per call
        // would leave nothing in common to wait on.
        return service_result(install::service::ensure_serialized(services(ctx.states).install->service, env, launcher, SERVICE_WAIT));
    });
}

// Shares the "local" claim with install plans: while a plan run holds the local machine the repair
// is refused, and while the repair holds it a plan run there is refused. The two would otherwise
// act on the same service at once.
Result agents_service_repair(Ctx& ctx, const Args&) {
    return guarded("agents_service_repair", [&]() -> Result {
        auto& install = *services(ctx.states).install;
        // "local" stands where the plan commands put the machine's name, so it has to be spelled
        // the same way everywhere. A different spelling would claim another entry and let a plan
        // run beside the repair.
        auto claim = install::plans::RunningPlan::claim(install.running, "local");
        if (!claim) return std::unexpected(std::move(claim.error().text));
        // Logged after the claim, so a line here means a repair that was let through and not one
        // that was turned away.
        log::info("kestrune::agents", "réparation du service dudove de Ce Mac demandée");
        const auto env = install::service::ServiceEnv::from_system_with(ctx.shell.resource_dir());
        auto launcher = install::service::Launchctl::system();
        // The claim is still in scope during this call and ends after the status has been built.
        return service_result(install::service::repair(install.service, env, launcher, SERVICE_WAIT));
    });
}

// Follows the same order as the repair, claim first and launchd after, and is refused in the same
// cases: an update, a repair and a plan run on "local" exclude one another through the one running
// set.
Result agents_service_update(Ctx& ctx, const Args&) {
    return guarded("agents_service_update", [&]() -> Result {
        auto& install = *services(ctx.states).install;
        auto claim = install::plans::RunningPlan::claim(install.running, "local");
        if (!claim) return std::unexpected(std::move(claim.error().text));
        const auto env = install::service::ServiceEnv::from_system_with(ctx.shell.resource_dir());
        auto launcher = install::service::Launchctl::system();
        return service_result(install::service::update_local(install.service, env, launcher, SERVICE_WAIT));
    });
}

// The list comes from the registry file and the home directory alone: no link state or ssh runner
// is passed, so the command has no means here to ask a machine whether it answers.
// agents_machine_status is the one that goes to a machine.
Result agents_machines_list(Ctx&, const Args&) {
    return guarded("agents_machines_list", [&]() -> Result {
        auto registry = link::machines::store_path();
        if (!registry) return std::unexpected(std::move(registry.error().text));
        auto listed = install::machine_commands::machines_list(*registry, common::user_home::home_dir());
        if (!listed) return std::unexpected(std::move(listed.error().text));
        return Value(*listed);
    });
}

// Works on the registry: the call receives its path, the page's three fields and the time, and no
// remote context. Installing on the machine is left to the plan commands, which name it later.
Result agents_machine_add(Ctx&, const Args& args) {
    return guarded("agents_machine_add", [&]() -> Result {
        auto registry = link::machines::store_path();
        if (!registry) return std::unexpected(std::move(registry.error().text));
        // identityFile stays optional down to machine_add, so an absent one is not mistaken for an
        // empty path. The time is passed in as a number of milliseconds, which leaves machine_add
        // without a clock of its own.
        auto added = install::machine_commands::machine_add(*registry, args.text("host"), args.text("label"),
                                                         args.opt_text("identityFile"), common::SystemClock::instance().now_ms());
        if (!added) return std::unexpected(std::move(added.error().text));
        // The value is already JSON and is handed back as it is, where other commands convert a
        // struct.
        return *added;
    });
}

// Removing a machine touches more than the registry: the relay, install and request states are all
// passed along with the remote context, so that what each layer keeps for the machine can be dealt
// with in one call. The remote context is made first, and a failure there returns before any of
// them is changed.
Result agents_machine_remove(Ctx& ctx, const Args& args) {
    return guarded("agents_machine_remove", [&]() -> Result {
        Services& owned = services(ctx.states);
        auto handle = link::remote::Ctx::from_system(*owned.link);
        if (!handle) return std::unexpected(std::move(handle.error().text));
        auto requests = owned.control->requests;
        // Tells the windows when the removal changes an owner request. Like the install sink, it
        // borrows ctx and must not be kept past the end of the command.
        auto emit = [&ctx](const nlohmann::json& request) {
            // Invalid UTF-8 in a request is replaced here too, so that a bad byte cannot make dump
            // throw in the middle of a removal.
            auto sent = ctx.shell.emit("agents_claude_request", shell::ALL_WINDOWS,
                                       request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            // A failed send leaves a trace in the log and does not stop the removal; a page can
            // still read the current requests with agents_claude_requests.
            if (!sent) log::warn("kestrune::agents", "évènement agents_claude_request non envoyé", {{"error", sent.error()}});
        };
        auto removed = control::plan_installer::remove_machine(*owned.relay, *owned.install, *handle, *requests, emit,
                                                            args.text("machine"));
        if (!removed) return std::unexpected(std::move(removed.error().text));
        return Value(*removed);
    });
}

// This and the next two commands have no guarded wrapper: they turn the error that the extension
// code returns into text and count on it to report failures that way.
Result export_extension_zip(Ctx&, const Args&) {
    auto zip = browser_relay::extension::export_zip(desktop::system_programs());
    if (!zip) return std::unexpected(std::move(zip.error().text));
    return Value(*zip);
}

Result kestrune_extension_dir(Ctx&, const Args&) {
    auto dir = browser_relay::extension::extension_dir();
    if (!dir) return std::unexpected(std::move(dir.error().text));
    return Value(*dir);
}

// There is nothing to give back on success, so the page gets null; a failure to open arrives as
// the error's text.
Result open_chrome_extensions(Ctx&, const Args&) {
    if (auto opened = browser_relay::extension::open_chrome_extensions(desktop::system_programs()); !opened)
        return std::unexpected(std::move(opened.error().text));
    return Value(nullptr);
}

// The config functions return errors that are already text, so they are passed on as they are,
// where the link and install errors carry theirs in a text member.
Result read_global_config(Ctx&, const Args&) {
    auto config = config::read_global_config();
    if (!config) return std::unexpected(config.error());
    return config::to_json(*config);
}

// The cache is handed to the write so that the file and the copy held in memory are dealt with in
// the same call; a write made without it would leave the cache out of account. On success the
// answer is null and not the config, which read_global_config gives.
Result write_global_config(Ctx& ctx, const Args& args) {
    if (auto written = config::write_global_config(args.value("config"), ctx.states.get<config::ConfigCache>()); !written)
        return std::unexpected(written.error());
    return Value(nullptr);
}

Result global_config_set_aside(Ctx&, const Args&) {
    auto name = config::global_config_set_aside();
    if (!name) return std::unexpected(name.error());
    return Value(*name);
}

// Checks one engine at once for the page. The context, the session registry and the runner are
// locals lent to check_engine, so the check has to be finished when it returns, and its result is
// the answer.
Result cli_update_check_now(Ctx& ctx, const Args& args) {
    const auto& wanted = args.text("engine");
    auto engine = cli_update::engine_named(wanted);
    // The name is settled before anything is run. An engine called "foo" answers "unknown engine:
    // foo", in the page's own spelling.
    if (!engine) return std::unexpected("unknown engine: " + wanted);
    // The registry lets the check ask whether chats or Grok turns are going on. It must stay alive
    // through the call below, which receives it by reference.
    auto sessions = engine_sessions(ctx.states);
    cli_update::RealCommandRunner runner;
    // The state pointer is null when no CliUpdateState is managed, which is the same case that
    // cli_update_snapshot answers with an empty list.
    const cli_update::Context context{.shell = &ctx.shell, .state = ctx.states.get<accounts::CliUpdateState>()};
    return cli_update::to_json(cli_update::check_engine(context, *engine, *sessions, runner, true));
}

// Reads the results already held and starts no check, so it is cheap to call when a page loads;
// cli_update_check_now is the one that runs commands.
Result cli_update_snapshot(Ctx& ctx, const Args&) {
    Value out = Value::array();
    // Without a managed state the loop is skipped and the answer is an empty array, so the page
    // can go through the list without a test for null.
    if (auto* state = ctx.states.get<accounts::CliUpdateState>())
        for (const auto& r : state->snapshot()) out.push_back(cli_update::to_json(r));
    return out;
}

// The row in the table declares "on" as a flag, and get<bool>() rests on that: on a value of
// another JSON type it would throw. The row and this line have to change together.
Result agents_switch_set(Ctx& ctx, const Args& args) {
    if (auto set = control::agents_switch_set(*services(ctx.states).control, args.value("on").get<bool>()); !set)
        return std::unexpected(std::move(set.error().text));
    return Value(nullptr);
}

// Gives a page that has just opened the requests it did not see arrive as agents_claude_request
// events.
Result agents_claude_requests(Ctx& ctx, const Args&) {
    Value list = Value::array();
    // The time comes from the steady clock, which does not jump when the system's time is set, so
    // the age of a request cannot leap or go negative. Times compared with it must come from that
    // same clock.
    for (auto& r : services(ctx.states).control->requests->views(std::chrono::steady_clock::now())) list.push_back(std::move(r));
    return list;
}

// Accepting and refusing take the same path, with the choice carried by the flag. It has the async
// lane in the table, since what an accepted request sets off is carried out before the answer.
Result agents_claude_decide(Ctx& ctx, const Args& args) {
    try {
        // Built inside the try, so an exception from the services or from the host is also told to
        // the page with the command's name.
        const auto deps = control::system_deps(*services(ctx.states).control, control_host::make(ctx.shell, ctx.states));
        auto decided = control::control_requests::decide(deps, args.text("id"), args.value("accept").get<bool>());
        if (!decided) return std::unexpected(std::move(decided.error().text));
        // The decision's JSON crosses over to a shell Value as text, dumped then parsed. A parse
        // that failed would throw and be caught just below.
        return Value::parse(decided->dump());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("agents_claude_decide : tâche interrompue (") + e.what() + ")");
    }
}

// The browser relay's commands run on the pool; a task that dies answers with its command's name.
template <class Body>
Result relay_task(std::string_view command, Body&& body) {
    // Keeps the same contract as guarded and gives the same form of message. The body is called
    // before this returns, so it may hold its command's arguments by reference.
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(command) + " : tâche interrompue (" + e.what() + ")");
    }
}

// Starts a pairing and answers what pair returned, a value the page needs for the rest of the
// exchange. The relay object is the one in the services, so the status, the copies and the cut
// that follow all see this pairing.
Result agents_browser_pair(Ctx& ctx, const Args&) {
    return relay_task("agents_browser_pair", [&]() -> Result {
        auto sid = browser_relay::browser_sync::pair(*services(ctx.states).browser);
        if (!sid) return std::unexpected(std::move(sid.error().text));
        return Value(*sid);
    });
}

// Reads from the same relay the pairing went to; a status that cannot be had is an error for the
// page and not an empty status.
Result agents_browser_sync_status(Ctx& ctx, const Args&) {
    return relay_task("agents_browser_sync_status", [&]() -> Result {
        auto status = browser_relay::browser_sync::status(*services(ctx.states).browser);
        if (!status) return std::unexpected(std::move(status.error().text));
        return status->to_json();
    });
}

// Copies one site to one machine, both named by the page, and waits for the outcome, so null means
// that no reason against it came back.
Result agents_browser_copy_now(Ctx& ctx, const Args& args) {
    return relay_task("agents_browser_copy_now", [&]() -> Result {
        auto done = browser_relay::browser_sync::copy_now(*services(ctx.states).browser, args.text("machine"), args.text("site"));
        if (!done) return std::unexpected(std::move(done.error().text));
        // The result has two layers. The outer one failing is an error, handled above; here the
        // call went through but may hold a text saying why the copy was not made. That text is an
        // error for the page as well, and null is left for the case where the inner layer is
        // empty.
        if (*done) return std::unexpected(**done);
        return Value(nullptr);
    });
}

// Has the handler lane and no relay_task, unlike the other relay commands: it asks for a refresh,
// and null says that the request met no error. What the relay has synced is read with
// agents_browser_sync_status.
Result agents_browser_refresh(Ctx& ctx, const Args&) {
    if (auto kicked = browser_relay::browser_sync::refresh_now(*services(ctx.states).browser); !kicked) return std::unexpected(std::move(kicked.error().text));
    return Value(nullptr);
}

// The live panel of a tab: the extension's answer, or its refusal as text.
Result panel(Ctx& ctx, std::string_view command, std::string_view action, nlohmann::json payload) {
    // The four browser_panel commands all end here, each with its own action and payload. The
    // command's name is passed apart from the action because the first goes into the error message
    // and the second to the extension: "browser_panel_start" sends "screencast_start".
    return relay_task(command, [&]() -> Result {
        // The window and the page go along with the order, so the relay knows who asked and can
        // tell one page's panel from another's.
        auto answer = browser_relay::browser_sync::panel_order(*services(ctx.states).browser, action, payload, ctx.window, ctx.page);
        if (!answer) return std::unexpected(std::move(answer.error().text));
        // The extension's answer is passed on without being looked at here: it is dumped and
        // parsed again to become a shell Value.
        return Value::parse(answer->dump());
    });
}

// Listing the tabs needs no argument, yet the payload is an empty object and not null, so the
// extension gets an object from all four commands.
Result browser_panel_tabs(Ctx& ctx, const Args&) { return panel(ctx, "browser_panel_tabs", "tabs", nlohmann::json::object()); }

Result browser_panel_start(Ctx& ctx, const Args& args) {
    // The row declares the three numbers as counts, so they are whole and not negative before
    // get<std::uint64_t>() reads them. The names in the payload are the ones the extension reads
    // and are the same as the page's.
    return panel(ctx, "browser_panel_start", "screencast_start",
                 {{"tabId", args.value("tabId").get<std::uint64_t>()}, {"maxWidth", args.value("maxWidth").get<std::uint64_t>()},
                  {"maxHeight", args.value("maxHeight").get<std::uint64_t>()}});
}

Result browser_panel_stop(Ctx& ctx, const Args& args) {
    // Names the tab to stop, as the start did, so a stop that arrives late cannot end the stream
    // of a tab chosen since.
    return panel(ctx, "browser_panel_stop", "screencast_stop", {{"tabId", args.value("tabId").get<std::uint64_t>()}});
}

// A gesture on the panel's image, for the streamed tab: only the fields the extension reads for a
// gesture go on, so that the page's object cannot name another tab or anything else.
Result browser_panel_input(Ctx& ctx, const Args& args) {
    // The names a gesture may carry; a new kind of field has to be added here or it is silently
    // dropped. "tabId" is left out on purpose, since it comes from its own argument. The size is
    // written out and must match the list: more names would not compile, and fewer would leave
    // empty entries that an empty key would match.
    static constexpr std::array<std::string_view, 13> FIELDS{"kind", "type", "x", "y", "button", "clickCount", "deltaX", "deltaY",
                                                               "key", "code", "text", "modifiers", "windowsVirtualKeyCode"};
    nlohmann::json payload = nlohmann::json::object();
    // Goes through the page's object and copies what is on the list; other keys are skipped
    // without an error, so a page that sends extra fields still gets its gesture through. Each
    // value is turned from a shell Value into nlohmann::json by way of text.
    for (const auto& [key, value] : args.value("input").items())
        if (std::ranges::find(FIELDS, key) != FIELDS.end()) payload[key] = nlohmann::json::parse(value.dump());
    // Set after the copy and from the checked argument, so the streamed tab has the last word.
    // With tabId 3 and the input {"kind": "mouse", "x": 10, "tabId": 7}, the loop keeps kind and
    // x, drops the 7, and the payload leaves with tabId 3.
    payload["tabId"] = args.value("tabId").get<std::uint64_t>();
    return panel(ctx, "browser_panel_input", "input", std::move(payload));
}

Result agents_browser_cut_all(Ctx& ctx, const Args&) {
    // Written before the cut is tried, so the log shows the request even when the cut fails or
    // throws.
    log::warn("kestrune::agents", "coupure générale demandée par la webview");
    return relay_task("agents_browser_cut_all", [&]() -> Result {
        // The report of what was cut is the answer, not a bare null, so the page can show the
        // result. A failure of the call as a whole comes back as text.
        auto report = browser_relay::browser_sync::cut_all(*services(ctx.states).browser);
        if (!report) return std::unexpected(std::move(report.error().text));
        return report->to_json();
    });
}

// Gives the page what it needs to open the assistant: the directory to run in and the session to
// resume, if there is one. agents_assistant_save writes the session this reads, in the same
// directory.
Result agents_assistant_info(Ctx&, const Args&) {
    return relay_task("agents_assistant_info", []() -> Result {
        auto dir = assistant::system_dir();
        if (!dir) return std::unexpected(dir.error());
        // The directory is made sure of before the session is looked up and before its path is
        // answered, so the page is not given a working directory that does not exist. This makes
        // the command one that may write, in spite of its name.
        if (auto ready = assistant::ensure_dir(*dir); !ready) return std::unexpected(ready.error());
        // No session is an ordinary case, as on a first run: it is not an error and leads to a
        // null session_id below.
        const auto session = assistant::read_session(*dir);
        // The log tells whether there is a session to resume and leaves its id out.
        log::info("kestrune::agents", "assistant : info", {{"resumable", session.has_value()}});
        Value out = Value::object();
        // A path is a string of bytes and need not be valid UTF-8, which JSON text must be. The
        // lossy conversion replaces what does not fit, so an odd path is shown slightly changed
        // instead of making the answer fail.
        out["cwd"] = common::text::utf8_lossy(dir->native());
        // The key is there in both cases, with null for no session, so the page tests the value
        // and not whether the key exists.
        out["session_id"] = session ? Value(*session) : Value(nullptr);
        return out;
    });
}

Result agents_assistant_save(Ctx&, const Args& args) {
    return relay_task("agents_assistant_save", [&]() -> Result {
        auto dir = assistant::system_dir();
        if (!dir) return std::unexpected(dir.error());
        // An absent sessionId is not refused: it goes to write_session as none, which is how a
        // page says that it has no session to keep. Replacing it with an empty string would turn
        // "none" into a session whose id is empty.
        if (auto saved = assistant::write_session(*dir, args.opt_text("sessionId")); !saved) return std::unexpected(saved.error());
        return Value(nullptr);
    });
}

// A chat's tab goes once its claude has ended: nothing the closed chat ran writes on.
shell::Outcome remove_session(Ctx& ctx, const Args& args) {
    (void)chat::end_conversation(chat::engine_set(ctx), args.text("sessionId"));
    // Comes between the end of the chat and the removal of the session: the chat's process is
    // stopped first, then the tab's Claude and shell terminals, and the stored session goes last.
    // Removing it earlier would leave processes running for a tab that no longer exists.
    one_conversation::end_terminals_of(ctx.states, args.text("sessionId"));
    // The page is told the outcome of this step; the result of ending the conversation is dropped
    // above, so a session whose chat was not running can be removed like any other.
    return sessions::commands::remove_session(ctx, args);
}

// The page's reply to a request to open a chief session. The token ties it to the wait it answers,
// and the waits are kept in the services so that this command and the code that is waiting meet on
// the same object.
Result chief_session_opened(Ctx& ctx, const Args& args) {
    // "ok" is read as an optional and dereferenced at once, which holds because the row in the
    // table declares it as a required flag. "error" is truly optional and may be absent, as when
    // the opening went well.
    auto answered = chief_sessions::chief_session_opened(*services(ctx.states).chief_opens, args.text("token"),
                                                         *args.opt_flag("ok"), args.opt_text("error"));
    // A reply that the waits do not accept is an error for the page, with their text.
    if (!answered) return std::unexpected(answered.error());
    return Value(nullptr);
}

} // namespace

// Wraps the chat manager and the Grok registry as two yes-or-no questions, so that the update
// check can ask about running sessions without knowing either class. The lambdas hold bare
// pointers, so the registry must not outlive the states it was made from.
std::unique_ptr<cli_update::SessionRegistry> engine_sessions(const shell::States& states) {
    auto* chat = states.get<chat::ChatManager>();
    auto* grok = states.get<engines::GrokRegistry>();
    // The questions are answered when they are asked and not when the registry is made, so a chat
    // begun in between counts. A missing manager reads as no session: the null test comes first
    // and the call after it is skipped. With no chat open, size() is 0 and the first answer is
    // false.
    return std::make_unique<cli_update::RealSessionRegistry>([chat] { return chat && chat->size() > 0; },
                                                             [grok] { return grok && grok->any_in_flight(); });
}

// Gives the whole command table as a view. The using directives stay inside the function so that
// the short names of the handlers serve the rows without spilling into the rest of the file; two
// of these namespaces declaring the same handler name would make its row ambiguous.
std::span<const shell::Command> table() {
    using namespace shell::files;
    using namespace shell::notifications;
    using namespace shell::windows;
    using namespace workspace;
    using namespace automation;
    // A store's commands run in their lane: its saves wait for its own writes alone.
    constexpr Runs H = Runs::handler, A = Runs::async, S = Runs::store;
    // A row holds the name the page calls, the lane, the arguments to check, and the handler; a
    // store row adds the store whose lane it shares, so rows with the same last word wait for one
    // another. The argument names are the link to the handlers, which read them by the same text:
    // renaming one means changing both. Handlers written for the shell's plain signature stand as
    // they are, while the others go through typed. Being static, the rows are built at the first
    // call and kept.
    static const std::vector<shell::Command> rows{
        // App shell and project state.
        {"close_secondary_window", H, {arg::state<SecondaryWindowState>("state")}, close_secondary_window},
        {"file_kind", H, {arg::text("path")}, file_kind},
        {"file_size", H, {arg::text("path")}, file_size},
        {"focus_secondary_window", H, {arg::text("termId"), arg::state<SecondaryWindowState>("state")}, focus_secondary_window},
        {"list_dir", H, {arg::text("path")}, list_dir},
        {"list_recent_notifications", H, {arg::opt_count("limit"), arg::state<NotificationsWatcher>("watcher")},
         list_recent_notifications},
        {"load_layout", S, {arg::text("projectId")}, load_layout, "layout"},
        {"load_open_files", S, {arg::text("projectId")}, load_open_files, "open_files"},
        {"notify_user", H,
         {arg::text("title"), arg::opt_text("body"), arg::of_shape("kind", is_kind, true), arg::opt_text("source")},
         notify_user},
        {"open_file", A, {}, open_file},
        {"open_files_multi", A, {}, open_files_multi},
        {"open_folder", A, {}, open_folder},
        {"open_secondary_window", A,
         {arg::text("termId"), arg::text("entryJson"), arg::state<SecondaryWindowState>("state")}, open_secondary_window},
        {"read_file", H, {arg::text("path")}, read_file},
        {"read_file_bytes_base64", H, {arg::text("path")}, read_file_bytes_base64},
        {"save_layout", S, {arg::text("projectId"), arg::value("layout")}, save_layout, "layout"},
        {"save_open_files", S, {arg::text("projectId"), arg::of_shape("files", is_open_files)}, save_open_files, "open_files"},
        {"stash_dropped_file", H, {arg::text("src")}, stash_dropped_file},
        {"stash_paste_as_attachment", H, {arg::text("content")}, stash_paste_as_attachment},
        {"write_file", H, {arg::text("path"), arg::text("content"), arg::opt_text("expectedHash")}, write_file},
        // Claude accounts, usage and CLI updates.
        {"accounts_rotation_get", H, {}, accounts_rotation::accounts_rotation_get},
        {"accounts_rotation_set", H, {arg::record("args")}, accounts_rotation::accounts_rotation_set},
        {"cli_update_check_now", H, {arg::text("engine")}, cli_update_check_now},
        {"cli_update_snapshot", H, {}, cli_update_snapshot},
        {"read_claude_daily_activity", H, {}, usage::read_claude_daily_activity},
        {"read_claude_subscription", H, {}, usage::read_claude_subscription},
        {"read_claude_usage", H, {}, usage::read_claude_usage},
        {"read_claude_usage_limits", A, {}, usage::read_claude_usage_limits},
        {"read_claude_usage_snapshot", H, {}, usage_snapshot::read_claude_usage_snapshot},
        // Claude chat engine.
        {"chat_answer_permission", H,
         {arg::text("termId"), arg::text("requestId"), arg::text("decision"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_answer_permission>},
        {"chat_duplicate_session", H, {arg::text("projectCwd"), arg::text("sessionId")}, typed<chat::conversations::chat_duplicate_session>},
        {"chat_fork_at_uuid", H, {arg::text("projectCwd"), arg::text("sessionId"), arg::text("forkAtUuid")},
         typed<chat::conversations::chat_fork_at_uuid>},
        {"chat_interrupt", H, {arg::text("termId"), arg::state<chat::ChatManager>("state")}, typed<chat::chat_interrupt>},
        {"chat_interrupt_and_resume", H, {arg::text("termId"), arg::opt_text("model"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_interrupt_and_resume>},
        {"chat_kill", H, {arg::text("termId"), arg::state<chat::ChatManager>("state")}, typed<chat::chat_kill>},
        {"chat_load_history", H, {arg::text("projectCwd"), arg::text("sessionId")}, typed<chat::conversations::chat_load_history>},
        {"chat_resume_other_session", H,
         {arg::text("termId"), arg::text("sessionId"), arg::opt_text("model"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_resume_other_session>},
        {"chat_send_tool_result", H,
         {arg::text("termId"), arg::text("toolUseId"), arg::text("content"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_send_tool_result>},
        {"chat_send_user_text", H, {arg::text("termId"), arg::text("text"), arg::state<chat::ChatManager>("state")}, typed<chat::chat_send_user_text>},
        {"chat_send_user_with_attachments", H,
         {arg::text("termId"), arg::text("text"), arg::texts("paths"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_send_user_with_attachments>},
        {"chat_session_seen", H, {arg::text("termId"), arg::state<chat::ChatManager>("state")}, typed<chat::chat_session_seen>},
        {"chat_session_snapshot", H, {arg::state<chat::ChatManager>("state")}, typed<chat::chat_session_snapshot>},
        {"chat_set_fast_mode", H, {arg::text("termId"), arg::flag("enabled"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_set_fast_mode>},
        {"chat_set_session_id", H, {arg::text("termId"), arg::text("sessionId"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_set_session_id>},
        {"chat_spawn", H, {arg::record("args"), arg::state<chat::ChatManager>("state")}, typed<chat::chat_spawn_command>},
        {"chat_switch_model", H,
         {arg::text("termId"), arg::text("model"), arg::opt_text("effort"), arg::state<chat::ChatManager>("state")},
         typed<chat::chat_switch_model>},
        {"list_resumable_sessions", H, {arg::text("projectCwd")}, typed<chat::conversations::list_resumable_sessions>},
        {"rewind_session", H,
         {arg::text("projectCwd"), arg::text("sessionId"), arg::of_shape("n", arg::is_u32), arg::state<chat::ChatManager>("state")},
         typed<chat::conversations::rewind_session>},
        // Sessions, titles, drafts and terminals.
        {"capture_is_recording", H, {}, capture_is_recording},
        {"capture_toggle", H, {}, capture_toggle},
        {"clear_terminal_scrollback", S,
         {arg::text("projectId"), arg::text("sessionId"), arg::state<sessions::TerminalManager>("terminals")},
         typed<sessions::commands::clear_terminal_scrollback>, "scrollback"},
        {"file_draft_delete", A, {arg::text("path")}, typed<sessions::commands::file_draft_delete>},
        {"file_draft_list", A, {}, typed<sessions::commands::file_draft_list>},
        {"file_draft_save", A, {arg::text("path"), arg::text("text"), arg::opt_text("base")},
         typed<sessions::commands::file_draft_save>},
        {"jsonl_mtime_ms", H, {arg::text("projectCwd"), arg::text("sessionId")}, typed<sessions::commands::jsonl_mtime_ms>},
        {"kill_terminal", H,
         {arg::text("id"), arg::state<sessions::TerminalManager>("terminals"),
          arg::state<sessions::WatcherRegistry>("watchers")},
         typed<sessions::terminal_commands::kill_terminal>},
        {"list_conversations", A, {}, typed<sessions::conversations::list_conversations_command>},
        {"list_terminals", H, {arg::state<sessions::TerminalManager>("terminals")}, typed<sessions::terminal_commands::list_terminals>},
        {"load_sessions", S, {arg::text("projectId")}, typed<sessions::commands::load_sessions>, "sessions"},
        {"load_terminal_scrollback", S, {arg::text("projectId"), arg::text("sessionId")},
         typed<sessions::commands::load_terminal_scrollback>, "scrollback"},
        {"pty_prompt", H, {arg::text("id"), arg::text("prompt"), arg::state<sessions::TerminalManager>("terminals")},
         typed<sessions::terminal_commands::pty_prompt>},
        {"pty_resize", H,
         {arg::text("id"), arg::of_shape("cols", shell::arg::is_u16), arg::of_shape("rows", shell::arg::is_u16),
          arg::state<sessions::TerminalManager>("terminals")},
         typed<sessions::terminal_commands::pty_resize>},
        {"pty_write", H, {arg::text("id"), arg::text("data"), arg::state<sessions::TerminalManager>("terminals")},
         typed<sessions::terminal_commands::pty_write>},
        // Ends the chat's child first: with the chat commands, on the command thread.
        {"remove_session", H,
         {arg::text("projectId"), arg::text("sessionId"), arg::flag("keepName"), arg::state<chat::ChatManager>("state")},
         typed<remove_session>},
        {"save_sessions", S, {arg::text("projectId"), arg::of_shape("sessions", sessions::commands::is_sessions)},
         typed<sessions::commands::save_sessions>, "sessions"},
        {"replay_terminal", H,
         {arg::text("id"), arg::opt_count("scrollback"), arg::state<sessions::TerminalManager>("terminals")},
         typed<sessions::terminal_commands::replay_terminal>},
        {"save_terminal_scrollback", S, {arg::text("projectId"), arg::text("sessionId"), arg::text("content")},
         typed<sessions::commands::save_terminal_scrollback>, "scrollback"},
        {"session_auto_title", A, {arg::text("projectPath"), arg::text("sessionId")}, typed<sessions::titles::session_auto_title>},
        {"set_session_label", S, {arg::text("projectId"), arg::text("sessionId"), arg::text("label")},
         typed<sessions::commands::set_session_label>, "sessions"},
        {"spawn_terminal", H,
         {arg::text("cwd"), arg::opt_count16("cols"), arg::opt_count16("rows"),
          arg::of_shape("kind", sessions::terminal_commands::is_kind, true), arg::opt_flag("skipPermissions"),
          arg::opt_text("resumeSessionId"), arg::opt_text("projectId"), arg::opt_count("scrollback"),
          arg::state<sessions::TerminalManager>("terminals"),
          arg::state<sessions::WatcherRegistry>("watchers")},
         typed<sessions::terminal_commands::spawn_terminal>},
        {"transcribe_audio", H, {arg::text("audioBase64"), arg::opt_text("mime"), arg::opt_text("lang")}, typed<sessions::dictation::transcribe_audio_command>},
        // Codex and Grok engines.
        {"codex_available", A, {arg::state<engines::AppServerProcess>("server")}, typed<engines::commands::codex_available>},
        {"codex_engine_info", A, {arg::state<engines::AppServerProcess>("server")}, typed<engines::commands::codex_engine_info>},
        {"codex_load_history", A, {arg::text("threadId"), arg::state<engines::AppServerProcess>("server")},
         typed<engines::commands::codex_load_history>},
        {"codex_models", A, {arg::state<engines::AppServerProcess>("server")}, typed<engines::commands::codex_models>},
        {"codex_quota_read", A, {arg::state<engines::AppServerProcess>("server")}, typed<engines::commands::codex_quota_read>},
        {"grok_available", H, {}, typed<engines::grok::grok_available_command>},
        {"grok_load_history", H, {arg::text("projectCwd"), arg::text("sessionId")}, typed<engines::grok::grok_load_history_command>},
        {"grok_usage", H, {}, typed<engines::grok::grok_usage_command>},
        // Daemon install and service management.
        {"agents_machine_plan", A,
         {arg::text("machine"), arg::opt_flag("full"), arg::flag("installClaude"), arg::opt_flag("installSandbox"),
          arg::opt_flag("installVoice"), arg::opt_flag("installBrowser")},
         agents_machine_plan},
        {"agents_machine_plan_running", H, {arg::text("machine")}, agents_machine_plan_running},
        {"agents_machine_plan_run", H, {arg::text("machine")}, agents_machine_plan_run},
        {"agents_machine_run_plan", A, {arg::text("machine"), arg::text("planId")}, agents_machine_run_plan},
        {"agents_service_ensure", A, {}, agents_service_ensure},
        {"agents_service_repair", A, {}, agents_service_repair},
        {"agents_service_status", A, {}, agents_service_status},
        {"agents_service_update", A, {}, agents_service_update},
        {"agents_this_machine", H, {}, agents_this_machine},
        // Daemon link: machines, tunnels and proxy.
        {"agents_api", A, {arg::text("method"), arg::text("path"), arg::opt_value("body"), arg::opt_text("machine")},
         agents::agents_api},
        {"agents_bot_move", A,
         {arg::opt_text("fromMachine"), arg::text("fromAgent"), arg::opt_text("toMachine"), arg::text("toAgent")},
         agents::agents_bot_move},
        {"agents_bot_pending", H, {}, agents::agents_bot_pending},
        {"agents_bot_reconcile", A, {}, agents::agents_bot_reconcile},
        {"agents_events_start", H, {arg::opt_text("machine")}, agents::agents_events_start},
        {"agents_events_stop", A, {}, agents::agents_events_stop},
        {"agents_file_claim_drop", H, {arg::texts("paths")}, agents::agents_file_claim_drop},
        {"agents_file_read_range", H, {arg::text("token"), arg::count("offset"), arg::count("len")},
         agents::agents_file_read_range},
        {"agents_file_save", A, {arg::opt_text("machine"), arg::text("agent"), arg::text("path"), arg::text("name")},
         agents::agents_file_save},
        {"agents_machine_add", A, {arg::text("host"), arg::text("label"), arg::opt_text("identityFile")}, agents_machine_add},
        {"agents_machine_remove", A, {arg::text("machine")}, agents_machine_remove},
        {"agents_machine_status", A, {arg::text("machine")}, agents_machine_status},
        {"agents_machines_list", A, {}, agents_machines_list},
        // Control socket and owner requests.
        {"agents_claude_decide", A, {arg::text("id"), arg::flag("accept")}, agents_claude_decide},
        {"agents_claude_requests", H, {}, agents_claude_requests},
        {"agents_switch_set", H, {arg::flag("on")}, agents_switch_set},
        // What the owner decided lately from the Inbox.
        {"inbox_decided", H, {arg::state<InboxDecided>("decided")}, inbox_decided},
        {"inbox_decided_note", H, {arg::text("key"), arg::text("title"), arg::text("outcome"), arg::state<InboxDecided>("decided")},
         inbox_decided_note},
        // Chief watcher.
        {"agents_assistant_info", A, {}, agents_assistant_info},
        {"agents_assistant_save", A, {arg::opt_text("sessionId")}, agents_assistant_save},
        {"chief_session_opened", H, {arg::text("token"), arg::flag("ok"), arg::opt_text("error")}, chief_session_opened},
        // Browser relay, skills sync and browser extension.
        {"agents_browser_copy_now", A, {arg::text("machine"), arg::text("site")}, agents_browser_copy_now},
        {"agents_browser_cut_all", A, {}, agents_browser_cut_all},
        {"agents_browser_pair", A, {}, agents_browser_pair},
        {"agents_browser_refresh", H, {}, agents_browser_refresh},
        {"agents_browser_sync_status", A, {}, agents_browser_sync_status},
        {"browser_panel_tabs", A, {}, browser_panel_tabs},
        {"browser_panel_start", A, {arg::count("tabId"), arg::count("maxWidth"), arg::count("maxHeight")}, browser_panel_start},
        {"browser_panel_stop", A, {arg::count("tabId")}, browser_panel_stop},
        {"browser_panel_input", A, {arg::count("tabId"), arg::record("input")}, browser_panel_input},
        {"agents_skills_sync", A, {arg::of_shape("accept", shell::arg::is_object, true), arg::of_shape("keep", shell::arg::is_object, true)},
         agents::agents_skills_sync},
        {"export_extension_zip", H, {}, export_extension_zip},
        {"kestrune_extension_dir", H, {}, kestrune_extension_dir},
        {"open_chrome_extensions", H, {}, open_chrome_extensions},
        // Automation: schedules, workflows, variables and skills management.
        {"append_workflow_run", S, {arg::of_shape("run", workflows::is_run)}, typed<workflows::append_workflow_run>, "workflows"},
        {"create_schedule", S, {arg::of_shape("args", schedules::is_create_args), arg::state<schedules::SchedulesState>("state")},
         typed<schedules::create_schedule>, "schedules"},
        {"create_workflow", S, {arg::text("name"), arg::text("description"), arg::text("prompt"), arg::texts("tags")},
         typed<workflows::create_workflow>, "workflows"},
        {"delete_schedule", S, {arg::text("id"), arg::state<schedules::SchedulesState>("state")}, typed<schedules::delete_schedule>, "schedules"},
        {"delete_skill", H, {arg::text("path")}, typed<skills::delete_skill_command>},
        {"delete_variable", S, {arg::text("key")}, typed<variables::delete_variable>, "variables"},
        {"delete_workflow", S, {arg::text("id")}, typed<workflows::delete_workflow>, "workflows"},
        {"install_skill_from_path", H,
         {arg::text("sourcePath"), arg::text("scope"), arg::opt_text("projectPath"), arg::opt_flag("overwrite")},
         typed<skills::install_skill_from_path_command>},
        {"install_skill_from_text", H,
         {arg::text("name"), arg::text("content"), arg::text("scope"), arg::opt_text("projectPath"), arg::opt_flag("overwrite")},
         typed<skills::install_skill_from_text_command>},
        {"list_schedules", S, {arg::state<schedules::SchedulesState>("state")}, typed<schedules::list_schedules>, "schedules"},
        {"list_skills", H, {arg::opt_text("projectPath")}, typed<skills::list_skills_command>},
        {"list_variables", S, {}, typed<variables::list_variables>, "variables"},
        {"list_workflow_runs", S, {arg::text("workflowId")}, typed<workflows::list_workflow_runs>, "workflows"},
        {"list_workflows", S, {}, typed<workflows::list_workflows>, "workflows"},
        {"read_skill_file", H, {arg::text("path")}, typed<skills::read_skill_file_command>},
        {"run_schedule_now", H, {arg::text("id"), arg::state<schedules::SchedulesState>("state")}, typed<scheduler::run_schedule_now>},
        {"secrets_set", H, {arg::text("name"), arg::text("value")}, typed<secrets::secrets_set>},
        {"secrets_status", H, {}, typed<secrets::secrets_status>},
        {"set_skill_enabled", H, {arg::text("path"), arg::flag("enabled")}, typed<skills::set_skill_enabled_command>},
        {"set_variable", S, {arg::text("key"), arg::text("value"), arg::opt_text("description")}, typed<variables::set_variable>, "variables"},
        {"update_schedule", S, {arg::of_shape("args", schedules::is_update_args), arg::state<schedules::SchedulesState>("state")},
         typed<schedules::update_schedule>, "schedules"},
        {"update_workflow", S,
         {arg::text("id"), arg::opt_text("name"), arg::opt_text("description"), arg::opt_text("prompt"),
          arg::of_shape("tags", arg::is_texts, true)},
         typed<workflows::update_workflow>, "workflows"},
        {"variables_path", H, {}, typed<variables::variables_path>},
        {"workflows_path", H, {}, typed<workflows::workflows_path>},
        // Workspace commands.
        {"add_project", H, {arg::text("path"), arg::state<state::AppState>("state")}, typed<projects::add_project>},
        {"check_environment", H, {}, typed<environment::check_environment>},
        {"claude_login_status", A, {}, typed<environment::claude_login_status>},
        {"dashboard_json_mtime_ms", H, {arg::text("projectId")}, typed<projects::dashboard_json_mtime_ms>},
        {"dashboard_json_path", H, {arg::text("projectId")}, typed<projects::dashboard_json_path>},
        {"dashboard_mtime_ms", H, {arg::text("projectId"), arg::text("sessionId")}, typed<projects::dashboard_mtime_ms>},
        {"dashboard_path", H, {arg::text("projectId"), arg::text("sessionId")}, typed<projects::dashboard_path>},
        {"global_config_set_aside", H, {}, global_config_set_aside},
        {"startup_notices", H, {}, startup_notices},
        {"dismiss_startup_notice", H, {arg::text("words")}, dismiss_startup_notice},
        {"kill_process", H, {arg::of_shape("pid", processes::is_i32)}, typed<processes::kill_process>},
        {"list_processes", H, {arg::text("projectPath")}, typed<processes::list_processes>},
        {"list_projects", H, {arg::state<state::AppState>("state")}, typed<projects::list_projects>},
        {"list_reports", H, {}, typed<report::list_reports_command>},
        {"open_chrome", H, {arg::text("url"), arg::of_shape("width", arg::is_u32), arg::of_shape("height", arg::is_u32)},
         typed<processes::open_chrome_command>},
        {"open_external_url", H, {arg::text("url")}, typed<processes::open_external_url_command>},
        {"project_icon", A, {arg::text("projectId"), arg::state<state::AppState>("state")}, typed<icons::project_icon>},
        {"project_trust", H, {arg::text("path")}, typed<trust::project_trust>},
        {"read_all_project_tasks", H, {arg::texts("projectIds")}, typed<projects::read_all_project_tasks>},
        {"read_dashboard_json", H, {arg::text("projectId")}, typed<projects::read_dashboard_json>},
        {"read_global_config", H, {}, read_global_config},
        {"read_global_memory", H, {}, typed<memory::read_global_memory_command>},
        {"read_project_memory", H, {arg::text("projectPath")}, typed<memory::read_project_memory_command>},
        {"read_project_tasks", H, {arg::text("projectId")}, typed<projects::read_project_tasks>},
        {"follow_project_tasks", H, {arg::opt_text("projectId"), arg::state<workspace::tasks_watch::TasksWatch>("tasks")},
         typed<workspace::tasks_watch::follow_project_tasks>},
        {"read_session_dashboard", H, {arg::text("projectId"), arg::text("sessionId")}, typed<projects::read_session_dashboard>},
        {"remove_project", H, {arg::text("id"), arg::state<state::AppState>("state")}, typed<projects::remove_project>},
        {"rename_project", H, {arg::text("id"), arg::text("name"), arg::state<state::AppState>("state")},
         typed<projects::rename_project>},
        {"reveal_in_finder", H, {arg::text("path")}, typed<processes::reveal_in_finder_command>},
        {"set_project_trust", H, {arg::text("path"), arg::flag("trusted"), arg::opt_text("fingerprint")}, typed<trust::set_project_trust>},
        {"subagents_unwatch", H, {arg::text("watchId"), arg::state<workspace::SubagentWatchers>("watchers")},
         typed<subagents::subagents_unwatch>},
        {"subagents_watch", H,
         {arg::text("watchId"), arg::text("projectCwd"), arg::text("sessionId"), arg::state<workspace::SubagentWatchers>("watchers")},
         typed<subagents::subagents_watch>},
        {"switch_project", H, {arg::text("id"), arg::state<state::AppState>("state")}, typed<projects::switch_project>},
        {"user_first_name", H, {}, typed<user::user_first_name_command>},
        {"write_global_config", H, {arg::value("config"), arg::state<config::ConfigCache>("cache")}, write_global_config},
        {"write_global_memory", H, {arg::text("content")}, typed<memory::write_global_memory_command>},
        {"write_project_memory", H, {arg::text("projectPath"), arg::text("content")}, typed<memory::write_project_memory_command>},
        {"write_project_tasks", H, {arg::text("projectId"), arg::text("body"), arg::opt_text("expectedHash")},
         typed<projects::write_project_tasks>},
        {"write_session_dashboard", H, {arg::text("projectId"), arg::text("sessionId"), arg::text("html")},
         typed<projects::write_session_dashboard>},
    };
    // The span points into the static vector, so it stays valid after the return and every call
    // gives the same rows. With a local vector it would dangle as soon as the function ended.
    return rows;
}

} // namespace app
