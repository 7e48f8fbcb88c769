// The agent's long-lived `claude`: its launch, the two threads that read it, and its end — asked
// for (an interrupt, then a kill), or not (the crash guard pauses an agent that keeps dying).
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "claude/output_lines.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "claude/mcp_config.hpp"
#include "policy/autonomy.hpp"
#include "runner/commands.hpp"
#include "runner/ctx.hpp"
#include "runner/drain.hpp"
#include "runner/quota_pause.hpp"
#include "runner/runner.hpp"
#include "runner/sessions.hpp"
#include "runner/settings.hpp"
#include "runner/system_prompt.hpp"
#include "runner/workspace.hpp"
#include "store/accounts.hpp"
#include "store/credentials.hpp"
#include "store/store.hpp"
#include "store/team.hpp"

namespace dudove::runner {

namespace log = common::log;
using claude_cli::Line;

namespace {

// Of a line past the bound only its result is read, each text cut to this many characters.
constexpr std::size_t LONG_LINE_STRING_CHARS = 16'384;
constexpr std::int64_t CRASH_WINDOW_MS = 600'000;
constexpr std::size_t CRASH_LIMIT = 3;
// How long a `claude` whose output ended may take to exit before what is left of it is killed.
constexpr std::chrono::milliseconds EXIT_GRACE{2'000};

} // namespace

std::string autonomy_signature(const autonomy::Effective& e) {
    std::vector<std::string> repos;
    for (const auto& r : e.repos) repos.push_back(fmt::format("{}={}@{}", r.site, r.github, r.base));
    return fmt::format("{}|{}|{}", common::text::join(e.dirs, ","), common::text::join(e.sites, ","),
                       common::text::join(repos, ","));
}


std::expected<void, common::Error> Runner::spawn() {
    using common::Error;
    if (auto refusal = ctx_->claude_refusal()) {
        log::warn("claude non lancé : CLI trop ancienne", {{"agent", agent_}});
        return std::unexpected(Error::conflict(std::move(*refusal)));
    }
    const home::Home& home = ctx_->home;
    auto record = store::get(home, agent_);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto valid = store::validate_config(home, *record); !valid)
        return std::unexpected(Error{valid.error().kind, fmt::format("config refusée : {}", valid.error())});

    auto system = prompt::write_system_file(home, *record, today());
    if (!system) return std::unexpected(system.error());
    const fs::path mcp_file = home.run_dir() / fmt::format("{}-mcp.json", agent_);
    auto mcp_config = claude_cli::mcp_config_json_for(ctx_->exe, agent_, home, claude_cli::McpProfile::Full);
    if (auto written = home::write_private(mcp_file, common::json::compact(mcp_config)); !written)
        return std::unexpected(Error::io(std::move(written.error())));
    const fs::path workspace = store::workspace(home, agent_);
    if (auto guarded = guard_workspace(home, agent_, workspace); !guarded) return std::unexpected(guarded.error());
    const fs::path settings = home.run_dir() / fmt::format("{}-settings.json", agent_);
    if (auto written = write_settings(home, agent_, workspace, record->allowed_hosts, settings); !written)
        return std::unexpected(written.error());
    // The Chief's own `claude` may neither read nor change the folders its jobs run in.
    if (record->chief)
        if (auto closed = close_chief_jobs(settings, workspace); !closed) return std::unexpected(closed.error());

    const std::uint64_t generation = ctx_->generations ? ctx_->generations->get(record->account) : 0;
    auto launch = accounts::launch_for(home, record->account);
    if (!launch) return std::unexpected(std::move(launch.error()));
    std::optional<std::string> session;
    {
        std::lock_guard lock(mu_);
        session = st_.session;
    }
    // The copy runs without the state lock: a big transcript must not stall the API's reads.
    std::optional<std::string> resume;
    if (session) {
        carry_transcript(home, workspace, *session, launch->config_dir);
        if (claude_cli::transcript_exists(workspace, *session, launch->config_dir)) resume = session;
    }

    auto model = conversation_model_checked(*ctx_, *record);
    if (!model) {
        log::warn("claude non lancé : garde-fou quota actif, réglages illisibles",
                  {{"agent", agent_}, {"error", model.error()}});
        return std::unexpected(Error::unreadable(fmt::format("réglages illisibles, garde-fou quota actif — {}", model.error())));
    }
    const autonomy::Effective effective = autonomy::effective(home, *record);
    if (!effective.dirs.empty() || !effective.sites.empty())
        log::info("autonomie : dossiers de travail et sites au lancement",
                  {{"agent", agent_},
                   {"dirs", common::text::join(effective.dirs, ", ")},
                   {"sites", common::text::join(effective.sites, ", ")}});

