#include "passes/oneshot.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "store/credentials.hpp"
#include "policy/autonomy.hpp"
#include "chief/jobs.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/timer.hpp"
#include "common/uuid.hpp"
#include "events/bus.hpp"
#include "claude/mcp_config.hpp"
#include "passes/job.hpp"
#include "passes/pass_proxy.hpp"
#include "policy/classify.hpp"
#include "claude/output_lines.hpp"
#include "claude/quota.hpp"
#include "runner/ctx.hpp"
#include "runner/drain.hpp"
#include "runner/resolve.hpp"
#include "runner/settings.hpp"
#include "runner/workspace.hpp"
#include "skills/skill_usage.hpp"
#include "store/store.hpp"
#include "base/checks.hpp"
#include "base/settings_files.hpp"

namespace dudove::oneshot {

namespace log = common::log;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view EFFORTS[] = {"low", "medium", "high", "xhigh", "max", "ultracode"};
constexpr std::string_view TELEGRAM_SEND_FILE = "mcp__kestrune-agent__telegram_send_file";

// ---- the pass registry

struct Live {
    fs::path home;
    std::string agent;
    std::string kind;
    std::optional<pid_t> pid;
};

std::mutex RUNNING_MU;
std::condition_variable RUNNING_CV; // an entry left
std::vector<Live> RUNNING;

// Component by component: "/h/", "/h//" and "/h/." name the same home as "/h".
bool same_home(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (const fs::path& c : p)
            if (!c.empty() && (c != "." || out.empty())) out.push_back(c);
        return out;
    };
    return parts(a) == parts(b);
}

bool same(const Live& live, const fs::path& home, std::string_view agent) {
    return live.agent == agent && same_home(live.home, home);
}

} // namespace

std::expected<void, std::string> check_kind(std::string_view kind) {
    bool ok = !kind.empty();
    for (char c : kind) ok = ok && c >= 'a' && c <= 'z';
    if (!ok) return std::unexpected(fmt::format("genre de passe invalide : {}", log::quoted(kind)));
    return {};
}

RunSlot::RunSlot(fs::path home, std::string agent, std::string kind)
    : home_(std::move(home)), agent_(std::move(agent)), kind_(std::move(kind)) {}

RunSlot::RunSlot(RunSlot&& other) noexcept
    : home_(std::move(other.home_)), agent_(std::move(other.agent_)), kind_(std::move(other.kind_)),
      owned_(std::exchange(other.owned_, false)) {}

std::expected<RunSlot, std::string> RunSlot::take(const fs::path& home, std::string_view agent,
                                                  std::string_view kind) {
    std::lock_guard lock(RUNNING_MU);
    for (const Live& live : RUNNING) {
        if (same(live, home, agent) && live.kind == kind) {
            log::warn("passe unique refusée : une autre du même genre tourne déjà pour cet agent",
                      {{"agent", agent}, {"kind", kind}});
            return std::unexpected(fmt::format("passe « {} » déjà en cours pour cet agent", kind));
        }
    }
    RUNNING.push_back(Live{home, std::string(agent), std::string(kind), std::nullopt});
    return RunSlot(home, std::string(agent), std::string(kind));
}

void RunSlot::set_pid(std::optional<pid_t> pid) {
    std::lock_guard lock(RUNNING_MU);
    for (Live& live : RUNNING) {
        if (same(live, home_, agent_) && live.kind == kind_) {
            live.pid = pid;
            return;
        }
    }
}

RunSlot::~RunSlot() {
    if (!owned_) return;
    {
        std::lock_guard lock(RUNNING_MU);
        for (auto it = RUNNING.begin(); it != RUNNING.end(); ++it) {
            if (same(*it, home_, agent_) && it->kind == kind_) {
                RUNNING.erase(it);
                break;
            }
        }
    }
    RUNNING_CV.notify_all();
    log::debug("passe unique : place libérée", {{"agent", agent_}, {"kind", kind_}});
}

// ---- items from the reader

bool Items::push(Line line) {
    std::lock_guard lock(mu_);
    if (hung_up_) return false;
    queue_.push_back(std::move(line));
    cv_.notify_one();
    return true;
}

void Items::end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_one();
}

