#include "sessions/terminals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "accounts/usage_snapshot.hpp"
#include "base/claude_bin.hpp"
#include "base/claude_paths.hpp"
#include "base/engine_settings.hpp"
#include "sessions/typed_prompt.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "base/state.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/pty.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/uuid.hpp"

namespace app::sessions {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view T = "kestrune::pty";
}

struct PtyHandle {
    std::optional<std::string> session_id;
    std::optional<std::string> tab; // a shell's, as the page named it
    fs::path cwd;
    bool skip_permissions = false;
    std::shared_ptr<OutputReplay> replay;
    bool claude = false;
    std::mutex writer_mu; // one writer at a time on the master
    common::UniqueFd master;
    std::shared_ptr<common::process::Child> child;
    common::UniqueFd wake; // eventfd: tells the reader to leave
    std::jthread reader;

    // Ends the reader before the master it reads is closed.
    ~PtyHandle() {
        if (reader.joinable()) {
            reader.request_stop();
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
            reader.join();
        }
    }
};

OutputReplay::OutputReplay(std::string seed) : kept_(std::move(seed)) {}

void OutputReplay::add(std::string_view text, const std::function<void(std::string_view)>& send) {
    std::lock_guard lock(mu_);
    kept_.append(text);
    if (kept_.size() > KEPT) {
        // Cut at a line's start: a replay never begins inside an escape sequence of that line.
        auto from = kept_.find('\n', kept_.size() - KEPT);
        kept_.erase(0, from == std::string::npos ? kept_.size() - KEPT : from + 1);
    }
    send(text);
}

void OutputReplay::replay(const std::function<void(std::string_view)>& send) {
    std::lock_guard lock(mu_);
    send(kept_);
}

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

namespace {

void reader_loop(std::stop_token stop, int master, int wake, std::string id, bool claude, DataCallback on_data,
                 std::shared_ptr<common::process::Child> child) {
    const std::string_view prefix = claude ? "claude " : "";
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop.stop_requested() || (fds[1].revents & POLLIN)) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            try {
                on_data(id, std::string_view(buf, static_cast<std::size_t>(n)), stop);
            } catch (const std::exception& e) {
                log::warn(T, "data callback failed", {{"id", id}, {"error", e.what()}});
            }
            continue;
        }
        // Linux answers EIO once the last holder of the slave side is gone: the end of the output.
        if (n == 0 || errno == EIO) {
            log::debug(T, std::string(prefix) + "reader EOF", {{"id", id}});
            // The child that closed its terminal is reaped here, not left a zombie.
            while (!stop.stop_requested() && !child->wait_for(std::chrono::milliseconds(50))) {
            }
        } else {
            log::warn(T, std::string(prefix) + "reader err", {{"id", id}, {"error", common::errno_text(errno)}});
        }
        break;
    }
    log::debug(T, std::string(prefix) + "reader exit", {{"id", id}});
}

void hang_up(common::process::Child& child) { child.kill_group(SIGHUP); }

} // namespace

TerminalManager::TerminalManager() = default;
TerminalManager::~TerminalManager() { kill_all_blocking(); }

std::expected<void, common::Error> TerminalManager::start(const std::string& id, common::process::Spec invocation,
                                                        std::uint16_t cols, std::uint16_t rows,
                                                        std::optional<std::string> session_id, bool claude,
                                                        DataCallback on_data) {
    auto pair = common::pty::open_pair();
    if (!pair) return std::unexpected(common::Error::io(std::move(pair.error())));
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(pair->master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(common::Error::io(common::pty::os_err("taille du terminal")));
    invocation.controlling_tty = pair->slave.get();
    auto child = common::process::spawn(invocation);
    if (!child) return std::unexpected(common::Error::io(std::move(child.error())));
    pair->slave.reset();

    auto handle = std::make_shared<PtyHandle>();
    handle->session_id = std::move(session_id);
    handle->claude = claude;
    handle->master = std::move(pair->master);
    handle->child = std::make_shared<common::process::Child>(std::move(*child));
    handle->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!handle->wake) {
        const std::string error = common::errno_text(errno);
        hang_up(*handle->child);
        handle->child->end_group(KILL_GRACE);
        return std::unexpected(common::Error::io(error));
    }
    auto thread = common::spawn_owned(
        "pty-" + id.substr(0, std::min<std::size_t>(id.size(), 14)),
        [master = handle->master.get(), wake = handle->wake.get(), id, claude, on_data = std::move(on_data),
         child = handle->child](std::stop_token stop) mutable {
            reader_loop(stop, master, wake, std::move(id), claude, std::move(on_data), std::move(child));
        });
    if (!thread) {
        hang_up(*handle->child);
        handle->child->end_group(KILL_GRACE);
        return std::unexpected(common::Error::io(std::move(thread.error())));
    }
    handle->reader = std::move(*thread);
    std::shared_ptr<PtyHandle> replaced;
    {
        std::lock_guard lock(mu_);
        auto& slot = map_[id];
        replaced = std::move(slot);
        slot = std::move(handle);
    }
    return {}; // `replaced` is dropped here, outside the lock; its child is not killed
}

