/*
 * Keeps the registry of running chat children, one per terminal id, and one watcher thread that
 * sees them end. Turns go in through deliver, which marks the child busy under mu and then writes
 * to its stdin with mu released. A child leaves the registry through retire, reap_idle, on_exit or
 * kill_all_blocking, and whichever removes the entry also ends the process group. Before a child
 * is registered, a claim in starting_ reserves its conversation, so that two terminals do not run
 * the same one. Lock order is mu first, then watch_mu_ or locked_mu; the watcher holds none of
 * them while it handles an exit.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/log.hpp"
#include "base/machine_codes.hpp"
#include "chat/chat.hpp"
#include "chat/launch_options.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/stream_json.hpp"

namespace app::chat {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view CHAT_LOG = "kestrune::chat";
// 21,600,000 ms / 3,600,000 = 6 hours: how long running background tasks can hold off the idle
// reaper.
constexpr std::int64_t TASKS_SPARE_MS = 21'600'000;
constexpr auto HEARTBEAT_TICK = 1s;
constexpr auto REAPER_TICK = 60s;
constexpr auto QUEUE_TICK = 250ms;
// How long on_exit holds up the watcher thread for a dead child's readers to finish.
constexpr auto DRAIN_LIMIT = 2s;

// Guards the set below, and is taken inside mu by term_identity, so nothing holding it may take
// mu.
std::mutex locked_mu;
// Terminal ids are only added, so a terminal stays locked for the life of the process. The
// transparent comparator lets a string_view be looked up without building a string.
std::set<std::string, std::less<>>& locked() {
    static std::set<std::string, std::less<>> terms;
    return terms;
}

// An exit with status 1 reads "Some(1)"; a death by signal has no status and reads "None".
std::string exit_code_debug(const common::process::Child& p, int status) {
    return p.signalled() ? "None" : "Some(" + std::to_string(status) + ")";
}

} // namespace

common::Error session_dead(std::string text) { return codes::failure(common::ErrorKind::gone, codes::SESSION_DEAD, std::move(text)); }

bool term_is_locked(std::string_view term_id) {
    std::lock_guard lock(locked_mu);
    return locked().contains(term_id);
}

void lock_term(std::string_view term_id) {
    std::lock_guard lock(locked_mu);
    locked().emplace(term_id);
}

// The lambdas hold a bare this, so the port must not be used once the manager is gone.
TurnQueue::Port ChatManager::queue_port() {
    return {.deliver = [this](std::string_view term_id, std::string line, TurnSource source) { return deliver(term_id, std::move(line), source); },
            .in_flight = [this](std::string_view term_id) { return is_in_flight(term_id); },
            .touch = [this](std::string_view term_id) { touch_activity(term_id); },
            .wake = [this] { wake(); },
            .shell = [this] { return shell(); },
            .now_ms = [this] { return clock_.now_ms(); }};
}

// Non-blocking, so neither a wake nor the loop's read can hang. Shared, so a waker handed out
// earlier still has an open descriptor after the manager ends.
ChatManager::ChatManager(const common::Clock& clock)
    : clock_(clock), wake_fd_(std::make_shared<common::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

// The watcher goes first, since its idle pass can still start threads in reapers_; the readers go
// last.
ChatManager::~ChatManager() {
    stop_watch();
    reapers_.close();
    std::lock_guard lock(readers_mu_);
    readers_.clear();
}

// The first shell given stays; later calls change nothing. It is stored before the thread starts,
// so the loop can already emit. The thread starts once only: after stop_watch, another attach does
// not bring it back.
void ChatManager::attach(shell::Shell& shell) {
    shell::Shell* none = nullptr;
    shell_.compare_exchange_strong(none, &shell);
    std::call_once(started_, [this] { thread_ = std::jthread([this](std::stop_token stop) { loop(stop); }); });
}

void ChatManager::stop_watch() {
    // Woken, not left to its poll's timeout: the app ends as soon as its last input is handled.
    thread_.request_stop();
    wake();
    // Assigning an empty jthread joins the old one, so this returns after the loop has. It must
    // not run on the watcher thread, nor with a lock held that the loop may be waiting for.
    thread_ = {};
}

namespace {

// The eventfd adds up its writes, so several wakes before the next read count as one. A failed
// write can be ignored: a full counter already leaves the descriptor readable.
void signal(const common::UniqueFd& fd) {
    const std::uint64_t one = 1;
    if (fd) (void)::write(fd.get(), &one, sizeof one);
}

} // namespace

void ChatManager::wake() { signal(*wake_fd_); }

// Captures the shared descriptor instead of this, so the function may be called after the manager
// is destroyed.
std::function<void()> ChatManager::waker() const {
    return [fd = wake_fd_] { signal(*fd); };
}

// Hands a process to the watcher. Without end_at the entry waits for the exit alone; with it, the
// group is ended at that time at the latest. An empty term_id means no terminal is to be told.
void ChatManager::watch(std::string term_id, std::shared_ptr<common::process::Child> process, common::UniqueFd pidfd,
                        std::optional<std::chrono::steady_clock::time_point> end_at) {
    {
        std::lock_guard lock(watch_mu_);
        watches_.push_back({std::move(term_id), std::move(process), std::move(pidfd), end_at});
    }
    // The poll in progress does not know the new pidfd; waking it makes the loop rebuild its list.
    wake();
}

// Ends a process without making the caller wait, when it can: by the watcher if there is a handle
// and a thread, else on a thread of its own, and if that cannot start, here, blocking for up to
// the grace.
void ChatManager::reap_in_background(std::shared_ptr<common::process::Child> process, std::chrono::milliseconds grace) {
    if (!process) return;
    common::UniqueFd pidfd = process->handle();
    if (!pidfd || !thread_.joinable()) {
        // Already reaped (only its tree is left to end), or no watcher.
        if (auto started = reapers_.start(common::spawn_owned, "chat-reap", [process, grace](std::stop_token) { (void)process->end_group(grace); },
                                          "chat closing");
            !started)
            (void)process->end_group(grace);
        return;
    }
    // The empty id makes the loop end the group and skip on_exit, so no chat_exit comes from this
    // path.
    watch("", std::move(process), std::move(pidfd), clock_.steady_now() + grace);
}

void ChatManager::keep_reader(std::unique_ptr<session_state::SmallThread> reader) {
    // Declared before the lock, so it is destroyed after the lock is released: finished readers
    // are torn down without holding up others who need readers_mu_.
    std::vector<std::unique_ptr<session_state::SmallThread>> finished;
    std::lock_guard lock(readers_mu_);
    // Unfinished readers move to the front and done starts the finished tail; with states running,
    // done, running, two stay and one is taken out.
    auto done = std::partition(readers_.begin(), readers_.end(), [](const auto& r) { return !r->done(); });
    std::move(done, readers_.end(), std::back_inserter(finished));
    readers_.erase(done, readers_.end());
    readers_.push_back(std::move(reader));
}

namespace {

// On SIGTERM claude writes its last lines and ends its tools.
void ask_to_stop(ChatChild& child) {
    // Marked before the signal goes out, so that the exit is not taken for one nobody asked for.
    if (child.tracker) child.tracker->request_exit();
    if (child.io) child.io->in_flight = false;
    if (child.process) (void)child.process->kill_group(SIGTERM);
}

// Whether the process the handle names has ended within `limit`; one already reaped has.
bool ended_within(const common::UniqueFd& handle, std::chrono::milliseconds limit) {
    // No handle means the process was already reaped.
    if (!handle) return true;
    pollfd p{handle.get(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    // A pidfd turns readable when its process ends; only a timeout, rc 0, means it is still
    // running.
    return rc != 0;
}

} // namespace

// Needs mu held by the caller. The watcher gets its own share of the process, so the record may be
// moved or dropped right after.
void ChatManager::stop_locked(ChatChild& child) {
    ask_to_stop(child);
    if (child.process) reap_in_background(child.process, STOP_GRACE);
}

// Takes the child out and waits for its end, so a successor can start when this returns. Gives
// none for an unknown terminal. The waits happen with mu released, and no chat_exit is emitted.
std::optional<ChatChild> ChatManager::retire(std::string_view term_id) {
    std::optional<ChatChild> removed;
    common::UniqueFd handle;
    {
        std::lock_guard lock(mu);
        auto it = children.find(term_id);
        if (it == children.end()) return std::nullopt;
        // Out of the registry before the signal: when the watcher sees the exit, on_exit finds no
        // entry and leaves the rest to this method.
        auto node = children.extract(it);
        if (node.mapped().process) handle = node.mapped().process->handle();
        ask_to_stop(node.mapped());
        removed = std::move(node.mapped());
    }
    const auto& process = removed->process;
    if (!process) return removed;
    // Gone, its group and its tools with it, before its successor starts or its tab closes: never
    // two writers of one conversation. The wait is bounded: a child the system keeps is left to
    // the background.
    if (!ended_within(handle, STOP_GRACE)) {
        (void)process->kill_group(SIGKILL);
        if (!ended_within(handle, REAP_WAIT)) {
            log::warn(CHAT_LOG, "a stopped chat child is not reaped yet — left to the background reaper", {{"term_id", term_id}});
            reap_in_background(process);
            return removed;
        }
    }
    (void)process->end_group(std::chrono::milliseconds(0));
    return removed;
}

namespace {

// The assistant's key cannot be a session id, which has no colon.
constexpr std::string_view ASSISTANT_KEY = "profile:agents-assistant";

// The views point into c, so they must not outlive it. A conversation with neither a session id
// nor the assistant flag has no keys and cannot be claimed.
std::vector<std::string_view> keys_of(const Conversation& c) {
    std::vector<std::string_view> keys;
    if (c.session_id) keys.push_back(*c.session_id);
    if (c.assistant) keys.push_back(ASSISTANT_KEY);
    return keys;
}

// The first test is needed because two empty optionals compare equal: without it, a child with no
// session id yet would match a conversation that has none.
bool runs(const ChatChild& child, const Conversation& c) {
    return (c.session_id && child.session_id == c.session_id) || (c.assistant && child.profile == launch_options::ASSISTANT);
}

} // namespace

// Needs mu. Looks at running children first, then at those still starting; except is the asking
// terminal, which does not stand in its own way.
std::optional<std::string> ChatManager::holder_locked(const Conversation& c, std::string_view except) const {
    for (const auto& [term, child] : children)
        if (term != except && runs(child, c)) return term;
    for (auto key : keys_of(c))
        if (auto it = starting_.find(key); it != starting_.end() && it->second.term_id != except) return it->second.term_id;
    return std::nullopt;
}

// Needs mu, and a holder_locked check before it, because insert_or_assign overwrites. A terminal
// that claims again replaces its own entry: if claim 7 becomes 8, releasing 7 later erases
// nothing.
ConversationClaim ChatManager::claim_locked(const Conversation& c, std::string_view term_id) {
    const auto keys = keys_of(c);
    if (keys.empty()) return {};
    const std::uint64_t id = ++next_claim_;
    for (auto key : keys) starting_.insert_or_assign(std::string(key), Starting{std::string(term_id), id});
    return ConversationClaim(*this, id);
}

// The check and the claim share one lock, so of two terminals asking at once only one gets the
// claim and the other is told who has it.
std::variant<ConversationClaim, LiveChat> ChatManager::claim(const Conversation& c, std::string_view term_id) {
    std::lock_guard lock(mu);
    auto other = holder_locked(c, term_id);
    if (!other) return claim_locked(c, term_id);
    auto it = children.find(*other);
    // Still starting: its child will run the conversation asked for.
    return LiveChat{*other, it != children.end() ? it->second.session_id : c.session_id};
}

// Needs mu. Drops the terminal's claims whatever their id; a ConversationClaim that still holds
// one of them then releases nothing.
void ChatManager::claims_end_locked(std::string_view term_id) {
    std::erase_if(starting_, [&](const auto& e) { return e.second.term_id == term_id; });
}

// Takes mu itself, so a live ConversationClaim must not be destroyed or overwritten by code that
// holds mu.
void ChatManager::release_claim(std::uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(starting_, [&](const auto& e) { return e.second.claim == id; });
}

// The source is emptied so that its destructor releases nothing. claim() depends on this: its
// temporary is destroyed while mu is still held.
ConversationClaim::ConversationClaim(ConversationClaim&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ConversationClaim& ConversationClaim::operator=(ConversationClaim&& other) noexcept {
    if (this != &other) {
        // The claim held until now is given back before the new one is taken over.
        if (manager_) manager_->release_claim(id_);
        manager_ = std::exchange(other.manager_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ConversationClaim::~ConversationClaim() {
    if (manager_) manager_->release_claim(id_);
}

void ChatManager::set_outside(Outside outside) {
    std::lock_guard lock(outside_mu_);
    outside_ = std::move(outside);
}

// Returns a copy, so the callbacks run without outside_mu_ and may be replaced meanwhile.
ChatManager::Outside ChatManager::outside() {
    std::lock_guard lock(outside_mu_);
    return outside_;
}

std::optional<common::Error> ChatManager::held_elsewhere(std::string_view session_id) {
    auto check = outside().elsewhere;
    return check ? check(session_id) : std::nullopt;
}

std::optional<std::string> ChatManager::tab_name(std::string_view session_id) {
    auto name = outside().tab_name;
    return name ? name(session_id) : std::nullopt;
}

// Before a shell is attached the event is dropped; a failed send is only logged.
void ChatManager::emit_chat_exit(std::string_view term_id, const nlohmann::json& payload) {
    auto* sh = shell_.load();
    if (!sh) return;
    if (auto sent = sh->emit("chat_exit", shell::ALL_WINDOWS, payload.dump()); !sent)
        log::warn(CHAT_LOG, "emit chat_exit failed — frontend may not learn the session died", {{"term_id", term_id}, {"error", sent.error()}});
}

// Returns 0 or an errno value. The mutex is held for the whole line, so two senders cannot mix
// their bytes. A pipe may take only part: of 10 bytes, 4 go first and the next round sends the
// other 6.
int ChildIo::write_line(std::string_view line) {
    std::lock_guard lock(stdin_mu);
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = common::process::write_no_sigpipe(stdin_fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as EIO instead of looping without
        // progress.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Sends one line to the child as a new turn. Checks and marks are made under mu, but the write is
// not, as a full pipe can block it and would then hold up every other terminal. A missing child,
// an exited one and a failed write all come back as session_dead.
std::expected<void, common::Error> ChatManager::deliver(std::string_view term_id, std::string line, TurnSource source,
                                                      std::optional<std::string> text) {
    // The newline ends the message for the reader at the other end, so it is added when missing
    // and not doubled.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::shared_ptr<ChildIo> io;
    std::shared_ptr<session_state::Tracker> tracker;
    {
        std::lock_guard lock(mu);
        auto it = children.find(term_id);
        if (it == children.end()) return std::unexpected(session_dead("no chat session " + std::string(term_id)));
        auto& c = it->second;
        // Tests whether there is a status, not its value: an exit with 0 is just as dead. The
        // entry is left for on_exit to remove.
        if (auto status = c.process->try_wait()) {
            c.io->in_flight = false;
            const std::string code = exit_code_debug(*c.process, *status);
            log::warn(CHAT_LOG, "deliver: session already exited", {{"term_id", term_id}, {"code", code}});
            return std::unexpected(session_dead("claude exited (code " + code + ")"));
        }
        const auto now = std::max<std::int64_t>(0, clock_.now_ms());
        c.io->last_output_ms = now;
        c.io->last_user_input_ms = now;
        // Set before mu is released, so the idle reaper passes over this child while the line is
        // being written.
        c.io->in_flight = true;
        // Under the registry's lock: a kill that takes the child after this marks it again.
        c.tracker->clear_exit_request();
        // Own shares keep the pipe and the tracker alive if another thread removes the child
        // before the write.
        io = c.io;
        tracker = c.tracker;
    }
    // Announced before the write, so the start of the turn comes ahead of anything the child
    // answers to it.
    tracker->emit_for(term_id, session_state::edge::TurnStart{source, std::move(text)});
    const int error = io->write_line(line);
    if (error == 0) {
        log::debug(CHAT_LOG, "deliver: line written", {{"term_id", term_id}});
        return {};
    }
    {
        // Looked up again, as the child may have left the registry during the write.
        std::lock_guard lock(mu);
        if (auto it = children.find(term_id); it != children.end()) it->second.io->in_flight = false;
    }
    // Closes the turn opened by TurnStart above, which would otherwise stay open with no answer to
    // come.
    tracker->turn_abort(term_id, "stdin_write_failed");
    const std::string why = common::errno_text(error);
    log::warn(CHAT_LOG, "deliver: stdin write failed", {{"term_id", term_id}, {"error", why}});
    return std::unexpected(session_dead("write stdin: " + why));
}

std::expected<void, common::Error> ChatManager::send_user_text(std::string_view term_id, std::string_view text, TurnSource source) {
    auto line = common::stream_json::user_message_line(nlohmann::json{{"content", text}, {"role", "user"}});
    if (!line) return std::unexpected(std::move(line.error()));
    return deliver(term_id, std::move(*line), source, std::string(text));
}

// None means there is no such terminal, which is different from false, an idle one.
std::optional<bool> ChatManager::is_in_flight(std::string_view term_id) {
    std::lock_guard lock(mu);
    auto it = children.find(term_id);
    if (it == children.end()) return std::nullopt;
    return it->second.io->in_flight.load();
}

void ChatManager::touch_activity(std::string_view term_id) {
    std::lock_guard lock(mu);
    if (auto it = children.find(term_id); it != children.end()) {
        const auto now = std::max<std::int64_t>(0, clock_.now_ms());
        it->second.io->last_output_ms = now;
        it->second.io->last_user_input_ms = now;
    }
}

// True only when the stored id changes, so a repeat of the same id gives false. A different id
// replaces the earlier one.
bool ChatManager::set_session_id_once(std::string_view term_id, std::string_view session_id) {
    std::lock_guard lock(mu);
    auto it = children.find(term_id);
    if (it == children.end() || it->second.session_id == session_id) return false;
    it->second.session_id = std::string(session_id);
    return true;
}

std::optional<bool> ChatManager::skip_permissions_of(std::string_view term_id) {
    std::lock_guard lock(mu);
    auto it = children.find(term_id);
    if (it == children.end()) return std::nullopt;
    return it->second.skip_permissions;
}

// Searches running children only; a conversation that is still starting is found through
// holder_locked.
std::optional<std::string> ChatManager::find_term_by_session(std::string_view session_id) {
    std::lock_guard lock(mu);
    for (const auto& [term, c] : children)
        if (c.session_id == session_id) return term;
    return std::nullopt;
}

std::optional<TermIdentity> ChatManager::term_identity(std::string_view term_id) {
    std::lock_guard lock(mu);
    auto it = children.find(term_id);
    if (it == children.end()) return std::nullopt;
    const bool locked = it->second.profile == "agents-assistant" || term_is_locked(term_id);
    return TermIdentity{it->second.cwd, it->second.session_id, locked};
}

std::optional<pid_t> ChatManager::child_pid(std::string_view term_id) {
    std::lock_guard lock(mu);
    auto it = children.find(term_id);
    if (it == children.end() || !it->second.process) return std::nullopt;
    return it->second.process->pid();
}

std::vector<std::pair<std::string, pid_t>> ChatManager::child_pids() {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, pid_t>> out;
    for (const auto& [term, child] : children)
        if (child.process) out.emplace_back(term, child.process->pid());
    return out;
}

// Gives the fallback at most once. It is cleared before the deadline is checked, so an expired one
// is used up too; at the exact deadline it still counts.
std::optional<ResumeFallback> ChatManager::take_resume_fallback(std::string_view term_id) {
    std::lock_guard lock(mu);
    auto it = children.find(term_id);
    if (it == children.end() || !it->second.resume_fallback) return std::nullopt;
    auto fallback = std::move(*it->second.resume_fallback);
    it->second.resume_fallback.reset();
    if (clock_.steady_now() > fallback.deadline) return std::nullopt;
    return fallback;
}

std::size_t ChatManager::size() {
    std::lock_guard lock(mu);
    return children.size();
}

bool ChatManager::has_child(std::string_view term_id) {
    std::lock_guard lock(mu);
    return children.contains(term_id);
}

// Blocks until every child has ended. Holding mu throughout keeps new turns and new entries out
// until the registry is empty.
void ChatManager::kill_all_blocking() {
    std::size_t count = 0;
    {
        std::lock_guard lock(mu);
        for (auto& [term, c] : children) {
            log::info(CHAT_LOG, "killing on exit", {{"term_id", term}});
            if (c.tracker) c.tracker->request_exit();
            (void)c.process->kill_group(SIGTERM);
        }
        // One grace for all of them, as each writes its last lines at once.
        const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
        for (auto& [term, c] : children) {
            // What is left of the shared grace: if the first child uses 70% of it, the second has
            // 30%. Once it is spent, the floor of 0 ends the rest at once instead of passing a
            // negative time.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            (void)c.process->end_group(std::max(left, std::chrono::milliseconds(0)));
            ++count;
        }
        // With no entries left, exits the watcher still sees lead to no chat_exit.
        children.clear();
        log::info(CHAT_LOG, "all chat children killed", {{"count", count}});
    }
    // Only after mu is released: the watcher may be waiting for mu in on_exit, and joining it with
    // mu held would deadlock.
    stop_watch();
    reapers_.close();
    std::lock_guard lock(readers_mu_);
    readers_.clear();
}

// Ends children whose last user input is older than window_ms and returns how many. Output does
// not count as activity here, but a turn in flight spares the child.
std::size_t ChatManager::reap_idle(std::int64_t window_ms) {
    const std::int64_t now = std::max<std::int64_t>(0, clock_.now_ms());
    std::vector<std::pair<std::string, ChatChild>> ended;
    {
        std::lock_guard lock(mu);
        std::vector<std::string> chosen;
        for (auto& [term, c] : children) {
            if (c.io->in_flight) continue;
            const std::int64_t idle = std::max<std::int64_t>(0, now - c.io->last_user_input_ms.load());
            // With a window of 30 minutes, a child idle for 40 with a task running is spared; at 7
            // hours it is past the 6-hour limit, falls through to the window test and is chosen.
            if (const auto running = c.tracker->running_tasks(); running >= 1 && idle <= TASKS_SPARE_MS) {
                log::debug(CHAT_LOG, "idle reaper spares a session with background tasks", {{"term_id", term}, {"running", running}, {"idle_ms", idle}});
                continue;
            }
            if (idle > window_ms) chosen.push_back(term);
        }
        if (!children.empty()) log::debug(CHAT_LOG, "idle reaper tick", {{"total", children.size()}, {"will_kill", chosen.size()}});
        // A second pass, because extracting an entry inside the loop above would invalidate its
        // iterator.
        for (const auto& term : chosen) {
            auto node = children.extract(term);
            stop_locked(node.mapped());
            ended.emplace_back(term, std::move(node.mapped()));
        }
    }
    // Told after mu is released, so the tracker and the shell are not called under the registry's
    // lock.
    for (auto& [term, c] : ended) {
        const std::int64_t idle = std::max<std::int64_t>(0, now - c.io->last_user_input_ms.load());
        c.tracker->emit_for(term, session_state::edge::Paused{idle});
        log::info(CHAT_LOG, "reaped idle session (no user input in window)", {{"term_id", term}, {"idle_ms", idle}});
        emit_chat_exit(term, {{"code", nullptr}, {"idle_ms", idle}, {"subtype", "idle"}, {"term_id", term}, {"type", "exit"}});
    }
    return ended.size();
}

// Runs on the watcher thread. The process pointer is compared as well as the id, since the same
// terminal may already have a new child.
void ChatManager::on_exit(const Watch& w) {
    std::shared_ptr<ChildIo> io;
    {
        std::lock_guard lock(mu);
        auto it = children.find(w.term_id);
        if (it == children.end() || it->second.process != w.process) return; // ended or replaced by the app
        io = it->second.io;
    }
    // Its last lines first: a refused resume respawns the terminal from its stderr reader.
    if (!io->wait_drained(DRAIN_LIMIT)) log::debug(CHAT_LOG, "exit before the readers drained", {{"term_id", w.term_id}});
    std::optional<ChatChild> record;
    {
        // Checked again because mu was free during the drain, and a reader may have replaced the
        // child in that time.
        std::lock_guard lock(mu);
        auto it = children.find(w.term_id);
        if (it == children.end() || it->second.process != w.process) return; // ended or replaced by the app
        record = std::move(it->second);
        children.erase(it);
    }
    // Ended by itself (a crash): what it started, in its group or in sessions of their own, ends with it.
    const int status = w.process->end_group(std::chrono::milliseconds(0));
    // An exit with status 1 gives code 1; a death by signal gives null.
    const nlohmann::json code = w.process->signalled() ? nlohmann::json(nullptr) : nlohmann::json(status);
    log::info(CHAT_LOG, "child exited", {{"term_id", w.term_id}, {"code", code.dump()}});
    std::optional<std::int32_t> c;
    if (!code.is_null()) c = status;
    // The generation tells this child from a later one in the same terminal. An empty result means
    // it was replaced, and then no chat_exit goes out.
    const auto requested = record->tracker->child_exited(w.term_id, c, record->generation);
    if (!requested) {
        log::debug(CHAT_LOG, "exit of a child already replaced", {{"term_id", w.term_id}});
        return;
    }
    emit_chat_exit(w.term_id, {{"code", code}, {"requested", *requested}, {"term_id", w.term_id}, {"type", "exit"}});
}

// Ticks every tracker and returns whether another beat is needed. The trackers are copied out
// first, so they are ticked without mu.
bool ChatManager::heartbeats() {
    std::vector<std::pair<std::string, std::shared_ptr<session_state::Tracker>>> live;
    {
        std::lock_guard lock(mu);
        for (const auto& [term, c] : children) live.emplace_back(term, c.tracker);
    }
    bool open = false;
    // The |= evaluates its right side each time; a short-circuiting || would skip the trackers
    // after the first open turn.
    for (auto& [term, t] : live) open |= t->tick_heartbeat(term);
    return open;
}

// One poll waits for wakes, child exits and the nearest deadline. Each round rebuilds the list,
// sleeps, collects ended watches, handles them, then runs whatever timers are due.
void ChatManager::loop(std::stop_token stop) {
    using Instant = std::chrono::steady_clock::time_point;
    common::set_thread_name("chat-watch");
    log::info(CHAT_LOG, "idle reaper started", {{"timeout_ms", idle_window_ms_.load()}, {"tick_secs", 60}});
    auto next_reap = clock_.steady_now() + REAPER_TICK;
    // Due while a turn may be open or held; none while every tab idles.
    std::optional<Instant> next_beat = clock_.steady_now() + HEARTBEAT_TICK, next_queue;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
        fds.clear();
        // Slot 0 is the wake descriptor; watched children start at 1, which the collecting loop
        // below relies on.
        fds.push_back({wake_fd_->get(), POLLIN, 0});
        {
            std::lock_guard lock(watch_mu_);
            for (const auto& w : watches_) fds.push_back({w.pidfd.get(), POLLIN, 0});
        }
        Instant due = next_reap;
        for (const auto& d : {next_beat, next_queue})
            if (d) due = std::min(due, *d);
        {
            std::lock_guard lock(watch_mu_);
            for (const auto& w : watches_)
                if (w.end_at) due = std::min(due, *w.end_at);
        }
        // Rounded up, so the poll does not return just before the deadline and spin: 249.3 ms left
        // becomes 250. An overdue deadline gives 0, and the longest sleep is 60,000 ms.
        const auto wait = std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(due - clock_.steady_now()).count(), 0,
                                                   std::chrono::milliseconds(REAPER_TICK).count());
        const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (stop.stop_requested()) break;
        auto now = clock_.steady_now();
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            // Reading sets the counter back to 0; otherwise the next poll would return at once.
            std::uint64_t n;
            (void)::read(wake_fd_->get(), &n, sizeof n);
            // Woken: a turn may have opened or been held.
            if (!next_beat) next_beat = now + HEARTBEAT_TICK;
            if (!next_queue && queue.holding()) next_queue = now + QUEUE_TICK;
        }
        std::vector<Watch> ended;
        {
            std::lock_guard lock(watch_mu_);
            for (std::size_t i = 1; rc > 0 && i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // Matched by descriptor, not by position, since each erase shifts the entries
                // after it.
                auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.pidfd.get() == fds[i].fd; });
                if (it == watches_.end()) continue;
                ended.push_back(std::move(*it));
                watches_.erase(it);
            }
            // Its grace over: what is left goes.
            for (auto it = watches_.begin(); it != watches_.end();) {
                // An entry whose process has exited was already moved out above, so it is not
                // handled twice when its time is also up.
                if (it->end_at && now >= *it->end_at) {
                    ended.push_back(std::move(*it));
                    it = watches_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Handled with watch_mu_ released: on_exit takes mu, and stop_locked takes watch_mu_ while
        // mu is held, so holding it here could deadlock.
        for (auto& w : ended) {
            if (w.term_id.empty()) (void)w.process->end_group(std::chrono::milliseconds(0));
            else on_exit(w);
        }
        // Read again, as on_exit may have waited up to 2 s for each child.
        now = clock_.steady_now();
        if (next_queue && now >= *next_queue) {
            queue.tick();
            // The timer runs on only while something is held; the next wake starts it again.
            next_queue = queue.holding() ? std::optional<Instant>(now + QUEUE_TICK) : std::nullopt;
        }
        if (next_beat && now >= *next_beat)
            next_beat = heartbeats() ? std::optional<Instant>(now + HEARTBEAT_TICK) : std::nullopt;
        if (now >= next_reap) {
            // Counted from now, not from the missed time, so a long delay leads to one pass and
            // not several in a row.
            next_reap = now + REAPER_TICK;
            if (const auto killed = reap_idle(idle_window_ms_.load()); killed > 0) log::info(CHAT_LOG, "idle reaper killed sessions", {{"killed", killed}});
        }
    }
}

// The window and the queue settings are in place before attach starts the thread that reads them.
// Empty settings leave the queue's own as they are.
void start_idle_reaper(shell::Shell& shell, ChatManager& manager, std::int64_t idle_window_ms, TurnQueue::Settings queue_settings) {
    manager.set_idle_window(idle_window_ms);
    if (queue_settings) manager.queue.set_settings(std::move(queue_settings));
    manager.attach(shell);
}

} // namespace app::chat
