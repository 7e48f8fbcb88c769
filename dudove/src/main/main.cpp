// kestrune-dudove: `serve` runs the daemon, `mcp` an agent's MCP tool server, `install-service`
// and `uninstall-service` manage the system service, `version` prints the version.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "api/daemon.hpp"
#include "api/server.hpp"
#include "browser/sites.hpp"
#include "claude/claude_cli.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/leftovers.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "base/home.hpp"
#include "mcp/mcp.hpp"
#include "claude/quota.hpp"
#include "runner/ctx.hpp"
#include "service/launchd.hpp"
#include "service/service.hpp"
#include "service/subcommand.hpp"
#include "skills/skill_usage.hpp"
#include "service/systemd.hpp"
#include "base/version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;

constexpr std::string_view USAGE =
    "usage: kestrune-dudove serve | mcp --agent <id> | install-service [--system [--user kestrune] (Linux, root)] "
    "| uninstall-service [--system] | version";
constexpr std::string_view MCP_USAGE = "usage: kestrune-dudove mcp --agent <id> [--profile full|review|task]";

std::atomic<bool> STOP_ASKED{false};
// Written by the signal handler so that the stop-signals thread wakes at once instead of polling.
int STOP_WAKE = -1;

// The background log writer's guard: dropping it writes out every queued line.
std::mutex flush_mu;
std::unique_ptr<service::FlushGuard> flush_slot;

void flush_logs() {
    std::unique_ptr<service::FlushGuard> guard;
    {
        std::lock_guard lock(flush_mu);
        guard = std::move(flush_slot);
    }
    guard.reset();
}

// The exit status, once every queued log line is written out.
int finish(int code) {
    flush_logs();
    std::fflush(nullptr);
    return code;
}

int die(int code, std::string_view message) {
    common::log::error(message, {{"code", code}});
    fmt::print(stderr, "kestrune-dudove: {}\n", message);
    return finish(code);
}

void on_stop_signal(int) {
    STOP_ASKED.store(true);
    const int saved = errno;
    if (STOP_WAKE >= 0) {
        [[maybe_unused]] auto n = ::write(STOP_WAKE, "s", 1); // async-signal-safe
    }
    errno = saved;
}

// The pipe the stop signals write into, so that the waiting thread wakes at once instead of polling.
std::expected<common::UniqueFd, std::string> stop_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(common::errno_text(errno));
    STOP_WAKE = fds[1];
    return common::UniqueFd(fds[0]);
}

void wait_for_stop(const common::UniqueFd& woken) {
    while (!STOP_ASKED.load()) {
        pollfd p{woken.get(), POLLIN, 0};
        ::poll(&p, 1, -1); // a signal that came before the poll left its byte in the pipe
    }
}

