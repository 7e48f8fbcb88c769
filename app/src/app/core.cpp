#include "app/core.hpp"
#include "app/one_conversation.hpp"

#include "app/engine_sessions.hpp"
#include "app/chief_sessions.hpp"
#include "app/control_host.hpp"
#include "app/services.hpp"
#include "install/install_state.hpp"
#include "app/inbox_decided.hpp"
#include "app/startup_notices.hpp"
#include "control/control.hpp"
#include "control/control_owner.hpp"

#include <cstdio>
#include <vector>

#include "accounts/accounts.hpp"
#include "accounts/accounts_rotation.hpp"
#include "automation/automation.hpp"
#include "automation/schedules.hpp"
#include "base/ai_oneshot.hpp"
#include "base/claude_md.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "base/state.hpp"
#include "base/storage.hpp"
#include "chat/chat.hpp"
#include "chat/session_state.hpp"
#include "common/json.hpp"
#include "common/leftovers.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "engines/engines.hpp"
#include "relay/agent_files.hpp"
#include "browser_relay/browser_sync.hpp"
#include "chief/chief_watch.hpp"
#include "control/control_state.hpp"
#include "link/daemon_link.hpp"
#include "link/link_state.hpp"
#include "relay/reconcile.hpp"
#include "relay/relay_state.hpp"
#include "link/remote.hpp"
#include "relay/timing.hpp"
#include "link/ssh.hpp"
#include "relay/sync_watch.hpp"
#include "app/agents.hpp"
#include "link/tunnel.hpp"
#include "sessions/capture.hpp"
#include "sessions/sessions.hpp"
#include "sessions/tabs.hpp"
#include "shell/bridge.hpp"
#include "shell/notifications.hpp"
#include "shell/process_plugin.hpp"
#include "shell/states.hpp"
#include "shell/windows.hpp"
#include "workspace/workspace.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view BOOT = "kestrune::boot";
constexpr std::string_view REASON = "lancement de l'app";
// The async workers that stay; the pool adds more while these are blocked.
constexpr std::size_t POOL_THREADS = 4;

const common::Spawner SPAWN = [](std::string name, std::function<void(std::stop_token)> body) {
    return common::spawn_owned(std::move(name), std::move(body));
};

class Core final : public shell::Host {
public:
    Core(shell::Shell& shell, shell::States& states, shell::Bridge& bridge, Services& services)
        : shell_(shell), states_(states), bridge_(bridge), services_(services) {}

    void setup() override;
    void call(shell::Call call, shell::ReplyFn reply) override {
        if (call.cmd == shell::process_plugin::EXIT || call.cmd == shell::process_plugin::RESTART) {
            // Answered from the bridge thread, as every call is, never from the shell's loop.
            bridge_.post([this, call = std::move(call), reply = std::move(reply)]() mutable {
                shell::process_plugin::handle(shell_, call, reply);
            });
            return;
        }
        bridge_.call(std::move(call), std::move(reply));
    }
    void window_event(std::string label, shell::WindowEvent event) override;
    void shortcut(bool pressed) override {
        if (pressed) bridge_.post([this] { sessions::capture::toggle_recording(shell_); });
    }
    void exiting() override;

private:
    // A thread of the setup hook; `named` failures are only logged.
    void start(std::string name, std::function<void(std::stop_token)> body, bool named);

    shell::Shell& shell_;
    shell::States& states_;
    shell::Bridge& bridge_;
    Services& services_;
    common::ThreadGroup threads_;
};

void Core::start(std::string name, std::function<void(std::stop_token)> body, bool named) {
    if (auto started = threads_.start(SPAWN, name, std::move(body), "the app is exiting"); !started) {
        if (named) log::warn(BOOT, "thread not started", {{"name", name}, {"error", started.error()}});
        else log::error(BOOT, "failed to spawn thread", {{"name", name}, {"error", started.error()}});
    }
}