std::expected<void, common::Error> TerminalManager::spawn_with_kind(const std::string& id, const fs::path& cwd,
                                                                  std::uint16_t cols, std::uint16_t rows,
                                                                  TerminalKind kind, bool skip_permissions,
                                                                  std::optional<std::string> resume,
                                                                  DataCallback on_data, std::shared_ptr<OutputReplay> replay) {
    const std::optional<std::string> tab = kind == TerminalKind::shell ? resume : std::nullopt;
    auto started = kind == TerminalKind::claude
                       ? spawn_claude(id, cwd, cols, rows, skip_permissions, std::move(resume), std::move(on_data))
                       : spawn_shell(id, cwd, cols, rows, std::move(on_data));
    if (!started) return started;
    std::lock_guard lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) {
        it->second->tab = tab;
        it->second->cwd = cwd;
        it->second->skip_permissions = kind == TerminalKind::claude && skip_permissions;
        it->second->replay = std::move(replay);
    }
    return started;
}

std::expected<void, common::Error> TerminalManager::spawn_shell(const std::string& id, const fs::path& cwd,
                                                              std::uint16_t cols, std::uint16_t rows,
                                                              DataCallback on_data) {
    log::info(T, "spawn_shell", {{"id", id}, {"cwd", cwd.native()}, {"cols", cols}, {"rows", rows}});
    const char* env_shell = std::getenv("SHELL");
    const std::string shell = env_shell && common::text::is_valid_utf8(env_shell) ? env_shell : "/bin/zsh";
    log::debug(T, "resolved shell", {{"shell", shell}});
    common::process::Spec invocation{.program = shell, .cwd = cwd};
    return start(id, std::move(invocation), cols, rows, std::nullopt, false, std::move(on_data));
}

