/*
 * Runs one codex app-server process and shares a single RPC client to it among the sessions. The
 * process is started on demand, and its client and pid are adopted only after the handshake
 * succeeds. When its output closes, both are cleared, the sessions are told, and a restart is
 * tried that resumes their threads. Long work runs on threads started through threads_, and one
 * stop source cuts the pauses short at closing. Where client_mu_ and another mutex are both held,
 * client_mu_ is taken first; keep that order to avoid a deadlock.
 */
#include "engines/app_server.hpp"
#include "base/machine_codes.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/engine_bins.hpp"
#include "base/engine_settings.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "engines/codex_router.hpp"
#include "engines/codex_threads.hpp"

namespace app::engines {

namespace {

constexpr std::string_view SERVER_LOG = "kestrune::codex";
// Counts the first attempt too, so a request is repeated at most twice.
constexpr std::uint32_t TURN_TRIES = 3;

nlohmann::json initialize_params() {
    return nlohmann::json{{"clientInfo", {{"name", "kestrune-agent"}, {"title", "Kestrune Agent"}, {"version", "0.7.0"}}},
                          {"capabilities", {{"experimentalApi", false}, {"optOutNotificationMethods", {"item/reasoning/textDelta"}}}}};
}

struct InitializeResponse {
    std::optional<std::string> user_agent, codex_home, platform_family, platform_os;
};

// Accepts an object read by key or an array read by position. For example ["codex/1", null] gives
// a user_agent of "codex/1" and leaves the other three fields empty. A missing or null field is no
// error, but one of another type is.
std::expected<InitializeResponse, common::Error> parse_initialize(const nlohmann::json& result) {
    static constexpr std::array<std::string_view, 4> keys{"userAgent", "codexHome", "platformFamily", "platformOs"};
    std::array<std::optional<std::string>, 4> values;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const nlohmann::json* v = nullptr;
        if (result.is_object()) {
            if (auto it = result.find(keys[i]); it != result.end()) v = &*it;
        } else if (result.is_array()) {
            if (i < result.size()) v = &result[i];
        } else {
            return std::unexpected(common::Error::invalid("invalid type: expected a map"));
        }
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return std::unexpected(common::Error::invalid("invalid type for field `" + std::string(keys[i]) + "`: expected a string"));
        values[i] = v->get<std::string>();
    }
    return InitializeResponse{values[0], values[1], values[2], values[3]};
}

bool default_sleep(std::stop_token stop, std::chrono::milliseconds d) { return common::wait_unless_stopped(stop, d); }

// Lies between 0 and 999999999 and serves as a cheap source of jitter, not as a time.
std::int64_t wall_sub_second_nanos() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ns % 1'000'000'000;
}

// The descriptor becomes readable when the process ends; it is -1 if the call fails.
int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The program's folder first, so that a codex installed beside node finds its node.
void complete_path(common::process::Spec& cmd, const std::filesystem::path& program) {
    const auto folder = program.parent_path();
    // A bare program name has no folder to add, so PATH is left as it is.
    if (folder.empty()) return;
    std::string value = folder.native();
    // The colon is added only before a non-empty PATH, because an empty entry would stand for the
    // current directory.
    if (const char* path = std::getenv("PATH"); path && *path) value += ":" + std::string(path);
    cmd.env["PATH"] = value;
}