void Core::setup() {
    log::info(BOOT, "Kestrune Agent version", {{"app_version", VERSION}});
    // A machine's first link since launch looks for bot hand-offs left half-done: the services
    // wired that hook when they were made.
    start("skills-share", [](std::stop_token) { automation::share_now(); }, true);
    start("agents-reconcile", [relay = services_.relay, links = services_.link](std::stop_token) {
        relay::reconcile::run_reconcile_now(*relay, *links, REASON);
    }, true);
    relay::sync_watch::start(*services_.relay, services_.link, [this](std::string_view event, const nlohmann::json& payload) {
        return agents::emitted(shell_.emit(event, shell::ALL_WINDOWS, payload.dump()));
    });
    chief::chief_watch::start(*services_.chief, services_.link, chief_sessions::make(shell_, states_, services_.chief_opens));
    start("accounts-link", [links = services_.link](std::stop_token stop) {
        if (common::wait_unless_stopped(stop, 20s)) accounts::link_local_agents(*links, REASON);
    }, true);
    // A run begun or ended reaches every page, also one loaded after it began.
    {
        std::lock_guard lock(services_.install->running.mu);
        services_.install->running.told = [this](const install::plans::RunView& run) {
            if (auto sent = shell_.emit("agents_install_run", shell::ALL_WINDOWS, run.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); !sent)
                log::warn("kestrune::agents", "fin du plan non transmise", {{"error", sent.error()}});
        };
    }
    // The live panel's images: a lost one is only late, the next follows within a second.
    browser_relay::browser_sync::start(*services_.browser, services_.link, [this](const nlohmann::json& frame) {
        if (auto sent = shell_.emit("browser_panel_frame", shell::ALL_WINDOWS, frame.dump()); !sent)
            log::debug("kestrune::agents", "panneau : image non envoyée à la webview", {{"error", sent.error()}});
    });
    control::start(*services_.control, control_host::make(shell_, states_));
    // A chat's card for a decision taken in the owner's name shows the item it decides, as it is now.
    session_state::on_owner_decision([this](std::string_view id) -> session_state::PendingItem {
        const auto deps = control::system_deps(*services_.control, control_host::make(shell_, states_));
        return control::control_owner::pending_item(deps, id);
    });
    if (auto held = shell_.hold_activity(0xEFFFFF, "Agent sessions keep streaming while the window is occluded"); held && *held)
        log::info("kestrune::lifecycle", "App Nap disabled (activity held)");
    if (auto shortcut = shell_.register_shortcut("CmdOrCtrl+Alt+R"); !shortcut)
        log::warn("kestrune::capture", "global shortcut ⌘⌥R unavailable — screen capture disabled", {{"error", shortcut.error()}});
    start("startup-ping", [](std::stop_token stop) { workspace::send_startup_ping(VERSION, stop); }, false);
    shell::notifications::ensure_permission();
    shell::notifications::start_watcher(shell_, states_);
    if (auto dir = workspace::reports_dir(); !dir) {
        log::warn("kestrune::report", "reports_dir unavailable — watcher not started", {{"error", dir.error().text}});
    } else if (auto made = storage::make_private_dirs(*dir); !made) {
        log::warn("kestrune::report", "could not create reports dir — watcher not started", {{"dir", dir->native()}, {"error", made.error()}});
    } else {
        log::info("kestrune::report", "reports watcher started", {{"dir", dir->native()}});
        start("reports-watch", [this, dir = *dir](std::stop_token stop) { workspace::poll_loop(stop, shell_, dir, 750ms); }, false);
    }
    automation::start_scheduler(shell_, states_, [this](std::string name, std::function<void(std::stop_token)> body) {
        start(std::move(name), std::move(body), false);
    });
    chat::reap_matching(chat::claude_orphans(), "claude");
    chat::reap_matching(chat::codex_orphans(), "codex app-server");
    start("reap-shells", [](std::stop_token stop) {
        if (common::wait_unless_stopped(stop, 2s)) chat::reap_orphaned_session_shells();
    }, false);
    if (auto* chat = states_.get<chat::ChatManager>())
        chat::start_idle_reaper(shell_, *chat, 1'800'000, [cache = states_.get<config::ConfigCache>()]() -> std::pair<std::uint32_t, bool> {
            return cache ? cache->queue_settings() : std::pair<std::uint32_t, bool>{2, false};
        });
    chat::spawn_queue_poller();
    start("cli-update-check", [this](std::stop_token stop) {
        if (!common::wait_unless_stopped(stop, cli_update::LAUNCH_DELAY)) return;
        auto sessions = engine_sessions(states_);
        cli_update::RealCommandRunner runner(stop);
        cli_update::launch_check({.shell = &shell_, .state = states_.get<accounts::CliUpdateState>()}, *sessions, runner);
    }, false);
    log::info(BOOT, "AGENTS (org mode) and Coach are not mounted — removed 2026-09");
    if (auto brief = claude_md::ensure_global_brief(); !brief)
        log::warn(BOOT, "ensure_global_brief failed (claude won't auto-discover env hooks)", {{"error", brief.error()}});
    if (auto skill = claude_md::ensure_global_skill(); !skill)
        log::warn(BOOT, "ensure_global_skill failed (claude won't find the kestrune-agent skill)", {{"error", skill.error()}});
    log::info(BOOT, "setup complete: background activities started");
}