std::expected<void, common::Error> TerminalManager::spawn_claude(const std::string& id, const fs::path& cwd,
                                                               std::uint16_t cols, std::uint16_t rows,
                                                               bool skip_permissions, std::optional<std::string> resume,
                                                               DataCallback on_data) {
    // The id becomes a folder name below ~/.claude: checked before any file work.
    if (resume && !valid_session_id(*resume)) return std::unexpected(common::Error::invalid("invalid session id: " + *resume));
    const std::string session_id = resume ? *resume : common::uuid::v4();
    bool resuming = resume.has_value();
    if (resuming) {
        const auto predicted = claude_paths::predict_jsonl_path(cwd, session_id);
        std::error_code ec;
        if (!fs::exists(predicted, ec)) {
            log::info(T, "no JSONL on disk for resume target; falling back to fresh --session-id",
                      {{"id", id}, {"session_id", session_id}, {"predicted", predicted.native()}});
            resuming = false;
        }
    }
    log::info(T, "spawn_claude",
              {{"id", id}, {"cwd", cwd.native()}, {"session_id", session_id}, {"cols", cols}, {"rows", rows},
               {"skip_permissions", skip_permissions}, {"resuming", resuming}});
    if (auto home = storage::home_dir()) {
        const fs::path lock = *home / ".claude" / "session-env" / session_id;
        std::error_code ec;
        if (fs::symlink_status(lock, ec).type() != fs::file_type::not_found && !ec) {
            fs::remove_all(lock, ec);
            if (ec) log::warn(T, "failed to remove stale session lock", {{"lock", lock.native()}, {"error", ec.message()}});
            else log::debug(T, "removed stale session lock", {{"lock", lock.native()}});
        }
    }
    auto program = claude_bin::resolve_opt();
    if (!program) {
        log::warn(T, "claude not found on PATH or fallback paths");
        return std::unexpected(common::Error::not_found("claude CLI not found"));
    }
    log::debug(T, "resolved claude", {{"path", program->native()}});
    auto invocation = claude_bin::build_pty_command_builder(*program);
    invocation.args = {resuming ? "--resume" : "--session-id", session_id};
    if (skip_permissions) invocation.args.push_back("--dangerously-skip-permissions");
    std::optional<fs::path> overlay;
    nlohmann::json overlay_settings = nlohmann::json::object();
    if (auto installed = usage_snapshot::ensure_installed(); !installed) {
        log::warn(T, "usage_snapshot install failed; spawning claude without overlay", {{"error", installed.error()}});
    } else if (auto root = storage::kestrune_dir()) {
        overlay = *root / "claude-overlay-settings.json";
        if (auto bytes = common::file::read(*overlay))
            if (auto parsed = common::json::parse(*bytes); parsed && parsed->is_object()) overlay_settings = std::move(*parsed);
    }
    // The CLI keeps the last --settings alone: a trusted folder's copy takes the overlay in.
    auto trust = project_trust::launch(cwd, overlay_settings);
    for (auto& a : trust.claude_args) invocation.args.push_back(std::move(a));
    for (auto& [k, v] : trust.claude_env) invocation.env[k] = std::move(v);
    engine_settings::keep_own_keys(invocation, engine_settings::Engine::claude);
    if (overlay) {
        if (!trust.claude_settings) {
            invocation.args.push_back("--settings");
            invocation.args.push_back(common::text::utf8_lossy(overlay->native()));
            log::debug(T, "passing --settings overlay");
        }
        const fs::path root = overlay->parent_path();
        const auto mcp = root / "claude-mcp-config.json";
        std::error_code ec;
        if (fs::exists(mcp, ec)) {
            invocation.args.push_back("--mcp-config");
            invocation.args.push_back(common::text::utf8_lossy(mcp.native()));
            log::debug(T, "passing --mcp-config");
        }
    }
    invocation.cwd = cwd;
    const std::string project = state::project_id_for_path(cwd);
    if (const char* home = std::getenv("HOME"); home && common::text::is_valid_utf8(home)) {
        const fs::path base = fs::path(home) / ".kestrune";
        const fs::path dashboard = base / "projects" / project / "dashboard.html";
        std::error_code ec;
        fs::create_directories(dashboard.parent_path(), ec);
        log::debug(T, "injecting KESTRUNE_DASHBOARD_PATH (project-level)");
        invocation.env["KESTRUNE_DASHBOARD_PATH"] = dashboard.native();
        invocation.env["KESTRUNE_SESSION_ID"] = session_id;
        invocation.env["KESTRUNE_PROJECT_ID"] = project;
        invocation.env["KESTRUNE_WORKFLOWS_PATH"] = (base / "workflows.json").native();
        invocation.env["KESTRUNE_VARIABLES_PATH"] = (base / "variables.json").native();
    }
    return start(id, std::move(invocation), cols, rows, session_id, true, std::move(on_data));
}

std::shared_ptr<PtyHandle> TerminalManager::find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