// Empties the child's stderr for as long as it runs, since a full pipe would block the child.
// Output is logged by whole lines, redacted: after reading "ab\ncd" it logs "ab" and keeps "cd"
// until the rest arrives.
void drain_stderr(std::stop_token stop, common::UniqueFd err, common::UniqueFd ends) {
    common::StoppableRead reader(stop, ends.get());
    std::string pending;
    char buf[8192];
    auto emit = [](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (log::enabled(log::Level::info, SERVER_LOG))
            log::info(SERVER_LOG, "[Kestrune][codex][stderr]", {{"stderr", common::redact::redact(common::text::utf8_lossy(line))}});
    };
    for (;;) {
        const ssize_t n = reader(err.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    // The last line may have ended without a newline and would otherwise be lost.
    if (!pending.empty()) emit(pending);
}

} // namespace

void kill_group(std::uint32_t pid) {
    // killpg with 0 would signal the caller's own group, which is the app itself.
    if (pid == 0) return;
    if (::killpg(static_cast<pid_t>(pid), SIGKILL) == 0)
        log::info(SERVER_LOG, "kill_group: SIGKILL sent to the app-server process group", {{"pid", pid}});
    else log::debug(SERVER_LOG, "kill_group: killpg failed (group already gone?)", {{"pid", pid}, {"error", common::errno_text(errno)}});
}

// Runs the attempt up to max_tries times, pausing longer after each overload. With a base of 100
// ms and 3 tries, the first pause is 100 ms plus 0 to 24, the second 200 ms plus 0 to 49, and no
// pause follows the third.
RpcResult retry_on_overload(std::uint32_t max_tries, const std::function<RpcResult(std::uint32_t)>& attempt, const Sleep& sleep,
                            std::stop_token stop, std::chrono::milliseconds base, const std::function<std::int64_t()>& wall_nanos) {
    std::optional<RpcError> last;
    for (std::uint32_t k = 0; k < max_tries; ++k) {
        auto result = attempt(k);
        if (result) {
            if (k > 0) log::info(SERVER_LOG, "retry_on_overload: succeeded after retrying overload", {{"try_index", k}});
            return result;
        }
        // An error without a code also differs from -32001, so local failures such as a server
        // that did not start are returned at once.
        if (result.error().code != -32001) {
            log::debug(SERVER_LOG, "retry_on_overload: non-overload error, failing fast",
                       {{"code", result.error().code ? std::to_string(*result.error().code) : std::string("None")},
                        {"message", result.error().message}});
            return result;
        }
        log::warn(SERVER_LOG, "retry_on_overload: -32001 overloaded, will retry",
                  {{"try_index", k}, {"max_tries", max_tries}, {"message", result.error().message}});
        last = std::move(result.error());
        if (k + 1 < max_tries) {
            const std::int64_t b = base.count() << k;
            // The jitter stays under a quarter of the pause and keeps callers from retrying
            // together. The floor of 1 avoids a modulo by zero when the pause is under 4 ms.
            const std::int64_t jitter = (wall_nanos ? wall_nanos() : wall_sub_second_nanos()) % std::max<std::int64_t>(b / 4, 1);
            // A pause cut short by the stop ends the retries, and the last overload error is
            // returned.
            if (!sleep(stop, std::chrono::milliseconds(b + jitter))) break;
        }
    }
    log::warn(SERVER_LOG, "retry_on_overload: exhausted retries, giving up", {{"max_tries", max_tries}});
    // Reached only when max_tries is 0, as each pass through the loop either returns or sets last.
    if (!last) return std::unexpected(RpcError{std::nullopt, "retry_on_overload: unreachable"});
    return std::unexpected(std::move(*last));
}

AppServerProcess::AppServerProcess() : AppServerProcess(Options{}) {}

AppServerProcess::AppServerProcess(Options options)
    : registry_(options.registry ? std::move(options.registry) : std::make_shared<CodexRegistry>()),
      clock_(options.clock ? *options.clock : common::SystemClock::instance()),
      timing_(options.timing),
      sleep_(options.sleep ? std::move(options.sleep) : Sleep(default_sleep)),
      codex_version_(std::move(options.codex_version)) {}

// The stop comes first so that pauses end and no reconnect goes on. The group is killed before the
// threads are closed, because the waiting thread sits in child->wait() until the process dies.
AppServerProcess::~AppServerProcess() {
    stop_.request_stop();
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard lock(pid_mu_);
        pid = std::exchange(pid_, std::nullopt);
    }
    if (pid) kill_group(*pid);
    threads_.close();
}

bool AppServerProcess::wait(std::chrono::milliseconds d) { return sleep_(stop_.get_token(), d); }

// If the thread cannot be started the work is dropped with only a log entry, so callers must not
// count on it having run.
void AppServerProcess::run_detached_work(std::string name, std::function<void(std::stop_token)> work) {
    if (auto started = threads_.start(common::spawn_owned, name, std::move(work), "app-server closing"); !started)
        log::warn(SERVER_LOG, "failed to spawn thread", {{"name", name}, {"error", started.error()}});
}