void Core::window_event(std::string label, shell::WindowEvent event) {
    if (auto* drop = std::get_if<shell::Dropped>(&event)) {
        // Noted before the window hears of it: a claim made on the news always finds the paths.
        bridge_.post([this, relay = services_.relay, label = std::move(label), paths = std::move(drop->paths)] {
            relay::agent_files::note_native_drop(relay->drops, paths);
            const nlohmann::json payload{{"paths", paths}};
            if (auto told = shell_.emit(relay::agent_files::DROPPED_EVENT, label, common::json::compact(payload)); !told)
                log::warn(BOOT, "emit files_dropped failed", {{"error", told.error()}});
        });
        return;
    }
    // The page gone, its live panel's stream ends with it; off the window's thread, as the stop
    // waits for the bridge's answer. Numbered here, on the shell's loop, as its calls are.
    start("panel-page-gone", [browser = services_.browser, label, next = bridge_.page_gone(label)](std::stop_token) {
        browser_relay::browser_sync::panel_page_gone(*browser, label, next);
    }, false);
    if (std::holds_alternative<shell::Loaded>(event)) return;
    bridge_.post([this, label = std::move(label)] { shell::windows::on_window_destroyed(shell_, states_, label); });
}

void Core::exiting() {
    log::info(BOOT, "exit event — killing all children");
    services_.link->close();
    relay::timing::shutdown();
    services_.link->background->close();
    services_.chief->threads.close();
    if (auto* chat = states_.get<chat::ChatManager>()) chat->kill_all_blocking();
    if (auto* grok = states_.get<engines::GrokRegistry>()) grok->shutdown();
    sessions::capture::shutdown();
    if (auto* terminals = states_.get<sessions::TerminalManager>()) terminals->kill_all_blocking();
    if (auto* watchers = states_.get<sessions::WatcherRegistry>()) watchers->clear();
    if (auto* tasks = states_.get<workspace::tasks_watch::TasksWatch>()) (void)tasks->follow(std::nullopt);
    if (auto* server = states_.get<engines::AppServerProcess>()) server->kill_blocking();
    // Before the bridge: its commands may be waiting for one-shot answers.
    ai_oneshot::shutdown();
    // Then every thread the core owns, in bounded time: the calls still queued are answered first.
    bridge_.close();
    session_state::on_owner_decision({});
    control::stop(*services_.control);
    if (auto* watchers = states_.get<workspace::SubagentWatchers>()) watchers->stop_all();
    browser_relay::browser_sync::shutdown(*services_.browser);
    services_.relay->sync_watch = {};
    threads_.close();
    accounts_rotation::shutdown();
    // Last: the calls answered above may still have sent session events.
    session_state::shutdown_emitter();
    if (auto* watcher = states_.get<shell::notifications::NotificationsWatcher>()) watcher->replace(std::nullopt);
}

} // namespace