// The filter variable as text; a value that is not UTF-8 counts as absent.
std::optional<std::string> filter_var() {
    const char* value = std::getenv(std::string(service::FILTER_VAR).c_str());
    if (!value || !common::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

service::LogFilter build_filter() {
    auto var = filter_var();
    auto filter = service::parse_filter(service::log_filter(var));
    if (filter) return *filter;
    fmt::print(stderr, "kestrune-dudove: {} invalide ({}), niveau info\n", service::FILTER_VAR, filter.error());
    return service::parse_filter(service::log_filter(std::nullopt)).value();
}

// Until logging is installed, log lines go nowhere (never to stdout, which `version` and `mcp` own).
void mute_logging() { spdlog::set_default_logger(std::make_shared<spdlog::logger>("dudove")); }

// install-service / uninstall-service on Linux: logs on stdout, no home, no log file.
int service_command(const std::vector<std::string>& args) {
    auto logger = std::make_shared<spdlog::logger>("dudove", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    service::install_logger(logger, build_filter());
    systemd::RealSystemctl systemctl;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    auto done = systemd::command(args[0], rest, systemctl, fs::path(systemd::UNIT_PATH));
    if (!done) {
        fmt::print(stderr, "kestrune-dudove: {}\n", done.error());
        std::fflush(nullptr);
        return 1;
    }
    fmt::print("{}\n", *done);
    std::fflush(nullptr);
    return 0;
}

int run_mcp(const home::Home& home, const std::vector<std::string>& args) {
    (void)common::process::end_children_with_us();
    if (args.size() < 3 || args[1] != "--agent" || args.size() == 4) return die(2, MCP_USAGE);
    mcp::Profile profile = mcp::Profile::Full;
    if (args.size() >= 5) {
        auto chosen = args[3] == "--profile" ? mcp::parse_profile(args[4]) : std::nullopt;
        if (!chosen) return die(2, MCP_USAGE);
        profile = *chosen;
    }
    const std::string& agent = args[2];
    if (auto valid = mcp::validate_agent(home, agent); !valid)
        return die(2, fmt::format("agent invalide: {}", valid.error()));
    mcp::serve_stdio(home, agent, profile);
    return finish(0);
}

fs::path own_executable() {
    auto exe = service::executable_path();
    if (!exe || exe->empty()) return "kestrune-dudove";
    return *exe;
}

// install-service / uninstall-service on macOS, after the common beginning.
int run_launchd(service::Subcommand which, const home::Home& home) {
    service::RealLaunchctl launchctl;
    auto done = service::launchd_command(which, service::executable_path(), home, launchctl);
    if (!done) return die(1, done.error().text);
    if (*done) fmt::print("{}\n", **done);
    return finish(0);
}

// Stops the API and every runner, then joins the server: once it is gone the daemon's owners can
// let it go, and its end stops and joins the threads it owns, so the process leaves with nothing
// running.
void stop_serving(api::Serving serving, api::Daemon& daemon, int code) {
    // No request may act on a runner that is going away, and no connection thread may still log
    // while the log is flushed for the last time.
    serving.stop();
    daemon.shutdown_all(std::chrono::seconds(4));
    if (!serving.wait_stopped(std::chrono::seconds(1))) {
        // A connection thread still inside its handler uses the daemon: nothing may be torn down
        // under it, and the stop must not wait on it.
        common::log::warn("connexions API pas toutes fermées à l'arrêt");
        finish(code);
        std::_Exit(code);
    }
    serving.thread.join();
}

// Before any runner starts and replays a cut turn: what a run that was killed outright left
// (its agents' claude, their tools and sandboxes) would otherwise work beside the replay. From here
// on every child ends with the daemon, and is noted for the next start in case it does not.
void take_over_children(const home::Home& home) {
    const fs::path noted = home.run_dir() / "children";
    const auto left = common::process::end_left_by_earlier_runs(noted);
    if (left.groups + left.sessions > 0)
        common::log::warn("processus laissés par l'exécution précédente arrêtés",
                          {{"groups", left.groups}, {"sessions", left.sessions}});
    if (!common::process::end_children_with_us())
        common::log::warn("les processus enfants ne s'arrêteront pas avec le démon");
    if (auto noting = common::process::note_children_in(noted); !noting)
        common::log::warn("processus enfants non notés pour le prochain démarrage", {{"error", noting.error()}});
}

int run_serve(const home::Home& home) {
    auto lock = service::acquire_lock(home);
    if (!lock) return die(1, lock.error().text);
    take_over_children(home);
    service::raise_nofile_limit();
    if (auto since = skill_usage::tracked_since(home); !since)
        common::log::warn("[team] suivi des usages de skills illisible", {{"error", since.error().text}});

    auto claude = claude_cli::resolve_claude();
    if (!claude) return die(1, claude.error());

    auto building = runner::Ctx::create(home, *claude, own_executable());
    building->browser = browser::sites::BrowserManager::for_daemon(building->home, building->bus, building->approvals);
    building->quota = quota::QuotaGuard::from_env();
    std::shared_ptr<runner::Ctx> ctx(std::move(building));
    (void)ctx->claude_check_with(runner::CheckMode::Cached);

    std::string token = service::load_or_new_token(home);
    std::optional<std::uint16_t> previous_port;
    if (auto info = service::load_info(home)) previous_port = info->port;

    auto daemon = api::Daemon::create(ctx);

    auto woken = stop_pipe();
    if (!woken) return die(1, fmt::format("attente des signaux d'arrêt impossible: {}", woken.error()));
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    auto serving = api::serve(daemon, previous_port.value_or(0), token);
    if (!serving) {
        if (!previous_port) return die(1, serving.error());
        common::log::warn("port retenu indisponible", {{"error", serving.error()}});
        serving = api::serve(daemon, 0, token);
        if (!serving) return die(1, serving.error());
    }

    service::DudoveInfo info{serving->port, token, std::string(VERSION), static_cast<std::uint32_t>(::getpid())};
    if (auto written = service::write_info(home, info); !written) {
        const std::string message = fmt::format("écriture de dudove.json impossible: {}", written.error());
        common::log::error(message, {{"code", 1}});
        fmt::print(stderr, "kestrune-dudove: {}\n", message);
        stop_serving(std::move(*serving), *daemon, 1);
        daemon.reset();
        ctx.reset();
        return finish(1);
    }
    common::log::info("kestrune-dudove prêt", {{"port", serving->port}});

    wait_for_stop(*woken);
    common::log::info("signal d'arrêt reçu");
    stop_serving(std::move(*serving), *daemon, 0);
    // The server's end released its hold on the daemon: these are the last ones.
    daemon.reset();
    ctx.reset();
    return finish(0);
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    mute_logging();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    const service::Subcommand which = service::subcommand(
        args.empty() ? std::nullopt : std::optional<std::string_view>(args[0]), service::HOST_PLATFORM);
    if (which == service::Subcommand::SystemdService) return service_command(args);

    home::Home home = home::Home::from_env();
    // Children started in other folders (claude, and the mcp servers it starts) must find the
    // same home as this process: hand them the absolute form.
    if (const char* env = std::getenv("KESTRUNE_AGENTS_HOME"); env && *env && fs::path(env).is_relative())
        ::setenv("KESTRUNE_AGENTS_HOME", home.root.c_str(), 1);
    if (auto laid = home.ensure_layout(); !laid) {
        fmt::print(stderr, "kestrune-dudove: {}\n", laid.error());
        return 1;
    }
    auto appender = service::log_appender(home.logs_dir());
    if (!appender) {
        fmt::print(stderr, "kestrune-dudove: {}\n", appender.error());
        return 1;
    }
    if (which == service::Subcommand::Mcp) {
        // A tool server answers one request at a time and logs a line or two per tool call:
        // written in place, they spare every start of an agent's claude the background writer's
        // thread and its preallocated queue.
        service::install_logger(std::make_shared<spdlog::logger>("dudove", *appender), build_filter());
    } else {
        auto writer = service::non_blocking(*appender);
        service::install_logger(writer.logger, build_filter());
        std::lock_guard lock(flush_mu);
        flush_slot = std::move(writer.guard);
    }

    switch (which) {
    case service::Subcommand::Serve: return run_serve(home);
    case service::Subcommand::Mcp: return run_mcp(home, args);
    case service::Subcommand::Version:
        fmt::print("{}\n", VERSION);
        return finish(0);
    case service::Subcommand::LaunchdInstall:
    case service::Subcommand::LaunchdUninstall: return run_launchd(which, home);
    case service::Subcommand::SystemdService:
    case service::Subcommand::Unknown: break;
    }
    if (args.empty())
        common::log::warn("sous-commande inconnue", {{"other", common::log::Bare{"None"}}});
    else
        common::log::warn("sous-commande inconnue", {{"other", args[0]}});
    return die(2, USAGE);
}
