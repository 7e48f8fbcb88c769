#include "sessions/terminals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <thread>
#include <vector>

#include "accounts/usage_snapshot.hpp"
#include "base/claude_bin.hpp"
#include "base/claude_paths.hpp"
#include "base/engine_settings.hpp"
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
#include "sessions/scrollback.hpp"
#include "sessions/typed_prompt.hpp"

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

OutputReplay::OutputReplay(std::string_view seed) {
    if (!seed.empty()) add(seed, [](std::string_view) {});
}

void OutputReplay::add(std::string_view text, const std::function<void(std::string_view)>& send) {
    std::lock_guard lock(mu_);
    if (!ring_) ring_.reset(new char[KEPT]); // its pages cost only once written
    added_ += text.size();
    std::string_view in = text;
    if (in.size() >= KEPT) {
        cut_ = cut_ || size_ > 0 || in.size() > KEPT;
        in.remove_prefix(in.size() - KEPT);
        std::memcpy(ring_.get(), in.data(), KEPT);
        start_ = 0;
        size_ = KEPT;
    } else {
        const std::size_t end = (start_ + size_) % KEPT;
        const std::size_t first = std::min(in.size(), KEPT - end);
        std::memcpy(ring_.get() + end, in.data(), first);
        std::memcpy(ring_.get(), in.data() + first, in.size() - first);
        if (size_ + in.size() > KEPT) {
            start_ = (start_ + size_ + in.size() - KEPT) % KEPT;
            size_ = KEPT;
            cut_ = true;
        } else {
            size_ += in.size();
        }
    }
    send(text);
}

namespace {

// The ring's kept bytes as its two halves, found in as one text.
struct Halves {
    std::string_view a, b;
    std::size_t size() const { return a.size() + b.size(); }
    char operator[](std::size_t i) const { return i < a.size() ? a[i] : b[i - a.size()]; }
    std::size_t find(char c) const {
        if (auto p = a.find(c); p != std::string_view::npos) return p;
        const auto q = b.find(c);
        return q == std::string_view::npos ? q : a.size() + q;
    }
    // The last `c` at or before `pos`.
    std::size_t rfind(char c, std::size_t pos) const {
        if (pos >= a.size())
            if (auto q = b.rfind(c, pos - a.size()); q != std::string_view::npos) return a.size() + q;
        return a.rfind(c, std::min(pos, a.size()));
    }
    Halves from(std::size_t at) const {
        return at <= a.size() ? Halves{a.substr(at), b} : Halves{b.substr(at - a.size()), {}};
    }
};

} // namespace

std::pair<std::string_view, std::string_view> OutputReplay::pieces(std::size_t lines) const {
    const std::size_t first = std::min(size_, KEPT - start_);
    const Halves all{{ring_.get() + start_, first}, {ring_.get(), size_ - first}};
    std::size_t from = 0;
    if (cut_) {
        // Cut at a line's start; with no line in the ring, at a character's.
        if (auto nl = all.find('\n'); nl != std::string_view::npos) from = nl + 1;
        else
            while (from < all.size() && (static_cast<unsigned char>(all[from]) & 0xC0) == 0x80) ++from;
    }
    if (lines > 0 && all.size() > from) {
        // A final line feed ends the last line, it does not begin another.
        std::size_t at = all.size() - 1;
        for (std::size_t n = 0; n < lines && at != std::string_view::npos; ++n) {
            const auto nl = at > from ? all.rfind('\n', at - 1) : std::string_view::npos;
            at = nl == std::string_view::npos || nl < from ? std::string_view::npos : nl;
        }
        if (at != std::string_view::npos) from = at + 1;
    }
    const Halves kept = all.from(from);
    return {kept.a, kept.b};
}

std::string OutputReplay::joined(std::size_t lines) const {
    const auto [a, b] = pieces(lines);
    std::string all;
    all.reserve(a.size() + b.size());
    all.append(a).append(b);
    return all;
}

void OutputReplay::replay(const std::function<void(std::string_view)>& send, std::size_t lines) {
    std::lock_guard lock(mu_);
    send(ring_ ? joined(lines) : std::string());
}

std::string OutputReplay::kept(std::size_t lines) const {
    std::lock_guard lock(mu_);
    return ring_ ? joined(lines) : std::string();
}

void OutputReplay::store_as(std::string project, std::string key) {
    std::lock_guard store(store_mu_);
    store_.emplace(std::move(project), std::move(key));
    std::lock_guard lock(mu_);
    stored_ = true;
}

void OutputReplay::restore_as(std::string_view from, std::string_view to) {
    std::lock_guard store(store_mu_);
    if (!store_ || store_->second != from) return;
    store_->second = std::string(to);
    std::lock_guard lock(mu_);
    saved_ = 0; // the new name has no file yet
}

bool OutputReplay::forget(std::string_view project, std::string_view key) {
    std::lock_guard store(store_mu_);
    if (!store_ || store_->first != project || store_->second != key) return false;
    store_.reset();
    std::lock_guard lock(mu_);
    stored_ = false;
    return true;
}

bool OutputReplay::unsaved() const {
    std::lock_guard lock(mu_);
    return stored_ && added_ != saved_;
}

