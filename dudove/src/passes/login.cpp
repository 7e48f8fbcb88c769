#include "passes/login.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "common/record_json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "events/bus.hpp"
#include "common/pty.hpp"
#include "runner/ctx.hpp"

namespace dudove::login {

namespace log = common::log;
using common::json::Json;
using Steady = std::chrono::steady_clock;

std::optional<Method> parse_method(std::string_view text) {
    if (text == "token") return Method::Token;
    if (text == "login") return Method::Login;
    return std::nullopt;
}

namespace {

constexpr common::NameTable<FlowState, 5> FLOW_STATES{{
    {FlowState::starting, "starting"},
    {FlowState::waiting_code, "waiting_code"},
    {FlowState::verifying, "verifying"},
    {FlowState::done, "done"},
    {FlowState::failed, "failed"},
}};

} // namespace

std::string_view name(FlowState state) {
    return common::name_in(FLOW_STATES, state);
}

std::optional<FlowState> flow_state_named(std::string_view text) {
    return common::named_in(FLOW_STATES, text);
}

Json FlowView::to_json() const {
    using common::record::field;
    return Json(common::record::to_json(*this, field("account", &FlowView::account),
                                        field("method", &FlowView::method, accounts::kind_name),
                                        field("state", &FlowView::state, [](FlowState s) { return name(s); }),
                                        field("url", &FlowView::url), field("error", &FlowView::error),
                                        field("started_ms", &FlowView::started_ms)));
}

// Chunks from the terminal's reader thread to the flow's thread.
struct Logins::Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> chunks;
    bool closed = false;        // the reader ended
    std::atomic<bool> gone{false}; // the receiver ended

    enum class Got { chunk, timeout, closed };
    Got recv_for(std::chrono::milliseconds limit, std::string& out) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, limit, [&] { return !chunks.empty() || closed; });
        if (!chunks.empty()) {
            out = std::move(chunks.front());
            chunks.pop_front();
            return Got::chunk;
        }
        return closed ? Got::closed : Got::timeout;
    }
};

namespace {

using Channel = Logins::Channel;

void read_terminal(const std::shared_ptr<Channel>& channel, common::UniqueFd fd, std::stop_token stop) {
    common::StoppableRead read(std::move(stop));
    char buf[4096];
    while (!channel->gone.load()) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // end of file, or EIO once the terminal's other side is gone
        std::lock_guard lock(channel->mu);
        channel->chunks.emplace_back(buf, static_cast<std::size_t>(n));
        channel->cv.notify_all();
    }
    std::lock_guard lock(channel->mu);
    channel->closed = true;
    channel->cv.notify_all();
}

std::expected<void, std::string> write_terminal(Flow& flow, std::string_view bytes) {
    std::lock_guard lock(flow.writer_mu);
    if (!flow.writer) return std::unexpected("terminal fermé");
    if (!common::file::write_all(flow.writer.get(), bytes)) return std::unexpected(fmt::format("terminal : {}", common::errno_text(errno)));
    return {};
}

bool child_running(Flow& flow) {
    std::lock_guard lock(flow.child_mu);
    return flow.child && !flow.child->try_wait().has_value();
}

void stop_child(Flow& flow) {
    std::optional<common::process::Child> child;
    {
        std::lock_guard lock(flow.child_mu);
        child.swap(flow.child);
    }
    if (child) kill_and_reap(*child);
}

} // namespace

// The state of one drive of a flow, shared by its steps.
struct Logins::Run {
    std::shared_ptr<Flow> flow;
    std::string account;
    Method method = Method::Token;
    Scanner scanner;
    std::uint64_t seen_submissions = 0;
    std::uint32_t refusals = 0;
    std::optional<std::string> reason;
    std::optional<Steady::time_point> awaiting_link;
    bool restart = false;
    bool login_acknowledged = false;
    std::optional<std::string> token;
};

std::shared_ptr<Logins> Logins::create(Timing timing, const common::Clock& clock) {
    return std::make_shared<Logins>(timing, clock);
}

Logins::Logins(Timing timing, const common::Clock& clock) : timing_(timing), clock_(clock) {}

Logins::~Logins() {
    threads_.refuse_new();
    // Each flow's thread sees its flow gone, stops its claude and ends.
    std::map<std::string, std::shared_ptr<Flow>> flows;
    {
        std::lock_guard lock(registry_mu_);
        flows.swap(flows_);
    }
    for (auto& [account, flow] : flows) stop_flow(*flow);
    threads_.close();
}