    common::process::Spec command;
    command.program = ctx_->claude.string();
    // Without the switch a resumed session would keep its first day's date, memory and role.
    const bool fresh_system_prompt = claude_cli::knows_system_prompt_snapshot(ctx_->claude_check());
    command.args =
        claude_cli::build_args({*model, record->effort, *system, mcp_file, settings, resume, fresh_system_prompt});
    for (auto& arg : autonomy::add_dir_args(effective.dirs)) command.args.push_back(std::move(arg));
    command.cwd = workspace;
    command.in = command.out = command.err = common::process::Stdio::Pipe;
    // Its own group: a stop or a kill reaches the sandbox helpers it starts too.
    command.new_process_group = true;
    accounts::apply(command, *launch);
    if (auto tmp = use_own_tmp(home, agent_, command); !tmp) return std::unexpected(tmp.error());
    use_agent_identity(record->name, command);
    if (auto handed = credentials::hand_over(home, settings, command); !handed)
        return std::unexpected(Error::io(std::move(handed.error().text)));

    auto child = common::process::spawn(command);
    if (!child) return std::unexpected(Error::io(fmt::format("lancement de claude: {}", child.error())));
    Proc proc;
    proc.child = std::move(*child);
    if (!proc.child.stdin_pipe() || !proc.child.stdout_pipe()) {
        const bool no_stdin = !proc.child.stdin_pipe();
        proc.child.end_group(std::chrono::milliseconds(0));
        return std::unexpected(Error::io(no_stdin ? "stdin absent" : "stdout absent"));
    }
    proc.in = std::make_shared<permissions::PassStdin>();
    proc.in->fd = std::move(proc.child.stdin_pipe());
    {
        std::lock_guard lock(mu_);
        proc.spawn = ++st_.spawn_counter;
    }
    if (auto readers = start_readers(proc, std::move(proc.child.stdout_pipe()), std::move(proc.child.stderr_pipe()));
        !readers) {
        // A `claude` nobody reads would block on its first line: it goes at once.
        proc.child.end_group(std::chrono::milliseconds(0));
        return std::unexpected(Error::io(fmt::format("lancement de claude: {}", readers.error())));
    }
    const std::uint64_t id = proc.spawn;
    {
        std::lock_guard lock(mu_);
        st_.proc = std::move(proc);
        st_.spawn_model = *model;
        st_.spawn_account = record->account;
        st_.spawn_generation = generation;
        st_.spawn_dirs = autonomy_signature(effective);
        st_.spawn_key = team::fingerprint(ctx_->home, *record);
    }
    log::info("claude lancé", {{"agent", agent_}, {"model", *model}, {"resume", resume.value_or("")}, {"gen", id}});
    return {};
}

std::expected<void, common::Error> Runner::start_readers(Proc& proc, common::UniqueFd out, common::UniqueFd err) {
    const std::uint64_t spawn = proc.spawn;
    if (err) {
        auto drainer = common::spawn_owned("claude : stderr", [agent = agent_, spawn, fd = std::move(err)](std::stop_token stop) mutable {
            drain_stderr(agent, spawn, std::move(fd), stop);
        });
        if (!drainer) return std::unexpected(common::Error::io(std::move(drainer.error())));
        proc.err_reader = std::move(*drainer);
    }
    // Its exit ends the reading even when something it started still holds the pipe open.
    common::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, proc.child.pid(), 0)));
    auto reader = common::spawn_owned("claude : stdout", [tx = tx_, agent = agent_, spawn, fd = std::move(out),
                                                          exited = std::move(exited)](std::stop_token stop) mutable {
        using Kind = claude_cli::OutputLines::Kind;
        // The end of the output is told to the worker whatever ended the reading.
        common::run_guarded("claude : stdout", [&] {
            claude_cli::OutputLines lines(claude_cli::MAX_LINE_BYTES, LONG_LINE_STRING_CHARS);
            claude_cli::read_output(fd.get(), stop, lines, [&](std::string_view line, Kind kind) -> bool {
                if (kind == Kind::Dropped) {
                    log::warn("ligne de sortie de claude trop longue ignorée", {{"agent", agent}, {"gen", spawn}});
                    return true;
                }
                if (kind == Kind::Whole)
                    if (auto usage = claude_cli::usage_of(line))
                        if (!tx->send({Cmd::Usage{usage->tokens, usage->context_window, spawn}})) return false;
                for (Line& item : claude_cli::parse_lines(line)) {
                    // A shortened line still ends its turn; the rest of it would carry cut texts.
                    if (kind == Kind::Shortened && !item.get<Line::Result>()) continue;
                    if (!tx->send({Cmd::Output{std::move(item), spawn}})) return false;
                }
                return true;
            }, exited.get());
        });
        fd.reset();
        tx->send({Cmd::Eof{spawn}});
    });
    if (!reader) return std::unexpected(common::Error::io(std::move(reader.error())));
    proc.out_reader = std::move(*reader);
    return {};
}