std::optional<std::uint32_t> AppServerProcess::pid() {
    std::lock_guard lock(pid_mu_);
    return pid_;
}

std::optional<RpcClient> AppServerProcess::current_client() {
    std::lock_guard lock(client_mu_);
    return client_;
}

// Marks the time from which ensure_started refuses new starts for the length of timing_.block.
void AppServerProcess::record_failure(std::string_view error) {
    {
        std::lock_guard lock(failure_mu_);
        last_failure_ = clock_.steady_now();
    }
    log::warn(SERVER_LOG, "ensure_started: démarrage raté, pas de nouvel essai avant le délai",
              {{"error", std::string(error)}, {"retry_after_s", static_cast<std::int64_t>(timing_.block.count() / 1000)}});
}

// The wait for the dead child happens on a thread of its own, as the caller holds client_mu_ and
// would keep every other user of the client waiting. The shared pointer keeps the child alive
// until that thread is done.
void AppServerProcess::kill_and_reap(std::shared_ptr<common::process::Child> child, std::uint32_t pid, std::string reason) {
    auto body = [child, pid, reason](std::stop_token) {
        kill_group(pid);
        // The child is also killed directly in case the group kill did not reach it; a failure is
        // worth a warning only if the child is still running.
        if (child->kill(SIGKILL) != 0 && !child->exited())
            log::warn(SERVER_LOG, "codex app-server: kill() failed", {{"pid", pid}, {"error", common::errno_text(errno)}, {"reason", reason}});
        const int status = child->wait();
        if (status >= 0 || child->signalled())
            log::warn(SERVER_LOG, "codex app-server killed after a failed handshake", {{"pid", pid}, {"status", status}, {"reason", reason}});
        else log::warn(SERVER_LOG, "codex app-server: wait() after kill() failed", {{"pid", pid}, {"error", "no child"}, {"reason", reason}});
        child->stdin_pipe().reset();
        child->stdout_pipe().reset();
        child->stderr_pipe().reset();
    };
    if (auto started = threads_.start(common::spawn_owned, "codex-app-server-kill", body, "app-server closing"); !started) {
        log::warn(SERVER_LOG, "failed to spawn codex-app-server-kill thread; child may be left running",
                  {{"pid", pid}, {"error", started.error()}, {"reason", reason}});
        // Without the thread nothing else would send the signal, so it is sent from here.
        kill_group(pid);
    }
}

// Holds client_mu_ through the whole start, so callers that arrive together wait and then share
// the one client instead of each starting a process.
std::expected<RpcClient, common::Error> AppServerProcess::ensure_started(shell::Shell& shell) {
    std::lock_guard lock(client_mu_);
    if (client_) return *client_;
    {
        std::lock_guard f(failure_mu_);
        if (last_failure_) {
            const auto elapsed = clock_.steady_now() - *last_failure_;
            if (elapsed < timing_.block) {
                // With a block of 30 s and a failure 12 s ago, the message gives 12 s elapsed and
                // 18 s left. Both are cut down to whole seconds.
                const auto since = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
                const auto left = std::chrono::duration_cast<std::chrono::seconds>(timing_.block - elapsed).count();
                return std::unexpected(common::Error::busy("app-server Codex : démarrage raté il y a " + std::to_string(since) + " s, nouvel essai dans " +
                                       std::to_string(left) + " s"));
            }
        }
    }
    return start_locked(shell);
}