std::expected<void, common::Error> OutputReplay::save() {
    std::lock_guard store(store_mu_);
    if (!store_) return {};
    // Written from the ring itself, under its lock: a copy of 4 MiB per write would stay with the
    // writing thread's allocator. Only a replay asked meanwhile waits; the reader is the writer.
    std::lock_guard lock(mu_);
    if (added_ == saved_ || !ring_) return {};
    const auto [a, b] = pieces(0);
    const std::string_view both[] = {a, b};
    if (auto done = scrollback::save(store_->first, store_->second, both); !done) return done;
    saved_ = added_;
    return {};
}

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

namespace {

void save_history(OutputReplay& replay, const std::string& id) {
    if (auto saved = replay.save(); !saved) log::warn(T, "terminal history not written", {{"id", id}, {"error", saved.error()}});
}

void reader_loop(std::stop_token stop, int master, int wake, std::string id, bool claude, DataCallback on_data,
                 std::shared_ptr<common::process::Child> child, std::shared_ptr<OutputReplay> replay) {
    using clock = std::chrono::steady_clock;
    const std::string_view prefix = claude ? "claude " : "";
    char buf[4096];
    // The history is written once the output rests, and every SAVE_EVERY while it flows on.
    auto last_output = clock::now();
    auto last_try = last_output;
    for (;;) {
        int timeout = -1;
        if (replay && replay->unsaved()) {
            auto due = last_try + TerminalManager::SAVE_EVERY;
            if (last_output > last_try) due = std::min(due, last_output + TerminalManager::SAVE_QUIET);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, TerminalManager::SAVE_EVERY.count()));
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop.stop_requested() || (fds[1].revents & POLLIN)) break;
        if (ready == 0) {
            last_try = clock::now();
            save_history(*replay, id);
            continue;
        }
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            try {
                on_data(id, std::string_view(buf, static_cast<std::size_t>(n)), stop);
            } catch (const std::exception& e) {
                log::warn(T, "data callback failed", {{"id", id}, {"error", e.what()}});
            }
            last_output = clock::now();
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
    // Whatever ends the terminal (its child, a kill, the app's exit), its history is whole.
    if (replay) save_history(*replay, id);
    log::debug(T, std::string(prefix) + "reader exit", {{"id", id}});
}

void hang_up(common::process::Child& child) { child.kill_group(SIGHUP); }

} // namespace

TerminalManager::TerminalManager() = default;
TerminalManager::~TerminalManager() { kill_all_blocking(); }

std::expected<void, common::Error> TerminalManager::start(const std::string& id, common::process::Spec invocation,
                                                        std::uint16_t cols, std::uint16_t rows,
                                                        std::optional<std::string> session_id, bool claude,
                                                        DataCallback on_data, std::shared_ptr<OutputReplay> replay) {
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
    handle->replay = replay;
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
         child = handle->child, replay = std::move(replay)](std::stop_token stop) mutable {
            reader_loop(stop, master, wake, std::move(id), claude, std::move(on_data), std::move(child), std::move(replay));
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
                       ? spawn_claude(id, cwd, cols, rows, skip_permissions, std::move(resume), std::move(on_data), std::move(replay))
                       : spawn_shell(id, cwd, cols, rows, std::move(on_data), std::move(replay));
    if (!started) return started;
    std::lock_guard lock(mu_);
    if (auto it = map_.find(id); it != map_.end()) {
        it->second->tab = tab;
        it->second->cwd = cwd;
        it->second->skip_permissions = kind == TerminalKind::claude && skip_permissions;
    }
    return started;
}

std::expected<void, common::Error> TerminalManager::spawn_shell(const std::string& id, const fs::path& cwd,
                                                              std::uint16_t cols, std::uint16_t rows,
                                                              DataCallback on_data, std::shared_ptr<OutputReplay> replay) {
    log::info(T, "spawn_shell", {{"id", id}, {"cwd", cwd.native()}, {"cols", cols}, {"rows", rows}});
    const char* env_shell = std::getenv("SHELL");
    const std::string shell = env_shell && common::text::is_valid_utf8(env_shell) ? env_shell : "/bin/zsh";
    log::debug(T, "resolved shell", {{"shell", shell}});
    common::process::Spec invocation{.program = shell, .cwd = cwd};
    return start(id, std::move(invocation), cols, rows, std::nullopt, false, std::move(on_data), std::move(replay));
}

std::expected<void, common::Error> TerminalManager::spawn_claude(const std::string& id, const fs::path& cwd,
                                                               std::uint16_t cols, std::uint16_t rows,
                                                               bool skip_permissions, std::optional<std::string> resume,
                                                               DataCallback on_data, std::shared_ptr<OutputReplay> replay) {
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
    return start(id, std::move(invocation), cols, rows, session_id, true, std::move(on_data), std::move(replay));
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
    std::vector<std::shared_ptr<OutputReplay>> moved;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, handle] : map_)
            if (handle->claude && handle->session_id == from && !handle->child->exited()) {
                log::info(T, "a Claude terminal's conversation moved", {{"id", id}, {"from", from}, {"to", to}});
                handle->session_id = std::string(to);
                if (handle->replay) moved.push_back(handle->replay);
            }
    }
    // Outside the map's lock: a history being written holds its replay's.
    for (const auto& replay : moved) replay->restore_as(from, to);
}

void TerminalManager::forget_history(std::string_view project, std::string_view key) {
    std::vector<std::shared_ptr<OutputReplay>> all;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, handle] : map_)
            if (handle->replay) all.push_back(handle->replay);
    }
    for (const auto& replay : all) replay->forget(project, key);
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