Items::Next Items::next_until(Clock::time_point deadline) {
    // A claude that never stops printing must not outlive its time limit.
    if (Clock::now() >= deadline) return {Status::timeout, std::nullopt};
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || ended_; });
    if (!queue_.empty()) {
        Line line = std::move(queue_.front());
        queue_.pop_front();
        return {Status::item, std::move(line)};
    }
    if (ended_) return {Status::end, std::nullopt};
    return {Status::timeout, std::nullopt};
}

void Items::hang_up() {
    std::lock_guard lock(mu_);
    hung_up_ = true;
    queue_.clear();
}

bool Items::feed_until(Clock::time_point deadline, const std::function<bool(const Line&)>& handle) {
    bool timed_out = false;
    for (;;) {
        auto next = next_until(deadline);
        if (next.status == Status::end) break;
        if (next.status == Status::timeout) {
            timed_out = true;
            break;
        }
        if (!handle(*next.line)) break;
    }
    hang_up();
    return timed_out;
}

namespace {

// Reads lines through an 8 KiB buffer. A line past MAX_LINE_BYTES is not held whole: only the
// result it carries is read, its texts cut to LONG_LINE_STRING_CHARS characters; a line still too
// long is dropped. The pass keeps its result, the daemon its memory.
// A last line without its newline still counts when the output ends.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line, Items& items, std::stop_token stop) {
    using Kind = claude_cli::OutputLines::Kind;
    claude_cli::OutputLines lines(MAX_LINE_BYTES, LONG_LINE_STRING_CHARS);
    // false when the reading must stop: invalid UTF-8, or nobody receives any more.
    const claude_cli::OutputLines::OnLine emit = [&](std::string_view line, Kind kind) -> bool {
        if (kind == Kind::Dropped) {
            log::warn("passe unique : ligne de sortie trop longue ignorée",
                      {{"max_bytes", static_cast<std::uint64_t>(MAX_LINE_BYTES)}});
            return true;
        }
        if (!common::text::is_valid_utf8(line)) return false;
        if (kind == Kind::Whole && on_line) on_line(line);
        for (Line& item : claude_cli::parse_lines(line)) {
            // Anything else of a shortened line would carry cut texts: a tool input, a question.
            if (kind == Kind::Shortened && !item.get<Line::Result>()) continue;
            if (!items.push(std::move(item))) return false;
        }
        return true;
    };
    claude_cli::read_output(fd, std::move(stop), lines, emit);
}

} // namespace

std::expected<Reader, std::string> start_reader(common::UniqueFd out, std::function<void(std::string_view)> on_line) {
    auto items = std::make_shared<Items>();
    auto thread = common::spawn_owned("passe unique : lecteur stdout",
                                      [items, fd = std::move(out), on_line = std::move(on_line)](std::stop_token stop) mutable {
        // The end mark goes whatever ended the reading: the receiver waits for it.
        common::run_guarded("passe unique : lecteur stdout", [&] { read_lines(fd.get(), on_line, *items, stop); });
        items->end();
    });
    if (!thread) return std::unexpected(thread.error());
    return Reader{std::move(items), std::move(*thread)};
}

std::expected<std::jthread, std::string> start_drainer(std::string label, common::UniqueFd err) {
    return common::spawn_owned("passe unique : stderr", [label = std::move(label), fd = std::move(err)](std::stop_token stop) mutable {
        runner::drain_stderr(label, 0, std::move(fd), stop);
    });
}

std::expected<void, std::string> write_line(const permissions::StdinHandle& in, std::string_view line) {
    if (!in) return std::unexpected("stdin de claude : stdin absent");
    if (auto written = runner::write_to(*in, line); !written)
        return std::unexpected(fmt::format("stdin de claude : {}", written.error()));
    return {};
}