// ---- stop ----

bool Runner::stop_proc() {
    std::uint64_t spawn;
    {
        std::lock_guard lock(mu_);
        if (!st_.proc) return false;
        st_.stopping = true;
        spawn = st_.proc->spawn;
        const int rc = st_.proc->child.kill_group(SIGINT);
        log::info("stop → SIGINT", {{"agent", agent_}, {"pid", st_.proc->child.pid()}, {"gen", spawn}, {"rc", rc}});
    }
    if (!send_after(ctx_->runner_timing.kill_after, {Cmd::KillTimer{spawn}}))
        log::error("minuteur SIGKILL non lancé", {{"agent", agent_}, {"error", "fil du minuteur indisponible"}});
    return true;
}

void Runner::skip_asked_renewal(std::string_view reason) {
    log::info("renouvellement demandé — abandonné", {{"agent", agent_}, {"reason", reason}});
    if (ctx_->bus) ctx_->bus->emit(events::Event::Background{agent_, "summary", "skipped", std::string(reason)});
}

StopOutcome Runner::stop_detailed() {
    bool asked;
    {
        std::lock_guard lock(mu_);
        asked = std::exchange(st_.renew_asked, false);
    }
    if (asked) skip_asked_renewal("résumé annulé (arrêt demandé)");

    std::optional<HeldItem> dropped;
    bool cancelled = false;
    {
        const std::int64_t now = now_ms();
        std::lock_guard lock(mu_);
        if (st_.hold_until && now < *st_.hold_until) {
            cancelled = true;
            st_.hold_until.reset();
            st_.told_wait.clear();
            if (!st_.held.empty() && st_.held.front().replays > 0) {
                dropped = std::move(st_.held.front());
                st_.held.pop_front();
            }
        }
    }
    if (!cancelled) return {stop_proc(), std::nullopt};

    log::info("/stop — attente de limite d'abonnement levée", {{"agent", agent_}, {"dropped", dropped.has_value()}});
    save_queue();
    if (dropped)
        notice(fmt::format("⏹ attente annulée — message non envoyé : {}", carried_or(dropped->origin, dropped->text)),
               events::tg_of(dropped->origin));
    if (!is_paused()) set_state(rest_state());
    send({Cmd::Wake{}});
    return {stop_proc(), dropped.has_value()};
}

void Runner::new_session() {
    {
        std::lock_guard lock(mu_);
        st_.session.reset();
        st_.context_tokens = 0;
        st_.usage_seen = false;
        if (st_.summarizing)
            log::info("/new — renouvellement en cours abandonné", {{"agent", agent_}, {"n", st_.summary_seq}});
        st_.summarizing = false;
        st_.renew_asked = false;
        ++st_.summary_seq;
    }
    edit_sessions(ctx_->home, agent_, sessions_mu_, [](Sessions& s) {
        s.current.reset();
        s.carry_summary.reset();
    });
    stop_detailed();
    log::info("session neuve au prochain message", {{"agent", agent_}});
}

void Runner::on_kill_timer(std::uint64_t spawn) {
    common::UniqueFd exit_seen;
    {
        std::lock_guard lock(mu_);
        if (!st_.proc || st_.proc->spawn != spawn) return;
        const int rc = st_.proc->child.kill_group(SIGKILL);
        log::warn(fmt::format("claude toujours là {}s après SIGINT → SIGKILL",
                              std::chrono::duration_cast<std::chrono::seconds>(ctx_->runner_timing.kill_after).count()),
                  {{"agent", agent_}, {"pid", st_.proc->child.pid()}, {"gen", spawn}, {"rc", rc}});
        // Not reaped yet, so the pid is still this child's.
        if (!st_.proc->child.exited())
            exit_seen.reset(static_cast<int>(::syscall(SYS_pidfd_open, st_.proc->child.pid(), 0)));
    }
    // The exit is waited for without the lock, on the process itself rather than by checking
    // again and again.
    if (exit_seen) {
        pollfd ended{exit_seen.get(), POLLIN, 0};
        const auto limit = static_cast<int>(ctx_->runner_timing.kill_wait.count());
        while (::poll(&ended, 1, limit) < 0 && errno == EINTR) {
        }
    }
    {
        std::lock_guard lock(mu_);
        if (!st_.proc || st_.proc->spawn != spawn) return;
        if (!st_.proc->child.exited()) {
            log::error("claude toujours vivant après SIGKILL", {{"agent", agent_}, {"gen", spawn}});
            return;
        }
    }
    log::warn("claude tué mais stdout encore ouvert — sortie constatée sans fin de flux", {{"agent", agent_}, {"gen", spawn}});
    on_exited(spawn);
}