// The caller must hold client_mu_. Every failure after the spawn is attempted both records the
// failure time and, once a child exists, kills that child.
std::expected<RpcClient, common::Error> AppServerProcess::start_locked(shell::Shell& shell) {
    auto program = codex_bin::resolve();
    // A program that is not found does not go through fail, so no delay begins and the next call
    // looks for it again at once.
    if (!program) return std::unexpected(std::move(program.error()));
    common::process::Spec cmd{.program = program->native(), .args = {"app-server"}};
    const char* project = std::getenv("KESTRUNE_PROJECT_ID");
    cmd.env["KESTRUNE_PROJECT_ID"] = project ? project : "";
    complete_path(cmd, *program);
    engine_settings::keep_own_keys(cmd, engine_settings::Engine::codex);
    cmd.in = cmd.out = cmd.err = common::process::Stdio::Pipe;
    // The child leads its own group, so its pid is also the group's id and kill_group reaches its
    // descendants without touching the app.
    cmd.new_process_group = true;
    auto fail = [this](std::string error) -> std::expected<RpcClient, common::Error> {
        record_failure(error);
        return std::unexpected(common::Error::upstream(std::move(error)));
    };
    auto spawned = common::process::spawn(cmd);
    if (!spawned) return fail("spawn codex app-server: " + spawned.error());
    auto child = std::make_shared<common::process::Child>(std::move(*spawned));
    const auto pid = static_cast<std::uint32_t>(child->pid());
    // The pipes are checked before any is moved out of the child, so that a missing one is met
    // while the child can still be cleaned up whole.
    for (auto [pipe, name] : {std::pair{&child->stdout_pipe(), "no stdout"}, {&child->stdin_pipe(), "no stdin"}, {&child->stderr_pipe(), "no stderr"}})
        if (!*pipe) {
            kill_and_reap(child, pid, name);
            return fail("codex app-server: " + std::string(name));
        }
    // Draining begins before the handshake, so a child that writes much to stderr at startup
    // cannot block there. The descriptors sit behind shared pointers so that the lambda can be
    // copied.
    if (auto drain = threads_.start(common::spawn_owned, "codex-app-server-stderr",
                                    [err = std::make_shared<common::UniqueFd>(std::move(child->stderr_pipe())),
                                     ends = std::make_shared<common::UniqueFd>(pidfd_of(child->pid()))](std::stop_token stop) {
                                        drain_stderr(std::move(stop), std::move(*err), std::move(*ends));
                                    },
                                    "app-server closing");
        !drain) {
        kill_and_reap(child, pid, drain.error());
        return fail("codex app-server: " + drain.error());
    }
    // Stays 0 until the process is adopted. A disconnect during a failed handshake therefore
    // reports pid 0, which on_app_server_disconnected ignores, and no reconnect is launched for
    // it.
    auto pid_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The callbacks keep this and the shell by reference, so both must outlive the client's use of
    // them.
    auto client = RpcClient::spawn(
        threads_, std::move(child->stdout_pipe()), std::move(child->stdin_pipe()),
        [this, &shell](RpcMessage message, RpcClient origin) { route_message(shell, *this, std::move(message), std::move(origin)); },
        [this, &shell, pid_cell] { on_app_server_disconnected(shell, pid_cell->load()); }, common::UniqueFd(pidfd_of(child->pid())));
    if (!client) {
        kill_and_reap(child, pid, client.error().text);
        return fail("codex app-server: " + client.error().text);
    }
    // Shared with the handshake thread, which may still put its answer here after this function
    // has timed out and returned.
    auto outcome = std::make_shared<RpcReply>();
    auto handshake = [client = *client, outcome](std::stop_token) mutable {
        auto result = client.request("initialize", initialize_params());
        if (!result) return outcome->put(std::unexpected(RpcError{std::nullopt, "codex initialize failed: " + result.error().message}));
        auto response = parse_initialize(*result);
        if (!response) return outcome->put(std::unexpected(RpcError{std::nullopt, "codex InitializeResponse malformed: " + response.error().text}));
        // Sent only once the answer has been read without error; the protocol expects it before
        // any other request.
        client.notify("initialized", nlohmann::json::object());
        log::info(SERVER_LOG, "[Kestrune][codex][protocol] handshake complete",
                  {{"user_agent", response->user_agent.value_or("")}, {"codex_home", response->codex_home.value_or("")}});
        outcome->put(std::move(*result));
    };
    std::optional<RpcResult> done;
    if (auto started = threads_.start(common::spawn_owned, "codex-handshake", handshake, "app-server closing"); !started)
        done = std::unexpected(RpcError{std::nullopt, "codex app-server: " + started.error()});
    else done = outcome->wait(timing_.handshake);
    // An empty value here means the wait ran out; from this point done holds either the reply or
    // an error.
    if (!done) done = std::unexpected(RpcError{std::nullopt, "codex app-server handshake timed out after " + seconds_text(timing_.handshake) + "s"});
    if (!*done) {
        const std::string error = done->error().message;
        log::warn(SERVER_LOG, "codex app-server handshake failed; killing the child", {{"pid", pid}, {"error", error}});
        kill_and_reap(child, pid, error);
        return fail(error);
    }
    const auto user_agent = (*done)->is_object() ? common::json::text_at(**done, "userAgent") : std::string();
    log::info(SERVER_LOG, "codex app-server started", {{"pid", pid}, {"user_agent", user_agent}});
    // Collects the exit status so the ended child does not stay a zombie. It is started only after
    // a good handshake, since kill_and_reap does its own wait on the failure paths.
    auto waiter = [child, pid](std::stop_token) {
        const int status = child->wait();
        if (status == -1 && !child->signalled()) log::warn(SERVER_LOG, "codex app-server: wait() failed", {{"pid", pid}, {"error", "no child"}});
        else log::warn(SERVER_LOG, "codex app-server exited", {{"pid", pid}, {"status", status}});
    };
    if (auto started = threads_.start(common::spawn_owned, "codex-app-server-wait", waiter, "app-server closing"); !started)
        log::warn(SERVER_LOG, "failed to spawn codex-app-server-wait thread; child may become a zombie", {{"pid", pid}, {"error", started.error()}});
    {
        // A successful start lifts the delay left by an earlier failure.
        std::lock_guard f(failure_mu_);
        last_failure_.reset();
    }
    // client_mu_ is still held, so a disconnect that reads the pid from here on waits until the
    // client and pid are both in place.
    pid_cell->store(pid);
    client_ = *client;
    {
        std::lock_guard p(pid_mu_);
        pid_ = pid;
    }
    log::info(SERVER_LOG, "ensure_started: app-server adopted", {{"pid", pid}});
    return *client;
}