std::expected<Started, std::string> start_pass(const common::process::Spec& command, RunSlot& slot,
                                               std::string label,
                                               std::function<void(std::string_view line)> on_line,
                                               const std::function<void()>& announce, std::string_view prompt) {
    auto child = common::process::spawn(command);
    if (!child) return std::unexpected(fmt::format("lancement de claude : {}", child.error()));
    slot.set_pid(child->pid());
    auto abort = [&](std::string text) -> std::expected<Started, std::string> {
        slot.set_pid(std::nullopt);
        child->kill_group(SIGKILL);
        child->wait();
        return std::unexpected(std::move(text));
    };
    auto in = std::make_shared<permissions::PassStdin>();
    in->fd = std::move(child->stdin_pipe());
    if (!in->fd) return abort("stdin absent");
    if (!child->stdout_pipe()) return abort("stdout absent");

    // Declared after the child: on an early return they stop and are joined once it is reaped.
    auto drainer = start_drainer(std::move(label), std::move(child->stderr_pipe()));
    if (!drainer) return abort(fmt::format("lancement de claude : {}", drainer.error()));
    auto reader = start_reader(std::move(child->stdout_pipe()), std::move(on_line));
    if (!reader) return abort(fmt::format("lancement de claude : {}", reader.error()));
    announce();
    if (auto w = write_line(in, prompt); !w) {
        reader->items->hang_up();
        return abort(w.error());
    }
    return Started{std::move(*child), std::move(in), std::move(reader->items), std::move(reader->thread),
                   std::move(*drainer)};
}

void end_pass(Started& started, RunSlot& slot, bool answered, std::string_view agent, const runner::PassEnd& timing) {
    started.in.reset();
    slot.set_pid(std::nullopt);
    if (!answered) started.child.kill_group(SIGINT);
    reap(started.child, answered ? timing.answered_grace : timing.interrupt_grace, agent);
    // The child is gone: what it wrote is in the pipes. A grandchild still holding them open
    // must not keep the pass waiting.
    started.reader.request_stop();
    started.drainer.request_stop();
    if (started.reader.joinable()) started.reader.join();
    if (started.drainer.joinable()) started.drainer.join();
}

void reap(common::process::Child& child, std::chrono::milliseconds grace, std::string_view agent) {
    if (child.wait_for(grace)) return;
    log::warn("passe unique toujours là → SIGKILL", {{"agent", agent}});
    child.kill_group(SIGKILL);
    child.wait();
}

std::string bounded(std::string_view text) {
    if (common::text::scalar_count(text) <= MAX_ANSWER_CHARS) return std::string(text);
    std::string out(common::text::take_scalars(text, MAX_ANSWER_CHARS));
    out += TRUNCATION_MARK;
    return out;
}

namespace {

// The settings name the owner: the owner id among the allowed users, or the only allowed user.
bool owner_known(const telegram::config::TgSettings& settings) {
    if (settings.owner_user_id) {
        for (const auto& user : settings.allowed_users)
            if (user.id == *settings.owner_user_id) return true;
        return false;
    }
    return settings.allowed_users.size() == 1;
}

} // namespace

runner::AskDecision file_or_decide(const runner::Ctx& ctx, std::string_view agent, std::string_view request_id,
                                   std::string_view tool, const json& input) {
    if (tool == TELEGRAM_SEND_FILE) {
        auto settings = telegram::config::load_settings(ctx.home);
        if (settings && owner_known(*settings)) {
            log::info("passe unique : fichier Telegram vers le propriétaire, sans validation", {{"agent", agent}});
            return runner::AskDecision::allow();
        }
    }
    return runner::decide_ask(ctx, agent, request_id, tool, input);
}

fs::path pass_base(const home::Home& home, std::string_view agent, std::string_view kind) {
    return home.run_dir() / fmt::format("{}-oneshot-{}", agent, kind);
}

namespace {

fs::path with_ext(const fs::path& base, std::string_view ext) {
    fs::path p = base;
    p += ".";
    p += std::string(ext);
    return p;
}

// The pass's pending approvals: withdrawn as a whole when the pass winds down.
class RunApprovals {
public:
    RunApprovals(runner::Ctx& ctx, std::string run, std::string agent)
        : ctx_(ctx), run_(std::move(run)), agent_(std::move(agent)) {}
    RunApprovals(const RunApprovals&) = delete;
    RunApprovals& operator=(const RunApprovals&) = delete;
    ~RunApprovals() { withdraw(); }