// ---- exit ----

void Runner::reap(Proc proc) {
    proc.child.end_group(EXIT_GRACE);
    {
        std::lock_guard lock(proc.in->mu);
        proc.in->fd.reset();
    }
    // The readers end once their pipes have nothing left; a helper holding them open is gone with
    // the group.
    proc.out_reader.request_stop();
    proc.err_reader.request_stop();
}

void Runner::on_exited(std::uint64_t spawn) {
    std::optional<Proc> proc;
    {
        std::lock_guard lock(mu_);
        if (!st_.proc || st_.proc->spawn != spawn) return;
        proc = std::move(st_.proc);
        st_.proc.reset();
    }
    reap(std::move(*proc));

    const std::int64_t now = now_ms();
    bool in_turn, stopped, renewal, model_change, held_state, paused, crashed;
    std::optional<HeldTurn> lost;
    std::deque<HeldItem> taken;
    {
        std::lock_guard lock(mu_);
        in_turn = st_.working;
        st_.working = false;
        st_.current.reset();
        st_.turn_origin.reset();
        st_.turn_shown.reset();
        lost = std::exchange(st_.turn, std::nullopt);
        stopped = st_.stopping;
        renewal = stopped && st_.renewed;
        model_change = stopped && st_.model_restart;
        st_.stopping = st_.renewed = st_.model_restart = false;
        st_.spawn_model.reset();
        st_.spawn_account.reset();
        st_.spawn_generation = 0;
        st_.spawn_dirs.clear();
        held_state = st_.quota_paused || (st_.hold_until && now < *st_.hold_until);
        std::erase_if(st_.crash_times, [&](std::int64_t t) { return now - t >= CRASH_WINDOW_MS; });
        if (!stopped) st_.crash_times.push_back(now);
        crashed = st_.crash_times.size() >= CRASH_LIMIT;
        if (crashed) {
            st_.paused = true;
            taken.swap(st_.held);
        }
        paused = st_.paused;
    }
    save_queue();
    withdraw_approvals();
    if (in_turn && ctx_->bus) ctx_->bus->emit(events::Event::TurnEnd{agent_, true, stopped});
    // A message cut by a crash is not replayed: its sender is told, never left waiting.
    if (in_turn && !stopped && lost)
        notice(fmt::format("⚠️ claude s'est arrêté pendant le tour — renvoie ton message : {}",
                           carried_or(lost->origin, lost->text)),
               events::tg_of(lost->origin));

    if (!crashed) {
        if (!stopped) {
            log::warn("claude s'est arrêté seul", {{"agent", agent_}, {"held", held_state}});
            set_state(held_state ? State::waiting : State::dead);
        } else {
            log::info("claude arrêté à la demande",
                      {{"agent", agent_}, {"renewal", renewal}, {"model_change", model_change}});
            if (!paused) {
                if (renewal) set_state(held_state ? State::waiting : State::idle);
                else if (held_state) set_state(State::waiting);
                else if (model_change) set_state(State::idle);
                else set_state(State::stopped);
            }
        }
        pump();
        return;
    }

    auto written = store::update(ctx_->home, agent_, [](store::AgentConfig& c) { c.paused = true; });
    if (!written) log::error("pause non enregistrée", {{"agent", agent_}, {"error", written.error().into_message()}});
    log::error("3 morts en 10 min — agent en pause", {{"agent", agent_}});
    bool asked;
    {
        std::lock_guard lock(mu_);
        asked = std::exchange(st_.renew_asked, false);
    }
    if (asked) skip_asked_renewal("agent en pause après plusieurs plantages");
    tell_paused(std::move(taken));
    set_state(State::paused);
}

} // namespace dudove::runner