std::expected<void, common::Error> TerminalManager::write(const std::string& id, std::string_view bytes) {
    // The handle is taken under the map's lock and written outside it: a terminal that reads
    // nothing blocks only its own writers.
    auto handle = find(id);
    if (!handle) return std::unexpected(common::Error::not_found("no such terminal"));
    log::debug(T, "pty write", {{"bytes", bytes.size()}});
    std::lock_guard lock(handle->writer_mu);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(handle->master.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::Error::io(common::errno_text(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, common::Error> TerminalManager::type_prompt(const std::string& id, std::string_view prompt) {
    auto handle = find(id);
    if (!handle) return std::unexpected(common::Error::not_found("no such terminal"));
    if (!handle->claude) return std::unexpected(common::Error::conflict("Only a Claude terminal takes a prompt: it was not sent."));
    if (auto refused = typed_prompt_refusal(prompt)) {
        log::warn(T, "typed prompt refused", {{"id", id}, {"bytes", prompt.size()}});
        return std::unexpected(common::Error::invalid(std::move(*refused)));
    }
    return write(id, std::string(prompt) + "\r");
}

void TerminalManager::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
    auto handle = find(id);
    if (!handle) {
        log::warn(T, "resize: no such terminal", {{"id", id}});
        return;
    }
    log::debug(T, "pty resize", {{"cols", cols}, {"rows", rows}});
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    ::ioctl(handle->master.get(), TIOCSWINSZ, &size);
}

void TerminalManager::kill(const std::string& id) {
    std::shared_ptr<PtyHandle> handle;
    {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        if (it != map_.end()) {
            handle = std::move(it->second);
            map_.erase(it);
        }
    }
    if (!handle) {
        log::warn(T, "kill: no such terminal", {{"id", id}});
        return;
    }
    log::info(T, "pty kill", {{"id", id}});
    hang_up(*handle->child);
    handle->child->end_group(KILL_GRACE);
}

void TerminalManager::kill_all_blocking() {
    std::map<std::string, std::shared_ptr<PtyHandle>> taken;
    {
        std::lock_guard lock(mu_);
        taken.swap(map_);
    }
    if (taken.empty()) return;
    for (auto& [id, handle] : taken) {
        log::info(T, "killing on exit", {{"id", id}});
        hang_up(*handle->child);
    }
    const auto deadline = std::chrono::steady_clock::now() + KILL_GRACE;
    for (auto& [id, handle] : taken) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        handle->child->end_group(std::max(left, std::chrono::milliseconds(0)));
    }
    log::info(T, "all pty children killed", {{"count", taken.size()}});
}

std::optional<std::string> TerminalManager::get_session_id(const std::string& id) const {
    auto handle = find(id);
    return handle ? handle->session_id : std::nullopt;
}

std::optional<pid_t> TerminalManager::child_pid(const std::string& id) const {
    auto handle = find(id);
    if (!handle || !handle->child) return std::nullopt;
    return handle->child->pid();
}

std::vector<std::pair<std::string, pid_t>> TerminalManager::claude_pids() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, pid_t>> out;
    for (const auto& [id, handle] : map_)
        if (handle->child && handle->claude) out.emplace_back(id, handle->child->pid());
    return out;
}

std::optional<std::string> TerminalManager::find_term_by_session(std::string_view session_id) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, handle] : map_)
        if (handle->session_id && *handle->session_id == session_id) return id;
    return std::nullopt;
}

std::optional<std::string> TerminalManager::find_running(TerminalKind kind, std::string_view key) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, handle] : map_) {
        const auto& named = kind == TerminalKind::claude ? handle->session_id : handle->tab;
        if (handle->claude == (kind == TerminalKind::claude) && named == key && !handle->child->exited()) return id;
    }
    return std::nullopt;
}

std::vector<RunningTerminal> TerminalManager::running() const {
    std::lock_guard lock(mu_);
    std::vector<RunningTerminal> out;
    for (const auto& [id, handle] : map_) {
        const auto& tab = handle->claude ? handle->session_id : handle->tab;
        if (!tab || !handle->child || handle->child->exited()) continue;
        out.push_back({id, handle->claude ? TerminalKind::claude : TerminalKind::shell, *tab, handle->cwd, handle->skip_permissions});
    }
    return out;
}

void TerminalManager::follow_session(std::string_view from, std::string_view to) {
    std::lock_guard lock(mu_);
    for (const auto& [id, handle] : map_)
        if (handle->claude && handle->session_id == from && !handle->child->exited()) {
            log::info(T, "a Claude terminal's conversation moved", {{"id", id}, {"from", from}, {"to", to}});
            handle->session_id = std::string(to);
        }
}

std::shared_ptr<OutputReplay> TerminalManager::replay_of(const std::string& id) const {
    auto handle = find(id);
    return handle ? handle->replay : nullptr;
}

void TerminalManager::set_elsewhere(Elsewhere elsewhere) {
    std::lock_guard lock(mu_);
    elsewhere_ = std::move(elsewhere);
}

std::optional<common::Error> TerminalManager::held_elsewhere(std::string_view session_id) const {
    Elsewhere check;
    {
        std::lock_guard lock(mu_);
        check = elsewhere_;
    }
    return check ? check(session_id) : std::nullopt;
}

std::size_t TerminalManager::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

} // namespace app::sessions