    void withdraw() {
        if (done_ || !ctx_.approvals) return;
        done_ = true;
        auto dropped = ctx_.approvals->drop_run(run_);
        for (const auto& pending : dropped) {
            if (ctx_.bus) ctx_.bus->emit(events::Event::ApprovalResolved{pending.id, agent_, "gone"});
        }
        if (!dropped.empty()) {
            log::info("passe unique : validations ouvertes retirées",
                      {{"agent", agent_}, {"run", run_}, {"count", static_cast<std::uint64_t>(dropped.size())}});
        }
    }

private:
    runner::Ctx& ctx_;
    std::string run_;
    std::string agent_;
    bool done_ = false;
};

struct Tracked {
    std::mutex mu;
    net_refusal::Tracker tracker;
};

// What the dialogue gathered.
struct Dialogue {
    std::vector<std::string> texts;
    std::size_t kept_chars = 0;
    std::uint64_t tool_calls = 0;
    bool rejected = false;
    std::optional<std::int64_t> resets_at_ms;
    std::optional<Line::Result> result;
    bool timed_out = false;
    std::vector<std::string> refused_hosts;
};

bool has_non_space(std::string_view text) { return !common::text::trim(text).empty(); }

struct Pass {
    runner::Ctx& ctx;
    const OneShot& shot;
    const fs::path& folder;
    const std::string& run_id;
    const permissions::StdinHandle& in;
    Dialogue& d;
    skill_usage::Pending& skills;

    void answer(const std::string& request_id, const runner::AskDecision& decision) {
        using Kind = runner::AskDecision::Kind;
        if (decision.kind == Kind::Allow) {
            if (auto w = write_line(in, claude_cli::permission_line(request_id, true)); !w)
                log::warn("passe unique : réponse auto perdue", {{"agent", shot.agent}, {"error", w.error()}});
        } else {
            if (auto w = write_line(in, claude_cli::permission_line(request_id, false, decision.message)); !w)
                log::warn("passe unique : refus perdu", {{"agent", shot.agent}, {"error", w.error()}});
        }
    }

    void permission(const Line::Permission& p) {
        auto host = permissions::network_host(p.tool_name, p.input);
        bool job = shot.tools == PassTools::Job;
        if (job && p.tool_name == "SandboxNetworkAccess")
            log::info("atelier : demande d'accès réseau du bac à sable", {{"agent", shot.agent}, {"lisible", host.has_value()}});
        auto network = job_network_gate(ctx.home, shot.agent, shot.tools, p.tool_name, host);
        if (network && network->kind == runner::AskDecision::Kind::Deny)
            note_refused_host(d.refused_hosts, shot.agent, host, p.input);
        std::optional<runner::AskDecision> decision = job_read_gate(shot.tools, folder, p.tool_name, p.input);
        if (!decision) decision = std::move(network);
        if (!decision) decision = file_or_decide(ctx, shot.agent, p.request_id, p.tool_name, p.input);
        if (decision->kind != runner::AskDecision::Kind::Ask) return answer(p.request_id, *decision);
        if (job) return answer(p.request_id, job_sensitive(d.refused_hosts, shot.agent, p.tool_name, host));
        permissions::Pending pending = std::move(*decision->pending);
        pending.summary = fmt::format("{} — {}", shot.label, pending.summary);
        events::Ordered shown = pending.to_json();
        if (ctx.approvals) ctx.approvals->add_oneshot(std::move(pending), run_id, in);
        if (ctx.bus) ctx.bus->emit(events::Event::ApprovalAsked{std::move(shown)});
    }

    void cancel(const Line::Cancel& c) {
        if (!ctx.approvals) return;
        auto gone = ctx.approvals->drop_run_request(run_id, c.request_id);
        if (gone && ctx.bus) ctx.bus->emit(events::Event::ApprovalResolved{gone->id, shot.agent, "gone"});
    }