// Each attempt asks ensure_started again, so a retry uses the current client even if the process
// was replaced during the pause. A failed start carries no code and is not retried.
RpcResult AppServerProcess::request_with_retry(shell::Shell& shell, std::string_view method, const nlohmann::json& params) {
    return retry_on_overload(
        TURN_TRIES,
        [&](std::uint32_t) -> RpcResult {
            auto client = ensure_started(shell);
            if (!client) return std::unexpected(RpcError{std::nullopt, codes::protocol_text(client.error())});
            return client->request_timeout(method, params, timing_.request);
        },
        sleep_, stop_.get_token(), timing_.overload_base);
}

// Clearing pid_ before the kill makes the disconnect that follows look stale, so closing the app
// does not set off a restart. The stop also ends a reconnect already pausing.
void AppServerProcess::kill_blocking() {
    stop_.request_stop();
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard lock(pid_mu_);
        pid = std::exchange(pid_, std::nullopt);
    }
    if (!pid) return log::debug(SERVER_LOG, "kill_blocking: no app-server pid to kill");
    kill_group(*pid);
    log::info(SERVER_LOG, "codex app-server killed on exit", {{"pid", *pid}});
}

void AppServerProcess::on_app_server_disconnected(shell::Shell& shell, std::uint32_t dying_pid) {
    {
        std::lock_guard c(client_mu_);
        std::lock_guard p(pid_mu_);
        // Only the adopted process may clear the state. If 500 is adopted and a late callback
        // comes from 480, the client of 500 is left alone.
        if (dying_pid == 0 || !pid_ || *pid_ != dying_pid) {
            log::info(SERVER_LOG, "on_app_server_disconnected: stale/unadopted app-server — ignored",
                      {{"dying_pid", dying_pid}, {"current_pid", pid_ ? std::to_string(*pid_) : std::string("None")}});
            return;
        }
        client_.reset();
        pid_.reset();
    }
    // A closed output does not prove that the process or its descendants have ended, so the group
    // is killed before a new one is started.
    kill_group(dying_pid);
    // The sessions are handled from a snapshot and with both locks released, which the
    // ensure_started call below needs because it takes client_mu_ itself.
    const auto sessions = registry_->snapshot();
    log::warn(SERVER_LOG, "on_app_server_disconnected: app-server stdout closed", {{"sessions", static_cast<std::uint64_t>(sessions.size())}});
    for (const auto& [term, session] : sessions) {
        session->take_running_turn_id();
        // The asks first: the exit edge drops whatever is still pending without a word.
        for (const auto& id : session->tracker()->pending_permission_request_ids()) {
            // Taking the ask removes it from the tracker, and the withdrawal is announced only if
            // it was still there to take.
            if (auto ask = session->tracker()->take_permission(id)) session->tracker()->withdrawn(term, *ask);
            approval_ids_.forget(id);
            session->take_permissions(id);
        }
        session->tracker()->exit(term);
    }
    // With nobody to serve, the restart is left to the next ensure_started call.
    if (sessions.empty()) {
        log::info(SERVER_LOG, "on_app_server_disconnected: no Codex session — not restarting (lazy)", {{"dying_pid", dying_pid}});
        return;
    }
    std::optional<RpcClient> fresh;
    // Each entry is the pause before one attempt, so the length of timing_.reconnect sets how many
    // are made. A stop during a pause abandons the reconnect without reporting an error to the
    // sessions.
    for (auto pause : timing_.reconnect) {
        if (!wait(pause)) return;
        auto started = ensure_started(shell);
        if (started) {
            fresh = std::move(*started);
            break;
        }
    }
    if (!fresh) {
        for (const auto& [term, session] : sessions) session->tracker()->api_error(term, codes::coded(codes::CODEX_ENGINE_DOWN, "codex app-server did not come back up"));
        log::warn(SERVER_LOG, "on_app_server_disconnected: three reconnect attempts failed — CODEX_ENGINE_DOWN, no further auto-retry");
        return;
    }
    log::info(SERVER_LOG, "on_app_server_disconnected: reconnected");
    // The new process has not loaded the earlier threads, so each is resumed by its id. A failed
    // resume is logged and does not keep the remaining sessions from being tried.
    for (const auto& [term, session] : sessions) {
        const auto thread = session->thread_id();
        // A fresh app-server reads the thread's configuration again: the folder's trust goes with it.
        const auto& cwd = session->origin().cwd;
        const auto trust = cwd.empty() ? project_trust::Launch{} : project_trust::launch(cwd);
        if (fresh->request("thread/resume", thread_resume_params(thread, trust.codex_config)))
            session->tracker()->api_error(term, "moteur Codex relancé — conversation reprise");
        else log::warn(SERVER_LOG, "on_app_server_disconnected: thread/resume failed after reconnect", {{"term_id", term}, {"thread_id", thread}});
    }
}

// Answers in stages: nothing set when the program is absent, the first flag alone with an error
// text when the server or the account request fails, and both flags when an account is present.
// Asking has a side effect, as it starts the app-server if none is running.
EngineAvailability codex_available(shell::Shell& shell, AppServerProcess& server) {
    if (!codex_bin::resolve_opt()) {
        log::info(SERVER_LOG, "codex_available: binary not found");
        return {};
    }
    auto client = server.ensure_started(shell);
    if (!client) {
        log::warn(SERVER_LOG, "codex_available: app-server did not start", {{"error", client.error()}});
        return {true, false, codes::protocol_text(client.error())};
    }
    auto account = client->request_timeout("account/read", nlohmann::json{{"refreshToken", false}}, server.timing().request);
    if (!account) {
        log::warn(SERVER_LOG, "codex_available: account/read failed", {{"error", account.error().message}});
        return {true, false, account.error().message};
    }
    // A missing or null account means logged out, which is a normal answer and carries no error
    // text.
    const bool logged_in = account->is_object() && account->contains("account") && !(*account)["account"].is_null();
    log::info(SERVER_LOG, "codex_available: account/read ok", {{"logged_in", logged_in}});
    return {true, logged_in, std::nullopt};
}

} // namespace app::engines
