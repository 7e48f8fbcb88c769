/*
 * Runs each chat message as a grok process of its own and keeps the turns of one terminal in
 * sequence. run_turn claims the in_flight flag or queues the message; Turns::run_inner builds the
 * command, spawns it and hands it to a waiter thread; wait_turn judges how the process ended and
 * either replays the prompt on a new session or passes on to the queue. The turn record carries
 * the state these threads share, in atomics and behind separate mutexes for session, prompt, queue
 * and current child. The registry maps terminals to records and owns the waiters.
 */
#include "engines/grok.hpp"
#include "common/error.hpp"
#include "base/machine_codes.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/engine_bins.hpp"
#include "base/engine_settings.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "engines/grok_history.hpp"
#include "engines/grok_watch.hpp"

namespace app::engines::grok {

namespace {

constexpr std::string_view LOG = "kestrune::grok";

// A pidfd keeps naming the same process even after its number is reused. A failed call yields -1,
// which callers have to expect.
common::UniqueFd open_pidfd(pid_t pid) { return common::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A process that exits with status 3 gives "exit:3"; a signal, a negative status or a failed wait
// all give "exit:signal".
std::string exit_reason(const std::expected<Ended, common::Error>& ended) {
    if (!ended || ended->signalled || ended->status < 0) return "exit:signal";
    return "exit:" + std::to_string(ended->status);
}

} // namespace

// The turn operations, friends of the turn record.
struct Turns {
    static std::expected<void, common::Error> run_inner(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& turn_rec,
                                                      std::string term_id, std::string message);
    static void wait_turn(GrokRegistry& registry, std::shared_ptr<GrokSpec> turn_rec, std::string term_id,
                          std::shared_ptr<common::process::Child> child, std::uint64_t turn, std::unique_ptr<Reader> out,
                          std::unique_ptr<Reader> err);
    // False when the replay could not start.
    static bool replay_fresh(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& turn_rec, const std::string& term_id);
    // The message is moved out and the lock released before the caller starts a turn, so new
    // messages can be queued while a process is being spawned.
    static std::optional<std::string> pop(GrokSpec& turn_rec) {
        std::lock_guard lock(turn_rec.pending_mu_);
        if (turn_rec.pending_.empty()) return std::nullopt;
        std::string front = std::move(turn_rec.pending_.front());
        turn_rec.pending_.pop_front();
        return front;
    }
    // The answer can be out of date as soon as the lock is released, so it cannot replace the
    // in_flight claim.
    static bool pending_empty(GrokSpec& turn_rec) {
        std::lock_guard lock(turn_rec.pending_mu_);
        return turn_rec.pending_.empty();
    }
};

GrokSpec::GrokSpec(SpecSettings s, std::string session_id, bool resumed, std::shared_ptr<TurnPort> p)
    : settings(std::move(s)), port(std::move(p)), session_id_(std::move(session_id)) {
    // Decides the first turn's arguments: a resumed record uses --resume at once, a new one first
    // creates its session under the given id.
    has_session = resumed;
}

// Returns a copy, since a replay can replace the id from a waiter thread.
std::string GrokSpec::session_id() {
    std::lock_guard lock(session_mu_);
    return session_id_;
}

void GrokSpec::set_session_id(std::string id) {
    std::lock_guard lock(session_mu_);
    session_id_ = std::move(id);
}

std::string GrokSpec::last_prompt() {
    std::lock_guard lock(prompt_mu_);
    return last_prompt_;
}

std::size_t GrokSpec::pending_size() {
    std::lock_guard lock(pending_mu_);
    return pending_.size();
}

void GrokSpec::kill_current_turn() {
    // Swapping in 0 lets just one of several callers go on to the kill; a later call finds no turn
    // and returns.
    if (pid.exchange(0) == 0) return;
    std::shared_ptr<common::process::Child> child;
    {
        std::lock_guard lock(current_mu_);
        child = current_;
    }
    // Signalled outside the lock. The shared handle keeps the child object alive even if the
    // waiter drops current_ in the meantime.
    if (child) child->kill(SIGKILL);
}

void GrokSpec::retire() {
    {
        std::lock_guard lock(pending_mu_);
        // Emptied before the kill, because the waiter goes on to the queue once the process is
        // gone and would start the next message.
        pending_.clear();
    }
    // Raised before the kill, so the waiter that wakes up sees a requested stop and neither
    // replays the prompt nor reports an abort. With no process running the flag stays down, as it
    // would otherwise count against a later turn.
    if (pid.load() != 0) stop_requested = true;
    kill_current_turn();
}

GrokRegistry::GrokRegistry(Timing timing) : timing_(timing) {}

// Waiter threads hold a reference to this registry, so they are dealt with before its members are
// destroyed.
GrokRegistry::~GrokRegistry() { shutdown(); }

std::shared_ptr<GrokSpec> GrokRegistry::get(std::string_view term_id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(term_id);
    return it == map_.end() ? nullptr : it->second;
}

void GrokRegistry::insert(std::string term_id, std::shared_ptr<GrokSpec> turn_rec) {
    // Declared ahead of the lock and therefore destroyed after it: if this was the last reference,
    // the replaced record is torn down with the mutex already released.
    std::shared_ptr<GrokSpec> old;
    std::lock_guard lock(mu_);
    auto& slot = map_[std::move(term_id)];
    old = std::move(slot);
    slot = std::move(turn_rec);
}

std::shared_ptr<GrokSpec> GrokRegistry::remove(std::string_view term_id) {
    std::lock_guard lock(mu_);
    auto it = map_.find(term_id);
    if (it == map_.end()) return nullptr; // extract(end()) is undefined: it never returned here
    auto node = map_.extract(it);
    // The record is handed to the caller still as it was; taking it off the map does not stop its
    // turn.
    return std::move(node.mapped());
}

bool GrokRegistry::contains(std::string_view term_id) const {
    std::lock_guard lock(mu_);
    return map_.find(term_id) != map_.end();
}

bool GrokRegistry::any_in_flight() const {
    std::lock_guard lock(mu_);
    for (const auto& [_, turn_rec] : map_)
        if (turn_rec->port->in_flight().load()) return true;
    return false;
}

std::vector<std::pair<std::string, std::shared_ptr<GrokSpec>>> GrokRegistry::entries() const {
    std::lock_guard lock(mu_);
    // The copied shared pointers keep the records alive after the lock is released, even if one is
    // removed meanwhile.
    return {map_.begin(), map_.end()};
}

void GrokRegistry::shutdown() {
    // Set before anything is killed: from here run_inner refuses every new turn, so a waiter that
    // moves on to the queue cannot start another process.
    closing_ = true;
    waiters_.refuse_new();
    std::vector<std::shared_ptr<GrokSpec>> turn_recs;
    {
        // Only the copying happens under the lock; the kills below run without it, so they do not
        // hold up other users of the map.
        std::lock_guard lock(mu_);
        for (auto& [_, turn_rec] : map_) turn_recs.push_back(turn_rec);
    }
    // A turn removed from the map may still run: its waiter holds the turn record, not the map.
    for (auto& turn_rec : turn_recs) {
        turn_rec->stop_requested = true;
        turn_rec->kill_current_turn();
    }
    waiters_.close();
}

// Trims but does not change case: " high " becomes "high", while "High" is dropped with a warning
// and the turn runs without the flag. A missing or blank value is dropped silently.
std::optional<std::string> effort_flag(std::optional<std::string_view> effort) {
    if (!effort) return std::nullopt;
    const std::string e(common::text::trim(*effort));
    if (e.empty()) return std::nullopt;
    if (e == "low" || e == "medium" || e == "high" || e == "xhigh") {
        log::info(LOG, "reasoning effort flag", {{"effort", e}});
        return e;
    }
    log::warn(LOG, "unknown grok effort dropped", {{"effort", e}});
    return std::nullopt;
}

std::vector<std::string> turn_args(const SpecSettings& s, std::string_view message, bool resume, std::string_view session_id) {
    // The message is a single argument, whatever spaces or quotes it contains. The session id
    // comes last so that it directly follows --resume or --session-id.
    std::vector<std::string> a{"--no-auto-update", "--cwd", s.cwd.native(), "-p", std::string(message), "--output-format",
                               "streaming-messages-json", "--include-partial-messages", resume ? "--resume" : "--session-id",
                               std::string(session_id)};
    if (s.model) a.insert(a.end(), {"--model", *s.model});
    if (s.skip_permissions) a.insert(a.end(), {"--permission-mode", "bypassPermissions"});
    if (s.rules) a.insert(a.end(), {"--rules", *s.rules});
    if (auto e = effort_flag(s.effort)) a.insert(a.end(), {"--reasoning-effort", *e});
    if (s.trust) a.push_back("--trust");
    return a;
}

bool history_exists(const std::filesystem::path& cwd, std::string_view session_id) {
    auto dir = grok_session_dir(cwd, session_id);
    if (!dir) return false;
    std::error_code ec;
    const auto file = *dir / "chat_history.jsonl";
    // The final test of ec is needed: when file_size fails it returns the largest unsigned value,
    // which would pass as greater than 0, for example if the file vanished after the first check.
    return std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > 0 && !ec;
}

// Expects the caller to have claimed in_flight and leaves the claim in place on failure; run_turn,
// launch_pending and replay_fresh each clear it themselves.
std::expected<void, common::Error> Turns::run_inner(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& turn_rec, std::string term_id,
                                                  std::string message) {
    {
        std::lock_guard lock(turn_rec->prompt_mu_);
        // Kept before anything can fail, since replay_fresh sends this text again when the session
        // turns out to be dead.
        turn_rec->last_prompt_ = message;
    }
    if (registry.closing()) return std::unexpected(common::Error::conflict("the app is exiting"));
    auto bin = grok_bin::resolve();
    if (!bin) return std::unexpected(std::move(bin.error()));
    const std::string session = turn_rec->session_id();
    common::process::Spec cmd{.program = bin->native()};
    cmd.cwd = turn_rec->settings.cwd;
    // Each turn is a grok of its own reading the folder afresh: the owner's answer must still hold
    // for what the folder holds now.
    SpecSettings settings = turn_rec->settings;
    // Narrows a copy, so a refusal now does not change the stored settings. The folder is looked
    // up only when trust was granted in the first place.
    settings.trust = settings.trust && project_trust::launch(settings.cwd).grok_trust;
    // has_session is read here and set further down, after the spawn: a new record's first turn
    // gets --session-id and the next one --resume, while a failed spawn leaves the choice as it
    // was.
    cmd.args = turn_args(settings, message, turn_rec->has_session.load(), session);
    engine_settings::apply_engine_settings(cmd, engine_settings::Engine::grok);
    engine_settings::keep_own_keys(cmd, engine_settings::Engine::grok);
    cmd.in = common::process::Stdio::Null;
    cmd.out = cmd.err = common::process::Stdio::Pipe;
    auto spawned = common::process::spawn(cmd);
    if (!spawned) return std::unexpected(common::Error::io("spawn grok: " + spawned.error() + " (bin: " + bin->native() + ")"));
    auto child = std::make_shared<common::process::Child>(std::move(*spawned));
    if (!child->stdout_pipe()) return std::unexpected(common::Error::io("grok: no stdout"));
    if (!child->stderr_pipe()) return std::unexpected(common::Error::io("grok: no stderr"));
    {
        std::lock_guard lock(turn_rec->current_mu_);
        // Published before the pid, because stop_turn and kill_current_turn take a nonzero pid as
        // the sign that a child handle is there to fetch.
        turn_rec->current_ = child;
    }
    turn_rec->pid = static_cast<std::uint32_t>(child->pid());
    turn_rec->has_session = true;
    const std::uint64_t turn = turn_rec->port->turn_start();
    log::info(LOG, "grok turn started", {{"term_id", term_id}, {"session", session}, {"model", turn_rec->settings.model.value_or("")}});
    const common::UniqueFd ends = open_pidfd(child->pid());
    auto out = turn_rec->port->read(std::move(child->stdout_pipe()), true, ends.get());
    auto err = turn_rec->port->read(std::move(child->stderr_pipe()), false, ends.get());
    if (!out || !err) log::error(LOG, "failed to spawn thread", {{"term_id", term_id}, {"error", !out ? out.error() : err.error()}});
    auto started = registry.waiters().start(
        [](std::string name, std::function<void(std::stop_token)> body) { return common::spawn_owned(std::move(name), std::move(body)); },
        "grok-wait",
        [&registry, turn_rec, term_id, child, turn, o = std::make_shared<std::unique_ptr<Reader>>(out ? std::move(*out) : nullptr),
         e = std::make_shared<std::unique_ptr<Reader>>(err ? std::move(*err) : nullptr)](std::stop_token) mutable {
            wait_turn(registry, std::move(turn_rec), std::move(term_id), std::move(child), turn, std::move(*o), std::move(*e));
        },
        "the app is exiting");
    if (!started) {
        // Without its waiter nothing would end the turn: it is not left running.
        turn_rec->kill_current_turn();
        (void)child->wait();
        return std::unexpected(common::Error::io("grok: waiter thread: " + started.error()));
    }
    return {};
}

// Runs on the waiter thread, one for each process, and is where a turn is either replayed,
// reported as aborted or simply followed by the next message.
void Turns::wait_turn(GrokRegistry& registry, std::shared_ptr<GrokSpec> turn_rec, std::string term_id,
                      std::shared_ptr<common::process::Child> child, std::uint64_t turn, std::unique_ptr<Reader> out,
                      std::unique_ptr<Reader> err) {
    auto ended = wait_or_detach(*child, *turn_rec, term_id, registry.timing());
    // Every output line reaches the tracker before the turn is judged. A stopped turn's result
    // can come no more: the next turn's result is not taken for it.
    out.reset();
    err.reset();
    turn_rec->port->lines_done(turn);
    // Read before asking whether a newer turn started: a newer turn takes `current_` before its
    // start clears what was seen.
    const bool saw = turn_rec->port->result_seen();
    {
        std::lock_guard lock(turn_rec->current_mu_);
        if (turn_rec->current_ != child) {
            // The result line let the next message start its turn once this process was gone:
            // that turn is judged, and followed by the messages after it, by its own waiter.
            log::info(LOG, "grok turn ended after the next one started", {{"term_id", term_id}});
            return;
        }
        turn_rec->current_.reset();
    }
    // Read and cleared in one step so the stop does not carry over to the next turn. It comes
    // after the check of current_, so the waiter of an older process does not use up a stop meant
    // for the newer one.
    const bool stopped = turn_rec->stop_requested.exchange(false);
    log::info(LOG, "grok turn ended",
              {{"term_id", term_id}, {"status", ended ? std::to_string(ended->status) : ended.error().text}, {"stopped", stopped}});
    if (saw) turn_rec->fresh_retry = false;
    // Cleared even when the turn was stopped, where it has no further effect: a stopped turn is
    // not replayed.
    const bool dead = turn_rec->dead_resume.exchange(false);
    if (dead && !stopped) {
        // A replay that cannot start leaves no turn running: the chat state says the turn ended.
        if (!replay_fresh(registry, turn_rec, term_id)) turn_rec->port->turn_abort(exit_reason(ended));
        if (!turn_rec->last_prompt().empty()) return;
    } else if (!dead && !stopped && !saw) {
        // Covers a process that ended by itself without a result, for example with status 1, which
        // is reported as "exit:1".
        turn_rec->port->turn_abort(exit_reason(ended));
    }
    launch_pending(registry, turn_rec, term_id);
}

// Gives the record a new session id and sends the last prompt again. The id and has_session have
// to change before run_inner, which builds its arguments from them and so creates the session
// instead of resuming the dead one.
bool Turns::replay_fresh(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& turn_rec, const std::string& term_id) {
    std::string fresh = common::uuid::v4();
    std::string old;
    {
        std::lock_guard lock(turn_rec->session_mu_);
        old = std::exchange(turn_rec->session_id_, fresh);
    }
    turn_rec->has_session = false;
    turn_rec->fresh_retry = true;
    turn_rec->port->set_session_id(fresh);
    log::info(LOG, "restarting the prompt on a fresh grok session", {{"term_id", term_id}, {"old_id", old}, {"new_id", fresh}});
    // A notice that cannot be delivered is only logged; the prompt is replayed regardless.
    if (auto sent = turn_rec->port->emit_line(RESUME_NOTICE); !sent)
        log::warn(LOG, "resume notice emit failed", {{"term_id", term_id}, {"error", sent.error()}});
    const std::string prompt = turn_rec->last_prompt();
    // Counts as success although no turn was started; wait_turn then continues with the queue
    // itself.
    if (prompt.empty()) return true;
    // Calls run_inner directly because run_turn would put the prompt in the queue if in_flight is
    // still claimed by the dead turn.
    if (auto r = run_inner(registry, turn_rec, term_id, prompt); !r) {
        log::warn(LOG, "fresh session retry failed", {{"term_id", term_id}, {"error", r.error()}});
        turn_rec->port->in_flight() = false;
        return false;
    }
    return true;
}

std::expected<void, common::Error> run_turn(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& turn_rec, std::string_view term_id,
                                          std::string message) {
    const std::uint32_t running = turn_rec->pid.load();
    const bool was = turn_rec->port->in_flight().exchange(true);
    // Both signs are needed: a result can free in_flight while the process is still exiting, and a
    // claimed turn has no pid until its spawn is done. When only the pid is set, the claim just
    // made stands for the message queued here, which that process's waiter will start.
    if (running != 0 || was) {
        std::size_t queued;
        {
            std::lock_guard lock(turn_rec->pending_mu_);
            queued = turn_rec->pending_.size();
            if (queued < MAX_PENDING) {
                turn_rec->pending_.push_back(message);
                ++queued;
            } else {
                // Marks a full queue. Taking the last place leaves queued at exactly MAX_PENDING,
                // which is accepted, so refusal needs a value one higher.
                queued = MAX_PENDING + 1;
            }
        }
        if (queued > MAX_PENDING) {
            log::info(LOG, "GROK_BUSY: pending queue is full", {{"term_id", term_id}, {"queued", MAX_PENDING}});
            return std::unexpected(codes::failure(common::ErrorKind::busy, codes::GROK_BUSY, std::string(BUSY)));
        }
        log::info(LOG, "grok message queued behind the running turn",
                  {{"term_id", term_id}, {"queued", queued}, {"chars", common::text::scalar_count(message)}});
        return {};
    }
    auto started = Turns::run_inner(registry, turn_rec, std::string(term_id), std::move(message));
    if (started) return {};
    turn_rec->port->in_flight() = false;
    log::warn(LOG, "grok turn failed to start", {{"term_id", term_id}, {"error", started.error()}});
    // Messages may have queued behind this claim while the start was failing. No waiter exists to
    // pick them up, so they are launched from here.
    if (!Turns::pending_empty(*turn_rec)) {
        turn_rec->port->in_flight() = true;
        launch_pending(registry, turn_rec, term_id);
    }
    // The caller gets the error of its own message even if a queued one has started since.
    return std::unexpected(started.error());
}

// Starts waiting messages in order until one runs or none is left. It returns after the first
// success, because that turn's waiter calls it again at the end.
void launch_pending(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& turn_rec, std::string_view term_id) {
    for (;;) {
        auto next = Turns::pop(*turn_rec);
        if (!next) {
            turn_rec->port->in_flight() = false;
            // Looks again after giving up the claim: a message queued between the empty pop and
            // the release saw in_flight set and relied on this loop to start it.
            if (Turns::pending_empty(*turn_rec)) return;
            // If another thread has claimed the flag by now, its turn will lead on to the queue;
            // otherwise the claim is ours again and the loop goes round.
            if (turn_rec->port->in_flight().exchange(true)) return;
            continue;
        }
        log::info(LOG, "starting the grok message that waited",
                  {{"term_id", term_id}, {"chars", common::text::scalar_count(*next)}, {"left", turn_rec->pending_size()}});
        auto started = Turns::run_inner(registry, turn_rec, std::string(term_id), std::move(*next));
        if (started) return;
        // The message that failed is not put back; the loop drops it and tries the one behind it.
        log::warn(LOG, "queued grok message failed to start", {{"term_id", term_id}, {"error", started.error()}});
        turn_rec->port->in_flight() = false;
        if (Turns::pending_empty(*turn_rec)) return;
        turn_rec->port->in_flight() = true;
    }
}

void stop_turn(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& turn_rec, std::string_view term_id) {
    // Raised before any signal is sent, so the waiter judges the ending as a stop. Unlike retire,
    // this leaves the queue alone, and the waiter starts the next message afterwards.
    turn_rec->stop_requested = true;
    const pid_t p = static_cast<pid_t>(turn_rec->pid.load());
    if (p == 0) {
        // Nothing was running to consume the flag, so it is taken back before a queued message
        // starts.
        turn_rec->stop_requested = false;
        launch_pending(registry, turn_rec, term_id);
        return;
    }
    // Children go first: once their parent is dead they are given a new one and can no longer be
    // found through p.
    for (pid_t c : children_of(p)) kill_tree(c, p);
    std::shared_ptr<common::process::Child> child;
    {
        std::lock_guard lock(turn_rec->current_mu_);
        child = turn_rec->current_;
    }
    // Through the handle: once the waiter has reaped it, nothing is signalled.
    const int status = child ? child->kill(SIGKILL) : -1;
    log::info(LOG, "killed grok turn process", {{"pid", p}, {"status", status}});
}

// Kills a process and its descendants, deepest first, provided it still has the expected parent. A
// parent of 0 or less stands for this process itself.
void kill_tree(pid_t pid, pid_t parent) {
    if (pid <= 0) return;
    const common::UniqueFd fd = open_pidfd(pid);
    if (!fd) return;
    // Opened first, checked after: the pidfd then names the process we found, whatever its pid becomes.
    if (parent_of(pid) != (parent > 0 ? parent : ::getpid())) return;
    for (pid_t c : children_of(pid)) kill_tree(c, pid);
    // Sent through the pidfd, so if the process has been reaped meanwhile the call fails with -1,
    // which is only logged, and no newer process with that number is hit.
    const int status = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0));
    log::info(LOG, "killed grok turn process", {{"pid", pid}, {"status", status}});
}

} // namespace app::engines::grok