    // false once the result is in.
    bool handle(const Line& line) {
        if (auto t = line.get<Line::Text>()) {
            if (d.kept_chars <= MAX_ANSWER_CHARS) {
                d.kept_chars += common::text::scalar_count(t->text);
                d.texts.push_back(t->text);
            } else {
                log::debug("passe unique : texte au-delà du plafond ignoré",
                           {{"agent", shot.agent}, {"kind", shot.kind}});
            }
        } else if (auto u = line.get<Line::ToolUse>()) {
            d.tool_calls++;
            skills.on_use(ctx.home, u->id, u->name, u->skill, u->file_path);
            log::info("passe unique : outil", {{"agent", shot.agent}, {"kind", shot.kind}, {"tool", u->name},
                                               {"skill", u->skill.value_or("")}});
        } else if (auto r = line.get<Line::ToolResult>()) {
            skills.on_result(ctx.home, r->tool_use_id, r->is_error, shot.agent);
        } else if (auto rl = line.get<Line::RateLimit>()) {
            if (rl->rejected) {
                log::warn("passe unique : limite d'abonnement signalée par claude",
                          {{"agent", shot.agent}, {"kind", shot.kind},
                           {"resets_at", rl->resets_at_ms ? std::to_string(*rl->resets_at_ms) : std::string()}});
                d.rejected = true;
                d.resets_at_ms = rl->resets_at_ms;
            }
        } else if (auto res = line.get<Line::Result>()) {
            d.result = *res;
            return false;
        } else if (auto p = line.get<Line::Permission>()) {
            permission(*p);
        } else if (auto c = line.get<Line::Cancel>()) {
            cancel(*c);
        }
        return true;
    }
};

std::expected<void, std::string> check_effort(const OneShot& shot) {
    if (!shot.effort) return {};
    for (auto e : EFFORTS)
        if (*shot.effort == e) return {};
    log::warn("passe unique refusée : effort invalide", {{"agent", shot.agent}, {"kind", shot.kind}});
    return std::unexpected(
        fmt::format("effort invalide : {} ({})", log::quoted(*shot.effort), "low|medium|high|xhigh|max|ultracode"));
}

json mcp_config(const runner::Ctx& ctx, const OneShot& shot) {
    switch (shot.tools) {
    case PassTools::Task:
        return claude_cli::mcp_config_json_for(ctx.exe, shot.agent, ctx.home, claude_cli::McpProfile::Task);
    case PassTools::Review:
        return claude_cli::mcp_config_json_for(ctx.exe, shot.agent, ctx.home, claude_cli::McpProfile::Review);
    case PassTools::Bare:
    case PassTools::Job: break;
    }
    return json{{"mcpServers", json::object()}};
}

Outcome answer_of(const OneShot& shot, Dialogue& d) {
    Outcome out;
    out.tool_calls = d.tool_calls;
    out.timed_out = d.timed_out;
    std::optional<std::string> result_text;
    if (d.result) {
        if (d.result->result && has_non_space(*d.result->result)) result_text = *d.result->result;
        out.text = result_text ? *result_text : common::text::join(d.texts, "\n\n");
        out.is_error = d.result->is_error;
    } else {
        out.text = d.timed_out ? fmt::format("délai dépassé ({} min)",
                                             std::chrono::duration_cast<std::chrono::minutes>(shot.timeout).count())
                               : std::string("claude s'est arrêté sans résultat");
        out.is_error = true;
    }
    if (out.is_error) {
        if (!result_text) {
            log::debug("429 : résultat sans texte propre — heure de reprise non lue dans le texte du modèle",
                       {{"agent", shot.agent}});
        }
        std::optional<std::int64_t> status;
        if (d.result && d.result->api_error_status) status = static_cast<std::int64_t>(*d.result->api_error_status);
        out.limited_until = quota::rate_limit_until(true, status, d.rejected, d.resets_at_ms,
                                                    result_text ? std::optional<std::string_view>(*result_text)
                                                                : std::nullopt,
                                                    home::now_ms());
        out.text = common::redact::redact(out.text);
    }
    out.text = bounded(out.text);
    return out;
}

} // namespace