void Logins::set_on_relinked(Relinked callback) {
    std::lock_guard lock(relinked_mu_);
    on_relinked_ = std::move(callback);
}

std::optional<FlowView> Logins::view(const std::string& account) const {
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(registry_mu_);
        auto it = flows_.find(account);
        if (it == flows_.end()) return std::nullopt;
        flow = it->second;
    }
    std::lock_guard lock(flow->view_mu);
    return flow->view;
}

bool Logins::holds(const std::string& account, const Flow& flow) const {
    std::lock_guard lock(registry_mu_);
    auto it = flows_.find(account);
    return it != flows_.end() && it->second.get() == &flow;
}

void Logins::set(runner::Ctx& ctx, Flow& flow, const std::function<void(FlowView&)>& change) {
    FlowView copy;
    {
        std::lock_guard lock(flow.view_mu);
        change(flow.view);
        copy = flow.view;
    }
    log::info("connexion d'abonnement : état", {{"account", copy.account}, {"state", name(copy.state)}});
    if (ctx.bus)
        ctx.bus->emit(events::Event::AccountLogin{copy.account, std::string(name(copy.state)), copy.url, copy.error});
}

bool Logins::cancel(const std::string& account) {
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(registry_mu_);
        auto it = flows_.find(account);
        if (it == flows_.end()) return false;
        flow = std::move(it->second);
        flows_.erase(it);
    }
    stop_flow(*flow);
    log::info("connexion d'abonnement arrêtée", {{"account", account}});
    return true;
}

std::expected<fs::path, accounts::Error> Logins::remove_account(const home::Home& home, const std::string& account) {
    std::lock_guard start(start_mu_);
    cancel(account);
    return accounts::remove(home, account);
}