int run(shell::Shell& shell, std::span<const shell::Command> extra) {
    auto guard = log::init();
    if (!guard) {
        std::fprintf(stderr, "Kestrune Agent: logging: %s\n", guard.error().c_str());
        return 1;
    }
    log::info(BOOT, "starting Kestrune Agent", {{"version", VERSION}, {"os", "linux"}});
    // A crash or a kill skips the exit path: the kernel then ends the chats, terminals and calls.
    if (!common::process::end_children_with_us()) log::warn(BOOT, "children will not end with the app", {});
    auto root = storage::kestrune_dir();
    if (!root) {
        log::error(BOOT, "failed to resolve ~/.kestrune/", {{"error", root.error()}});
        return 1;
    }
    // What a launch that was killed outright left (a terminal's jobs, a chat's claude) ends before
    // anything starts; this launch's children are noted for the next one.
    const auto children_notes = *root / "run" / "children";
    std::error_code made;
    std::filesystem::create_directories(children_notes.parent_path(), made);
    if (const auto left = common::process::end_left_by_earlier_runs(children_notes); left.groups + left.sessions > 0)
        log::warn(BOOT, "ended what the previous launch left", {{"groups", left.groups}, {"sessions", left.sessions}});
    if (auto noting = common::process::note_children_in(children_notes); !noting)
        log::warn(BOOT, "children not noted for the next launch", {{"error", noting.error()}});
    // A root an older launch left readable by other users (saved terminals, logs) is closed up.
    if (const auto tightened = storage::tighten(*root); tightened > 0)
        log::info(BOOT, "data root made private", {{"entries", tightened}});
    const auto projects_file = *root / "projects.json";
    std::optional<std::string> projects_told;
    auto projects = state::AppState::load_or_set_aside(projects_file, projects_told);
    if (!projects) {
        log::error(BOOT, "failed to load projects.json", {{"error", projects.error()}, {"path", projects_file.native()}});
        std::fprintf(stderr, "Kestrune Agent: %s\n", projects.error().text.c_str());
        return 1;
    }
    for (const auto& p : projects->snapshot().projects) {
        auto injected = claude_md::inject_into_project(p.path);
        if (!injected)
            log::warn(BOOT, "CLAUDE.md inject failed for existing project (skipping)",
                      {{"id", p.id}, {"name", p.name}, {"error", injected.error()}});
        else if (*injected)
            log::info(BOOT, "CLAUDE.md dashboard block injected/updated", {{"id", p.id}, {"name", p.name}, {"path", p.path}});
    }

    shell::States states;
    states.manage(std::make_shared<state::AppState>(std::move(*projects)));
    auto terminal_manager = std::make_shared<sessions::TerminalManager>();
    states.manage(terminal_manager);
    states.manage(std::make_shared<sessions::WatcherRegistry>());
    states.manage(std::make_shared<workspace::SubagentWatchers>());
    states.manage(std::make_shared<shell::notifications::NotificationsWatcher>());
    states.manage(std::make_shared<workspace::tasks_watch::TasksWatch>());
    states.manage(automation::schedules::SchedulesState::load());
    states.manage(std::make_shared<chat::ChatManager>());
    states.manage(std::make_shared<engines::GrokRegistry>());
    auto codex_sessions = std::make_shared<engines::CodexRegistry>();
    states.manage(codex_sessions);
    states.manage(std::make_shared<engines::AppServerProcess>(engines::AppServerProcess::Options{.registry = codex_sessions}));
    states.manage(std::make_shared<engines::EngineRegistry>());
    states.manage(std::make_shared<accounts::CliUpdateState>());
    states.manage(config::ConfigCache::load());
    states.manage(std::make_shared<shell::windows::SecondaryWindowState>());
    auto owned = Services::make();
    states.manage(owned);
    one_conversation::link(states);
    // A terminal that takes up another conversation keeps its tab: the tab follows the new id, and
    // a Claude terminal that runs it is found by that id.
    session_state::on_session_moved([terminals = std::weak_ptr(terminal_manager)](std::string_view from, std::string_view to) {
        sessions::tabs::follow_session(from, to);
        if (auto held = terminals.lock()) held->follow_session(from, to);
    });
    // A choice of account in the settings links this Mac's agents to it.
    accounts_rotation::set_link_hook([links = std::weak_ptr<const link::LinkState>(owned->link)](std::string_view reason) {
        if (auto held = links.lock()) accounts::link_local_agents(*held, reason);
    });

    if (auto* updates = states.get<accounts::CliUpdateState>())
        states.get<engines::AppServerProcess>()->set_codex_version([updates]() -> std::optional<std::string> {
            for (const auto& dto : updates->snapshot())
                if (dto.engine == "codex") return dto.installed_version;
            return std::nullopt;
        });
    // A store that did not read at the start is told beside the window and kept for its page.
    const auto* schedules = states.get<automation::schedules::SchedulesState>();
    const std::optional<std::string> none;
    states.manage(std::make_shared<InboxDecided>());
    states.manage(std::make_shared<StartupNotices>(keep_startup_notices({&projects_told, schedules ? &schedules->told() : &none})));
    std::vector<shell::Command> rows(table().begin(), table().end());
    rows.insert(rows.end(), extra.begin(), extra.end());
    shell::Bridge bridge(rows, shell, states);
    if (auto ready = shell.prepare(); !ready) {
        std::fprintf(stderr, "Kestrune Agent: the window system is unavailable: %s\n", ready.error().c_str());
        return 101;
    }
    for (const auto& told : states.get<StartupNotices>()->told()) {
        log::error(BOOT, "unreadable store at the start", {{"told", told}});
        if (auto shown = shell.notify("Kestrune Agent", told); !shown)
            log::warn(BOOT, "start-up notice not shown", {{"error", shown.error()}});
    }
    if (auto started = bridge.start(POOL_THREADS); !started) {
        log::error(BOOT, "failed to spawn thread", {{"error", started.error()}});
        return 1;
    }
    Core core(shell, states, bridge, *owned);
    // A store set aside while the window runs is told to its pages at once, whichever reader met it.
    storage::on_set_aside([&shell](const std::string& words) {
        if (auto sent = shell.emit("store_set_aside", shell::ALL_WINDOWS, nlohmann::json{{"words", words}}.dump()); !sent)
            log::warn(BOOT, "store_set_aside emit failed", {{"error", sent.error()}});
    });
    const int status = shell.run(core);
    storage::on_set_aside(nullptr);
    return status;
}

} // namespace app