std::expected<Outcome, std::string> run(runner::Ctx& ctx, const OneShot& shot) {
    if (auto k = check_kind(shot.kind); !k) return std::unexpected(k.error());
    if (auto refusal = ctx.claude_refusal()) {
        log::warn("passe unique refusée : CLI trop ancienne", {{"agent", shot.agent}, {"kind", shot.kind}});
        return std::unexpected(*refusal);
    }
    auto slot = RunSlot::take(ctx.home.root, shot.agent, shot.kind);
    if (!slot) return std::unexpected(slot.error());

    auto record = store::get(ctx.home, shot.agent);
    if (!record) return std::unexpected(std::move(record.error().text));
    if (auto v = store::validate_config(ctx.home, *record); !v)
        return std::unexpected(fmt::format("config refusée : {}", v.error()));
    if (auto v = store::validate_model(shot.model); !v) return std::unexpected(v.error());
    if (auto v = check_effort(shot); !v) return std::unexpected(v.error());

    fs::path workspace = store::workspace(ctx.home, shot.agent);
    if (auto v = runner::guard_workspace(ctx.home, shot.agent, workspace); !v) return std::unexpected(v.error().text);

    fs::path base = pass_base(ctx.home, shot.agent, shot.kind);
    claude_cli::OneShotSpec cmd{shot.model, shot.effort, with_ext(base, "system.md"), with_ext(base, "mcp.json"),
                                 with_ext(base, "settings.json"), shot.tools};
    if (auto v = home::write_private(cmd.system_file, shot.system); !v) return std::unexpected(v.error());
    if (auto v = home::write_private(cmd.mcp_config, common::json::compact(mcp_config(ctx, shot))); !v)
        return std::unexpected(v.error());
    const auto& hosts = record->chief && shot.tools == PassTools::Job ? record->pass_hosts : record->allowed_hosts;
    if (auto v = runner::write_settings(ctx.home, shot.agent, workspace, hosts, cmd.settings); !v)
        return std::unexpected(v.error().text);

    fs::path folder = shot.folder.value_or(workspace);
    // Lives as long as the pass: its commands go out through it alone.
    std::unique_ptr<PassProxy> proxy;
    if (shot.tools == PassTools::Job) {
        auto launched = PassProxy::launch(shot.agent, hosts);
        if (!launched) return std::unexpected(fmt::format("mandataire de la passe : {}", launched.error()));
        proxy = std::move(*launched);
        if (auto v = chief::jobs::lock_settings(cmd.settings, folder, proxy->port()); !v)
            return std::unexpected(v.error().text);
    }

    common::process::Spec command;
    command.program = ctx.claude.string();
    command.args = claude_cli::build_oneshot_args(cmd);
    if (shot.tools == PassTools::Task) {
        auto dirs = autonomy::effective(ctx.home, *record).dirs;
        if (!dirs.empty()) {
            log::info("autonomie : dossiers de travail de la passe",
                      {{"agent", shot.agent}, {"dirs", common::text::join(dirs, ", ")}});
            for (const auto& dir : dirs) {
                command.args.push_back("--add-dir");
                command.args.push_back(dir);
            }
        }
    }
    command.cwd = folder;
    command.in = command.out = command.err = common::process::Stdio::Pipe;
    // Its own group, so that a stop reaches whatever it started.
    command.new_process_group = true;
    auto launch = accounts::launch_for(ctx.home, record->account);
    if (!launch) return std::unexpected(std::move(launch.error().text));
    accounts::apply(command, *launch);
    if (shot.tools == PassTools::Job) {
        command.env["CLAUDE_CODE_DISABLE_CLAUDE_MDS"] = "1";
        command.env["TMPDIR"] = (folder / "tmp").string();
    } else if (auto tmp = runner::use_own_tmp(ctx.home, shot.agent, command); !tmp) {
        return std::unexpected(tmp.error().text);
    }
    runner::use_agent_identity(record->name, command);
    if (auto handed = credentials::hand_over(ctx.home, cmd.settings, command); !handed)
        return std::unexpected(handed.error().text);

    std::shared_ptr<Tracked> tracked;
    std::function<void(std::string_view)> on_line;
    if (shot.tools == PassTools::Job) {
        tracked = std::make_shared<Tracked>();
        on_line = [tracked](std::string_view line) {
            std::lock_guard lock(tracked->mu);
            tracked->tracker.feed(line);
        };
    }
    std::string run_id = common::uuid::v4();
    auto started = start_pass(command, *slot, shot.agent, std::move(on_line), [&] {
        log::info("passe unique lancée",
                  {{"agent", shot.agent}, {"kind", shot.kind}, {"model", shot.model}, {"run", run_id}});
    }, claude_cli::user_line(shot.prompt));
    if (!started) return std::unexpected(started.error());
    auto& in = started->in;
    auto& items = started->items;

    Dialogue d;
    skill_usage::Pending skills;
    {
        RunApprovals approvals(ctx, run_id, shot.agent);
        Pass pass{ctx, shot, folder, run_id, in, d, skills};
        if (items->feed_until(Clock::now() + shot.timeout, [&](const Line& line) { return pass.handle(line); }))
            d.timed_out = true;
        approvals.withdraw();
    }
    end_pass(*started, *slot, d.result.has_value(), shot.agent, ctx.pass_end);

    Outcome out = answer_of(shot, d);
    if (shot.tools == PassTools::Job) {
        for (auto& host : proxy->refused_hosts()) net_refusal::push(d.refused_hosts, std::move(host), net_refusal::MAX_HOSTS);
        out.refused_hosts = d.refused_hosts;
        std::lock_guard lock(tracked->mu);
        out.signaled_hosts = signaled_hosts(shot.agent, shot.kind, folder, tracked->tracker, d.refused_hosts);
    }
    log::info("passe unique terminée",
              {{"agent", shot.agent}, {"kind", shot.kind}, {"run", run_id}, {"is_error", out.is_error},
               {"timed_out", out.timed_out}, {"tool_calls", out.tool_calls},
               {"chars", static_cast<std::uint64_t>(common::text::scalar_count(out.text))}});
    return out;
}