std::expected<FlowView, std::string> Logins::start_with(runner::Ctx& ctx, const std::string& account, Method method,
                                                        std::optional<std::string> initial_error,
                                                        std::uint32_t restarts, std::uint32_t refused) {
    std::lock_guard start(start_mu_);
    if (auto refusal = ctx.claude_refusal_for_login()) {
        log::warn("connexion refusée : CLI trop ancienne",
                  {{"account", account}, {"method", log::Bare{std::string(accounts::kind_log_name(method))}}});
        return std::unexpected(*refusal);
    }
    const bool machine = account == "machine";
    std::optional<fs::path> config_dir;
    if (machine && method == Method::Token)
        return std::unexpected("un jeton longue durée ne devient pas l'abonnement de la machine : ajoute un abonnement");
    if (machine) {
#ifdef __APPLE__
        log::warn("connexion de la machine par lien refusée : dudove tourne sous le compte du propriétaire (macOS)");
        return std::unexpected("sur Mac, l'abonnement de la machine est ton login claude (lance claude dans un terminal "
                               "pour le changer) : ajoute plutôt un abonnement par lien");
#endif
    } else {
        auto dir = accounts::account_dir(ctx.home, account);
        std::error_code ec;
        if (!dir || !fs::is_directory(*dir, ec)) return std::unexpected(fmt::format("abonnement {} introuvable", account));
        config_dir = *dir;
    }
    cancel(account);

    common::process::Spec command;
    command.program = ctx.claude.string();
    command.args = method == Method::Token ? std::vector<std::string>{"setup-token"}
                                           : std::vector<std::string>{"auth", "login"};
    command.cwd = ctx.home.run_dir();
    command.env["TERM"] = "xterm-256color";
    command.env["BROWSER"] = "true";
    command.env["CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"] = "1";
    if (config_dir) command.env["CLAUDE_CONFIG_DIR"] = config_dir->string();
    command.env["CLAUDE_CODE_OAUTH_TOKEN"] = std::nullopt;

    auto spawned = common::pty::spawn(command);
    if (!spawned) return std::unexpected(spawned.error());
    common::UniqueFd reader(::fcntl(spawned->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) {
        std::string error = fmt::format("terminal : {}", common::errno_text(errno));
        spawned->master.reset();
        kill_and_reap(spawned->child);
        return std::unexpected(error);
    }

    auto flow = std::make_shared<Flow>();
    flow->view =
        FlowView{account, method, FlowState::starting, std::nullopt, std::move(initial_error), clock_.now_ms()};
    flow->writer = std::move(spawned->master);
    const pid_t pid = spawned->child.pid();
    flow->child = std::move(spawned->child);
    flow->restarts = restarts;
    flow->refused = refused;
    FlowView copy = flow->view;

    std::shared_ptr<Flow> previous;
    {
        std::lock_guard lock(registry_mu_);
        auto& slot = flows_[account];
        previous = std::exchange(slot, flow);
    }
    if (previous) {
        log::info("connexion précédente remplacée — arrêtée", {{"account", account}});
        stop_flow(*previous);
    }
    log::info("connexion d'abonnement démarrée", {{"account", account},
                                                   {"method", log::Bare{std::string(accounts::kind_log_name(method))}},
                                                   {"pid", pid},
                                                   {"restarts", restarts}});

    {
        std::lock_guard lock(idle_mu_);
        ++running_;
    }
    // A restart comes from a flow's own thread, which is still running and so not joined here.
    auto thread = threads_.start(
        common::spawn_owned, "account-login",
        [this, &ctx, flow, fd = std::make_shared<common::UniqueFd>(std::move(reader))](std::stop_token stop) mutable {
            struct Done {
                Logins& l;
                ~Done() {
                    std::lock_guard lock(l.idle_mu_);
                    --l.running_;
                    l.idle_cv_.notify_all();
                }
            } done{*this};
            drive(ctx, flow, std::move(*fd), std::move(stop));
        },
        "arrêt du démon");
    if (!thread) {
        {
            std::lock_guard lock(idle_mu_);
            --running_;
            idle_cv_.notify_all();
        }
        log::error("fil de connexion non lancé — connexion arrêtée", {{"account", account}, {"error", thread.error()}});
        cancel(account);
        return std::unexpected(fmt::format("fil de connexion : {}", thread.error()));
    }
    return copy;
}

namespace {

bool has_link(Flow& flow) {
    std::lock_guard lock(flow.view_mu);
    return flow.view.url.has_value();
}

bool send_cr(Flow& flow) { return write_terminal(flow, "\r").has_value(); }

} // namespace

void Logins::drive(runner::Ctx& ctx, std::shared_ptr<Flow> flow, common::UniqueFd reader_fd, std::stop_token stop) {
    Run run;
    run.flow = flow;
    {
        std::lock_guard lock(flow->view_mu);
        run.account = flow->view.account;
        run.method = flow->view.method;
    }

    auto channel = std::make_shared<Channel>();
    // Stopped and joined when the drive ends, whoever still holds the terminal open.
    auto terminal_reader = common::spawn_owned(
        "login-terminal", [channel, fd = std::move(reader_fd)](std::stop_token reader_stop) mutable {
            read_terminal(channel, std::move(fd), std::move(reader_stop));
        });
    if (!terminal_reader) {
        // Without a reader nothing can be seen: end the flow rather than leave it hanging.
        stop_flow(*flow);
        if (holds(run.account, *flow)) fail(ctx, run, fmt::format("fil de connexion : {}", terminal_reader.error()));
        return;
    }
    struct Gone {
        Channel& c;
        ~Gone() { c.gone.store(true); }
    } gone{*channel};

    const End end = watch(ctx, run, *channel, stop);
    if (end == End::stopped) {
        stop_child(*flow);
        return;
    }
    if (end == End::output_closed) read_what_is_left(ctx, run, *channel);

    stop_child(*flow);
    {
        std::lock_guard lock(flow->writer_mu);
        flow->writer.reset();
    }
    if (!holds(run.account, *flow)) return;
    conclude(ctx, run, end);
}

Logins::End Logins::watch(runner::Ctx& ctx, Run& run, Channel& channel, const std::stop_token& stop) {
    Flow& flow = *run.flow;
    const Steady::time_point started = clock_.steady_now();
    std::string chunk;
    for (;;) {
        if (stop.stop_requested() || !holds(run.account, flow)) return End::stopped;
        const Steady::time_point now = clock_.steady_now();
        if (now - started > timing_.run_limit) return End::timeout;
        if (now - started > timing_.link_limit && !has_link(flow)) {
            log::warn("connexion : aucun lien affiché par claude — arrêtée",
                      {{"account", run.account},
                       {"secs", std::chrono::duration_cast<std::chrono::seconds>(timing_.link_limit).count()}});
            return End::no_link;
        }
        if (run.awaiting_link && now - *run.awaiting_link > timing_.relink_limit && child_running(flow))
            return End::restart;
        auto got = channel.recv_for(timing_.turn, chunk);
        if (got == Channel::Got::chunk) {
            if (take_output(ctx, run, chunk)) return End::finished;
            continue;
        }
        if (got == Channel::Got::timeout && child_running(flow)) continue;
        if (got == Channel::Got::timeout) {
            std::unique_lock lock(channel.mu);
            if (!channel.chunks.empty()) {
                chunk = std::move(channel.chunks.front());
                channel.chunks.pop_front();
                lock.unlock();
                if (take_output(ctx, run, chunk)) return End::finished;
                continue;
            }
        }
        return End::output_closed;
    }
}

bool Logins::take_output(runner::Ctx& ctx, Run& run, const std::string& chunk) {
    Flow& flow = *run.flow;
    Scanner& sc = run.scanner;
    const std::uint64_t submissions = flow.submissions.load();
    if (submissions != run.seen_submissions) {
        sc.set_refusal_start(sc.size());
        run.seen_submissions = submissions;
    }
    if (flow.code_pending.load() && !sc.token_start()) sc.set_token_start(sc.size());
    sc.append(chunk);

    if (flow.code_pending.load() && child_running(flow)) {
        if (auto reason = refusal_in(sc.refusal_text(), false)) {
            flow.code_pending.store(false);
            ++run.refusals;
            run.reason = *reason;
            log::warn("connexion d'abonnement : code refusé par claude",
                      {{"account", run.account}, {"refusals", run.refusals}, {"restarts", flow.restarts}});
            if (run.refusals >= 2) {
                run.restart = true;
                return true;
            }
            if (send_cr(flow)) {
                sc.set_refusal_start(sc.size());
                run.awaiting_link = clock_.steady_now();
            }
        }
    }
    if (run.awaiting_link) {
        if (auto link = link_in(sc.refusal_text(), false)) {
            run.awaiting_link.reset();
            log::info("connexion d'abonnement : lien réaffiché après le refus, code redemandé", {{"account", run.account}});
            std::string error = fmt::format(
                "code refusé par claude ({}) : copie le code ENTIER affiché par la page (il contient un « # » suivi "
                "d'une seconde partie), puis renvoie-le",
                run.reason.value_or("code refusé"));
            set(ctx, flow, [&](FlowView& v) {
                v.url = *link;
                v.state = FlowState::waiting_code;
                v.error = error;
            });
        }
    }
    if (!has_link(flow)) {
        if (auto link = link_in(sc.whole_text(), false)) {
            set(ctx, flow, [&](FlowView& v) {
                v.url = *link;
                v.state = FlowState::waiting_code;
            });
        }
    }
    if (run.method == Method::Token) {
        if (!run.token) {
            if (auto token = sc.token()) {
                run.token = std::move(*token);
                return true;
            }
        }
    } else if (!run.login_acknowledged && sc.whole_text().find("Login successful") != std::string::npos) {
        run.login_acknowledged = true;
        send_cr(flow);
    }
    return false;
}

void Logins::read_what_is_left(runner::Ctx& ctx, Run& run, Channel& channel) {
    if (!run.token) {
        std::string chunk;
        const Steady::time_point until = clock_.steady_now() + timing_.drain;
        while (clock_.steady_now() < until) {
            auto got = channel.recv_for(timing_.drain_step, chunk);
            if (got == Channel::Got::closed) break;
            if (got == Channel::Got::chunk && take_output(ctx, run, chunk)) break;
        }
    }
    if (run.method == Method::Token && !run.token) {
        run.token = run.scanner.token_at_eof();
        log::info("connexion : fin de sortie relue (valeur jamais journalisée)",
                  {{"account", run.account}, {"found", run.token.has_value()}});
    }
    if (!has_link(*run.flow)) {
        if (auto link = run.scanner.link_at_eof()) {
            std::lock_guard lock(run.flow->view_mu);
            run.flow->view.url = *link;
        }
    }
}

void Logins::conclude(runner::Ctx& ctx, Run& run, End end) {
    const std::string& account = run.account;
    if (run.restart || end == End::restart) return restart(ctx, run);
    if (end == End::no_link) {
        auto too_old = ctx.claude_refusal();
        return fail(ctx, run, too_old ? *too_old : no_link_message());
    }
    if (end == End::timeout) {
        auto minutes = (timing_.run_limit.count() + 59'999) / 60'000;
        return fail(ctx, run, fmt::format("délai dépassé ({} min) : relance la connexion", minutes));
    }
    if (run.method == Method::Login) {
        std::optional<fs::path> dir;
        if (account != "machine") {
            auto checked = accounts::account_dir(ctx.home, account);
            if (!checked) return fail(ctx, run, checked.error().text);
            dir = *checked;
        }
        auto confirmed = auth_status(ctx.claude, accounts::Launch{dir, std::nullopt, true}, ctx.home.run_dir(),
                                     timing_.auth_status_limit);
        if (!confirmed) return fail(ctx, run, confirmed.error());
        if (!*confirmed) return fail(ctx, run, "connexion non confirmée par claude auth status : code refusé ou interrompu");
        return succeed(ctx, run);
    }
    if (!run.token) return fail(ctx, run, "aucun jeton reçu : code refusé ou connexion interrompue");
    succeed(ctx, run);
}

void Logins::succeed(runner::Ctx& ctx, Run& run) {
    const std::string& account = run.account;
    std::optional<std::string> failure;
    {
        std::lock_guard start(start_mu_);
        if (!holds(account, *run.flow)) {
            log::info("connexion annulée pendant sa fin — rien n'est enregistré", {{"account", account}});
            return;
        }
        if (account == "machine") {
            if (ctx.generations) ctx.generations->bump(std::nullopt);
        } else {
            auto dir = accounts::account_dir(ctx.home, account);
            std::error_code ec;
            if (!dir || !fs::is_directory(*dir, ec)) {
                failure = "abonnement retiré pendant la connexion";
            } else if (run.method == Method::Token) {
                if (auto stored = accounts::set_token(ctx.home, account, run.token); !stored)
                    failure = stored.error().text;
            }
            if (!failure) {
                if (auto marked = accounts::mark_verified(ctx.home, account, clock_.now_ms()); !marked)
                    log::warn("connexion réussie mais non notée dans accounts.json",
                              {{"account", account}, {"error", marked.error()}});
                if (ctx.generations) ctx.generations->bump(account);
            }
        }
    }
    if (run.token) std::fill(run.token->begin(), run.token->end(), '\0');
    if (failure) return fail(ctx, run, *failure);

    Relinked callback;
    {
        std::lock_guard lock(relinked_mu_);
        callback = on_relinked_;
    }
    if (callback) callback(account);
    set(ctx, *run.flow, [](FlowView& v) {
        v.state = FlowState::done;
        v.url.reset();
        v.error.reset();
    });
}

void Logins::fail(runner::Ctx& ctx, Run& run, const std::string& message) {
    std::optional<std::string> reason = run.reason ? run.reason : run.scanner.refusal_at_eof();
    std::string error = reason ? fmt::format("code refusé par claude ({}) — {}", *reason, message) : message;
    log::warn("connexion d'abonnement échouée", {{"account", run.account}, {"error", error}});
    set(ctx, *run.flow, [&](FlowView& v) {
        v.state = FlowState::failed;
        v.error = error;
    });
}

void Logins::restart(runner::Ctx& ctx, Run& run) {
    const std::string reason = run.reason.value_or("code refusé");
    const std::uint32_t restarts = run.flow->restarts + 1;
    const std::uint32_t refused = run.flow->refused + run.refusals;
    if (restarts > 2) {
        log::warn("connexion d'abonnement : trop de codes refusés — arrêtée",
                  {{"account", run.account}, {"restarts", restarts}, {"refused", refused}});
        std::string error = fmt::format(
            "code refusé {} fois par claude ({}) : relance la connexion et copie le code ENTIER affiché par la page",
            refused, reason);
        set(ctx, *run.flow, [&](FlowView& v) {
            v.state = FlowState::failed;
            v.error = error;
        });
        return;
    }
    log::warn("connexion d'abonnement : claude relancé après un code refusé — nouveau lien",
              {{"account", run.account}, {"restarts", restarts}, {"refused", refused}});
    auto started = start_with(ctx, run.account, run.method,
                              fmt::format("code refusé par claude ({}) : nouveau lien — ouvre-le et copie le code ENTIER "
                                          "affiché par la page (avec le « # » et ce qui suit)",
                                          reason),
                              restarts, refused);
    if (!started) {
        set(ctx, *run.flow, [&](FlowView& v) {
            v.state = FlowState::failed;
            v.error = started.error();
        });
    }
}

std::expected<FlowView, std::string> Logins::submit_code(const std::string& account, std::string_view code) {
    auto checked = validate_code(code);
    if (!checked) return std::unexpected(checked.error());
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(registry_mu_);
        auto it = flows_.find(account);
        if (it != flows_.end()) flow = it->second;
    }
    if (!flow) return std::unexpected(fmt::format("aucune connexion en cours pour {}", account));
    FlowView copy;
    {
        std::lock_guard lock(flow->view_mu);
        if (flow->view.state != FlowState::waiting_code)
            return std::unexpected(
                fmt::format("connexion de {} : pas en attente d'un code ({})", account, name(flow->view.state)));
        flow->view.state = FlowState::verifying;
        flow->view.error.reset();
        flow->submissions.fetch_add(1);
        flow->code_pending.store(true);
        copy = flow->view;
    }
    auto written = write_terminal(*flow, *checked);
    if (written) {
        std::this_thread::sleep_for(timing_.code_pause);
        written = write_terminal(*flow, "\r");
    }
    std::fill(checked->begin(), checked->end(), '\0');
    if (written) {
        log::info("code de connexion transmis (jamais journalisé)", {{"account", account}});
        return copy;
    }
    {
        std::lock_guard lock(flow->view_mu);
        flow->view.state = FlowState::waiting_code;
        flow->code_pending.store(false);
    }
    log::warn("code de connexion non transmis", {{"account", account}, {"error", written.error()}});
    return std::unexpected(written.error());
}

bool Logins::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(idle_mu_);
    return idle_cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

std::expected<std::string, std::string> validate_code(std::string_view code) {
    std::string_view trimmed = common::text::trim(code);
    bool visible = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
    if (trimmed.empty() || trimmed.size() > 512 || !visible)
        return std::unexpected("code invalide (1 à 512 caractères visibles, sans espace)");
    const std::string lower = common::text::ascii_lower(trimmed);
    // The prefix shared by Claude's API keys and OAuth tokens: a secret pasted in the wrong field.
    if (lower.find("sk-ant-") != std::string::npos)
        return std::unexpected("code invalide : c'est un jeton, pas le code de connexion affiché par le navigateur");
    return std::string(trimmed);
}

void kill_and_reap(common::process::Child& child) {
    const pid_t pid = child.pid();
    if (!child.exited() && pid > 0) {
        int rc = child.kill_group(SIGKILL);
        log::debug("sous-processus : groupe tué", {{"pid", pid}, {"rc", rc}});
    }
    child.kill(SIGKILL);
    int status = child.wait();
    log::debug("sous-processus : récolté", {{"pid", pid}, {"status", status}});
    child.stdin_pipe().reset();
    child.stdout_pipe().reset();
    child.stderr_pipe().reset();
}

void stop_flow(Flow& flow) {
    {
        std::lock_guard lock(flow.writer_mu);
        flow.writer.reset();
    }
    stop_child(flow);
}

std::expected<bool, std::string> auth_status(const fs::path& claude, const accounts::Launch& launch,
                                             const fs::path& cwd, std::chrono::milliseconds limit) {
    common::process::Spec cmd;
    cmd.program = claude.string();
    cmd.args = {"auth", "status"};
    cmd.cwd = cwd;
    cmd.in = cmd.out = cmd.err = common::process::Stdio::Null;
    cmd.new_process_group = true;
    accounts::apply(cmd, launch);
    auto child = common::process::spawn(cmd);
    if (!child) return std::unexpected(fmt::format("claude auth status : {}", child.error()));
    if (auto status = child->wait_for(limit)) {
        log::info("claude auth status", {{"code", *status}});
        return *status == 0;
    }
    log::warn("claude auth status : délai dépassé — groupe tué");
    kill_and_reap(*child);
    return std::unexpected("claude auth status : délai dépassé");
}

std::string no_link_message() {
#ifdef __APPLE__
    return "Le lien de connexion n'est pas apparu. Vérifie la connexion internet de ce Mac, puis relance la connexion.";
#else
    return "Le lien de connexion n'est pas apparu. Vérifie la connexion internet du serveur, puis lance « Réparer ».";
#endif
}

} // namespace dudove::login