namespace {

// SIGINT now to the passes `which` picks, SIGKILL `kill_after` later to those still in dialogue;
// `why` names the stop in the log lines.
std::size_t stop_where(std::function<bool(const Live&)> which, std::string_view why,
                       std::chrono::milliseconds kill_after) {
    std::size_t count = 0;
    {
        std::lock_guard lock(RUNNING_MU);
        for (const Live& live : RUNNING) {
            if (!which(live) || !live.pid) continue;
            int rc = ::kill(-*live.pid, SIGINT);
            log::info(fmt::format("{} : passe unique arrêtée (SIGINT)", why),
                      {{"agent", live.agent}, {"kind", live.kind}, {"pid", *live.pid}, {"rc", rc}});
            ++count;
        }
    }
    if (count == 0) return 0;
    auto timer = common::Timer::shared().after(kill_after, [which = std::move(which)] {
        std::lock_guard lock(RUNNING_MU);
        for (const Live& live : RUNNING) {
            if (!which(live) || !live.pid) continue;
            int rc = ::kill(-*live.pid, SIGKILL);
            log::warn("passe unique toujours là après SIGINT → SIGKILL",
                      {{"agent", live.agent}, {"kind", live.kind}, {"pid", *live.pid}, {"rc", rc}});
        }
    });
    if (timer == 0) log::error("minuteur SIGKILL des passes uniques non lancé", {{"why", why}});
    return count;
}

} // namespace

std::size_t stop_agent(const fs::path& home, std::string_view agent, std::chrono::milliseconds kill_after) {
    return stop_where([home, agent = std::string(agent)](const Live& live) { return same(live, home, agent); },
                      "agent supprimé", kill_after);
}

std::size_t stop_kind(const fs::path& home, std::string_view kind, std::chrono::milliseconds kill_after) {
    return stop_where([home, kind = std::string(kind)](const Live& live) {
        return live.kind == kind && same_home(live.home, home);
    }, "arrêt du service", kill_after);
}

namespace {

// 7000 ms reads "7s", 1500 ms "1.5s", 250 ms "250ms".
std::string debug_form(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + "s";
}

} // namespace

bool wait_agent_idle(const fs::path& home, std::string_view agent, std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(RUNNING_MU);
        bool idle = RUNNING_CV.wait_for(lock, limit, [&] {
            return std::none_of(RUNNING.begin(), RUNNING.end(), [&](const Live& live) { return same(live, home, agent); });
        });
        if (idle) return true;
    }
    log::warn(fmt::format("passes uniques toujours en cours après {}", debug_form(limit)), {{"agent", agent}});
    return false;
}

} // namespace dudove::oneshot
