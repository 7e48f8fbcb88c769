/*
 * Runs one agent's conversation on a worker thread fed by a command channel. Other threads and
 * timers mostly just send a command; work() takes them one by one, so the handlers do not run side
 * by side. start() restores the saved session and queue before the worker exists, and
 * on_shutdown() saves the queue again and tells senders what was not kept. mu_ guards the live
 * state in st_, save_mu_ the journal on disk and since_mu_ the pending review count. Runners maps
 * agent ids to their runners.
 */
#include "runner/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/timer.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "runner/commands.hpp"
#include "runner/ctx.hpp"
#include "runner/notices.hpp"
#include "runner/sessions.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace log = common::log;
using events::MsgOrigin;
using events::Origin;
using permissions::Decision;

namespace {

// How long a stop keeps trying to put the held queue on a full disk, and how often: inside the
// daemon's wait for each runner.
constexpr std::chrono::milliseconds STOP_SAVE_RETRY{2'000};
// At 2,000 ms in steps of 50, a stop makes about 40 tries at most, fewer when the saves themselves
// are slow.
constexpr std::chrono::milliseconds STOP_SAVE_EVERY{50};

} // namespace

// Joins the words with single spaces and cuts the result at 80 characters, counted as Unicode
// scalars and not bytes, so an accented letter is not split. "a \n b" gives "a b"; 81 characters
// give the first 80 and an ellipsis. Empty or blank text gives an empty string.
std::string excerpt(std::string_view text) {
    std::string words;
    std::size_t pos = 0;
    std::string word;
    auto flush = [&] {
        // Leading, trailing and repeated spaces reach this point with no word collected, and add
        // nothing.
        if (word.empty()) return;
        if (!words.empty()) words += ' ';
        words += word;
        word.clear();
    };
    while (pos < text.size()) {
        char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) flush();
        else common::text::append_utf8(word, c);
    }
    // The last word has no space after it to trigger the flush.
    flush();
    if (common::text::scalar_count(words) <= 80) return words;
    return fmt::format("{}…", common::text::take_scalars(words, 80));
}

// ---- start and stop ----

Runner::Runner(std::shared_ptr<Ctx> ctx, std::string agent)
    : ctx_(std::move(ctx)), agent_(std::move(agent)), tx_(std::make_shared<Channel>()), journal_(ctx_->home, agent_) {}

Runner::~Runner() {
    // The worker uses this object through a raw pointer, so it has to end before any member is
    // destroyed.
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    // A runner dropped without its shutdown (a daemon torn down in a test, a start that failed)
    // still takes its claude with it, rather than leaving it to run until its stdin closes.
    cut_process();
    tx_->close();
}

// Loads everything the worker will need, then starts it. The order counts: created_ is set before
// the queue is loaded, because post() uses it for the index, and the state is filled before the
// thread can read it. Without a worker thread the start fails and the half-built runner is
// dropped.
std::expected<std::shared_ptr<Runner>, common::Error> Runner::start(std::shared_ptr<Ctx> ctx, std::string agent) {
    std::shared_ptr<Runner> r(new Runner(ctx, agent));
    const std::int64_t now = r->now_ms();

    std::optional<std::string> key;
    bool paused = false;
    if (auto record = store::get(ctx->home, agent)) {
        r->created_ = record->created_ms;
        paused = record->paused;
        key = prefs::account_key(*record);
    }
    // Keeps the last good copy of the settings current for the quota decisions to come.
    (void)prefs::quota_prefs(ctx->home);

    Sessions sessions;
    // Unreadable sessions do not prevent the start: the agent begins without a session to resume.
    if (auto read = read_sessions(ctx->home, agent)) sessions = std::move(*read);
    else log::warn("sessions.json illisible au démarrage — pas de session reprise", {{"agent", agent}, {"error", read.error()}});

    // Above every id of the log, which an earlier run may have drawn ahead of this one's clock: the
    // queue's saves name the last id given when they were made.
    (void)events::id_mark(ctx->home.agent_dir(agent));
    // The callback posts a restored turn's message as the queue is loaded.
    LoadedQueue loaded =
        load_queue(ctx->home, agent, now, [&r](const HeldTurn& turn) { r->post(turn_user_msg(turn.text, turn.origin)); });
    // Counted before the queue is moved into the state, since the count is needed again below.
    const std::size_t restored = loaded.held.size();
    if (loaded.trashed_notice) r->notice(std::move(*loaded.trashed_notice), std::nullopt);
    std::optional<std::int64_t> wake_at;
    {
        std::lock_guard lock(r->mu_);
        auto& st = r->st_;
        st.paused = paused;
        st.held = std::move(loaded.held);
        // A saved hold is taken up only with messages waiting behind it and an end still ahead; an
        // expired one is dropped.
        if (restored > 0 && loaded.hold_until && *loaded.hold_until > now) {
            st.hold_until = loaded.hold_until;
            st.limit_account = key;
            wake_at = st.hold_until;
        }
        st.session = sessions.current;
        st.since_review = sessions.since_review;
    }
    {
        // The journal starts from what the load found on disk, so later saves know what is already
        // there.
        std::lock_guard saving(r->save_mu_);
        r->journal_.start_from(loaded.on_disk);
    }

    // A raw pointer, because a shared one held by the thread would keep the runner alive and its
    // destructor from running.
    Runner* self = r.get();
    auto worker = ctx->spawn("agent-" + agent, [self](std::stop_token stop) { self->work(stop); });
    if (!worker) {
        log::error("runner non démarré : fil de travail impossible", {{"agent", agent}, {"error", worker.error()}});
        return std::unexpected(common::Error::io(fmt::format("runner de l'agent {} non démarré : {}", agent, worker.error())));
    }
    r->worker_ = std::move(*worker);
    log::info("runner démarré", {{"agent", agent}, {"restored", restored}});

    if (restored > 0) {
        // The timer covers the restored hold, and the Recheck below has the worker look at the
        // restored queue without waiting for a new message.
        if (wake_at) r->arm_wake(*wake_at);
        r->send({Cmd::Recheck{}});
    }
    return r;
}

// Returns true once the worker has ended and false when the limit passes first, in which case it
// is left running and not joined. A second call is possible: the closed channel skips the wait and
// a worker already joined is not joined again.
bool Runner::shutdown_and_wait(std::chrono::milliseconds limit) {
    // Shared with the command, so the worker can still acknowledge after this caller has given up
    // waiting.
    auto ack = std::make_shared<Ack>();
    // A closed channel means the worker has ended already.
    if (send({Cmd::Shutdown{std::make_shared<Reply<Ack>>(ack)}})) {
        std::unique_lock lock(ack->mu);
        if (!ack->cv.wait_for(lock, limit, [&] { return ack->done; })) return false;
    }
    // The worker ends right after its acknowledgement: join it now, since a stopping daemon
    // exits without releasing its runners.
    std::lock_guard join(join_mu_);
    // Under join_mu_ two callers cannot join the same thread. The id test covers a call made from
    // the worker itself, which would otherwise wait for its own end.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    return true;
}

// Waits until the worker reaches a barrier placed behind the commands already sent. A closed
// channel counts as done.
bool Runner::wait_worker(std::chrono::milliseconds limit) {
    auto ack = std::make_shared<Ack>();
    if (!send({Cmd::Barrier{std::make_shared<Reply<Ack>>(ack)}})) return true;
    std::unique_lock lock(ack->mu);
    return ack->cv.wait_for(lock, limit, [&] { return ack->done; });
}

void Runner::work(std::stop_token stop) {
    const std::string name = "agent-" + agent_;
    for (;;) {
        // Nothing received means that the worker has to end.
        auto cmd = tx_->recv(stop);
        if (!cmd) break;
        bool last = false;
        common::run_guarded(name, [&] {
            std::visit(
                [&](auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, Cmd::Send>) {
                        // The messages waiting behind this one share its write to disk.
                        std::vector<Cmd> sends;
                        // The command in hand goes in first, so the batch keeps the order in which
                        // the messages came.
                        sends.push_back(Cmd{std::move(c)});
                        tx_->take_all<Cmd::Send>(sends);
                        on_sends(std::move(sends));
                    } else if constexpr (std::is_same_v<C, Cmd::Taken>) {
                        std::vector<Cmd> taken;
                        taken.push_back(Cmd{std::move(c)});
                        tx_->take_all<Cmd::Taken>(taken);
                        on_taken(std::move(taken));
                    }
                    else if constexpr (std::is_same_v<C, Cmd::Resume>) on_resume();
                    else if constexpr (std::is_same_v<C, Cmd::Pause>) on_pause();
                    else if constexpr (std::is_same_v<C, Cmd::RenewNow>) pump();
                    else if constexpr (std::is_same_v<C, Cmd::Wake>) on_wake();
                    else if constexpr (std::is_same_v<C, Cmd::CliRetry>) {
                        // The flag is cleared under the lock before the queue is tried, so that a
                        // new timer can be armed if this try fails too. The state is read again
                        // because an update or a pause may have come since the timer was set.
                        bool retry;
                        {
                            std::lock_guard lock(mu_);
                            st_.cli_retry_armed = false;
                            retry = st_.cli_too_old && !st_.paused;
                        }
                        if (retry) {
                            log::info("Claude trop ancien : nouvel essai de la file gardée", {{"agent", agent_}});
                            pump();
                        }
                    } else if constexpr (std::is_same_v<C, Cmd::Recheck>) on_recheck();
                    else if constexpr (std::is_same_v<C, Cmd::SettingsRetry>) {
                        // Same pattern as CliRetry: disarm first, then act only if the settings
                        // still count as unreadable.
                        bool unreadable;
                        {
                            std::lock_guard lock(mu_);
                            st_.settings_retry_armed = false;
                            unreadable = st_.settings_unreadable;
                        }
                        if (unreadable) {
                            check_model();
                            pump();
                        }
                    } else if constexpr (std::is_same_v<C, Cmd::ReviewDeferred>) {
                        std::uint32_t since;
                        {
                            std::lock_guard lock(mu_);
                            // Added in 64 bits and capped, so the count stops at its maximum
                            // instead of wrapping: 4,294,967,290 plus 10 gives 4,294,967,295.
                            std::uint64_t sum = std::uint64_t(st_.since_review) + c.count;
                            st_.since_review = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
                            since = st_.since_review;
                        }
                        save_since_review_later(since);
                        log::info("relecture reportée (limite d'abonnement) — compteur remis",
                                  {{"agent", agent_}, {"since", since}});
                    } else if constexpr (std::is_same_v<C, Cmd::SummaryDone>) on_renewed(std::move(c.outcome), c.n);
                    else if constexpr (std::is_same_v<C, Cmd::RenewGuard>) on_renew_guard(c.n);
                    else if constexpr (std::is_same_v<C, Cmd::Output>) on_line(c.line, c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::Eof>) on_exited(c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::KillTimer>) on_kill_timer(c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::Usage>) on_usage(c.tokens, c.window, c.spawn);
                    else if constexpr (std::is_same_v<C, Cmd::Barrier>) c.reply.reset();
                    else if constexpr (std::is_same_v<C, Cmd::Shutdown>) {
                        // The acknowledgement comes after the whole stop, so a caller released by
                        // it finds the queue handled and the process cut.
                        on_shutdown();
                        c.reply.reset(); // the acknowledgement
                        last = true;
                    }
                },
                cmd->v);
        });
        if (last) break;
    }
    // From here on send() returns false, which shutdown_and_wait reads as a worker that has ended.
    tx_->close();
}

// Saves the queue, waits for the review count, tells the senders about anything the save missed,
// then ends the process. Notices come only after the last try, since an earlier one might announce
// a loss that a later save repairs.
void Runner::on_shutdown() {
    bool saved = false;
    // A full disk may free up while the daemon stops: the queue then goes whole to queue.json, or
    // the next start would take again what the disk still held of it (a message already answered).
    const auto give_up = std::chrono::steady_clock::now() + STOP_SAVE_RETRY;
    for (bool first = true;; first = false) {
        bool folded;
        {
            // The last save: a sender arriving after it is refused, not written behind the stop.
            std::lock_guard saving(save_mu_);
            // Set in the same lock as the save, so no message can slip in between the two.
            intake_closed_ = true;
            saved = save_locked();
            // A save alone does not end the loop: the fold has to succeed too, or the time has to
            // run out.
            folded = saved && fold_locked();
        }
        if (folded || std::chrono::steady_clock::now() >= give_up) break;
        if (first) log::warn("arrêt : file tenue pas encore sur disque — nouvel essai", {{"agent", agent_}});
        // save_mu_ is released during the sleep, so a sender gets its refusal without waiting for
        // the retries.
        std::this_thread::sleep_for(STOP_SAVE_EVERY);
    }
    // The review count on its way to sessions.json lands before the stop is acknowledged.
    for (int waited = 0; waited < 5000; ++waited) {
        {
            // Up to 5,000 waits of at least 1 ms, so about five seconds or more before the stop
            // goes on without it.
            std::lock_guard lock(since_mu_);
            if (!since_writing_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::deque<HeldItem> taken;
    std::optional<HeldTurn> cut;
    // After a successful save the next start takes the whole queue again, so there is nobody to
    // warn and both stay empty.
    if (!saved) {
        std::lock_guard lock(mu_);
        taken.swap(st_.held);
        if (st_.working && st_.turn) cut = st_.turn;
    }
    // A save that failed now may follow saves that held: what an earlier one put on disk, the
    // next start takes again, and its sender is told so rather than asked to send it twice.
    std::vector<bool> restarts;
    bool cut_restarts = false;
    {
        std::lock_guard saving(save_mu_);
        // One answer per message, in the order of `taken`; the notices below pair them by index.
        for (const auto& item : taken) restarts.push_back(journal_.restarts(item.text, item.origin));
        if (cut) cut_restarts = journal_.restarts(cut->text, cut->origin);
    }
    // Example: three messages of which the disk still holds one give lost = 2, and the third is
    // announced as kept.
    const auto lost = static_cast<std::size_t>(std::ranges::count(restarts, false));
    if (lost > 0 || (cut && !cut_restarts))
        log::warn("arrêt : messages non gardés — signalés à leur origine",
                  {{"agent", agent_}, {"lost", lost}, {"in_turn", cut && !cut_restarts}});
    if (cut)
        notice(fmt::format(fmt::runtime(cut_restarts ? "⏹ arrêt d'dudove — tour interrompu, repris au redémarrage : {}"
                                                      : "⏹ arrêt d'dudove — tour interrompu, renvoie ton message : {}"),
                           carried_or(cut->origin, cut->text)),
               events::tg_of(cut->origin));
    for (std::size_t i = 0; i < taken.size(); ++i)
        notice(fmt::format(fmt::runtime(restarts[i] ? "⏹ arrêt d'dudove — message gardé, traité au redémarrage : {}"
                                                     : "⏹ arrêt d'dudove — message non traité, renvoie-le : {}"),
                           carried_or(taken[i].origin, taken[i].text)),
               events::tg_of(taken[i].origin));
    // The turn it cuts stays in queue.json as the turn in progress: the next start replays it.
    if (cut_process()) withdraw_approvals();
    log::info("runner arrêté", {{"agent", agent_}});
}

// Ends the agent's process if there is one and returns whether there was. Once the process is
// taken out of the state a second call finds none, so the destructor can call this after a
// shutdown already has.
bool Runner::cut_process() {
    std::optional<Proc> proc;
    {
        std::lock_guard lock(mu_);
        proc = std::move(st_.proc);
        // Needed after the move: a moved-from optional still holds a value, and the state would go
        // on showing a process.
        st_.proc.reset();
    }
    if (!proc) return false;
    // Done without mu_, which was released above, so readers of the state do not wait for the
    // process to end.
    proc->child.end_group(std::chrono::milliseconds(0));
    reap(std::move(*proc));
    return true;
}

// ---- small reads ----

std::int64_t Runner::now_ms() const { return ctx_->clock->now_ms(); }

// False means that the channel is closed and the command is dropped; callers that set a flag
// beforehand have to undo it.
bool Runner::send(Cmd cmd) const { return tx_->send(std::move(cmd)); }

bool Runner::is_paused() const {
    std::lock_guard lock(mu_);
    return st_.paused;
}

// The order of the tests is the priority: a paused agent shows paused even in the middle of a
// turn, and a turn in progress hides a quota wait.
State Runner::state() const {
    const std::int64_t now = now_ms();
    std::lock_guard lock(mu_);
    if (st_.paused) return State::paused;
    if (st_.working) return State::working;
    if (st_.quota_paused) return State::waiting;
    if (st_.hold_until && now < *st_.hold_until) return State::waiting;
    return State::idle;
}

// The state to show once no turn is running. It leaves out paused and working, so callers check
// for a pause first, as on_renewed does.
State Runner::rest_state() const {
    const std::int64_t now = now_ms();
    std::lock_guard lock(mu_);
    if (st_.quota_paused) return State::waiting;
    if (st_.hold_until && now < *st_.hold_until) return State::waiting;
    return State::idle;
}

std::optional<std::string> Runner::session_id() const {
    std::lock_guard lock(mu_);
    return st_.session;
}

ContextFigures Runner::context_figures() const {
    std::lock_guard lock(mu_);
    // The last value is true from the owner's request on, not only once the summary runs.
    return {st_.context_tokens, st_.context_window, st_.usage_seen, st_.summarizing || st_.renew_asked};
}

std::size_t Runner::held_count() const {
    std::lock_guard lock(mu_);
    return st_.held.size();
}

std::size_t Runner::queued_from_telegram() const {
    std::lock_guard lock(mu_);
    return std::count_if(st_.held.begin(), st_.held.end(),
                         [](const HeldItem& i) { return i.origin && i.origin->telegram(); });
}

// Gives the reason why the app's message would be turned down now, or nothing. A full queue counts
// only while the quota or an outdated Claude keeps it from emptying.
std::optional<std::string> Runner::app_refusal() const {
    std::lock_guard lock(mu_);
    if (st_.paused) return "en pause";
    if ((st_.quota_paused || st_.cli_too_old) && st_.held.size() >= HELD_MAX) return "file tenue pleine";
    return std::nullopt;
}

std::optional<std::int64_t> Runner::owner_reply_queued_ms() const {
    std::lock_guard lock(mu_);
    if (!st_.owner_queued_ms) return std::nullopt;
    // The recorded time holds only while a message from the owner is still queued; once it has
    // left, the old time says nothing.
    bool any = std::any_of(st_.held.begin(), st_.held.end(), [](const HeldItem& i) { return from_owner(i.origin); });
    return any ? st_.owner_queued_ms : std::nullopt;
}

bool Runner::uses_account(std::string_view key) const {
    std::lock_guard lock(mu_);
    // Looks at the account the live process was started with, not at the one now configured; no
    // recorded account means the machine's own.
    return st_.proc && st_.spawn_account.value_or(std::string(prefs::MACHINE_KEY)) == key;
}

// Reads the configured account afresh from the store, unlike uses_account, and gives nothing when
// the record cannot be read.
std::optional<std::string> Runner::account_key() const {
    auto record = store::get(ctx_->home, agent_);
    if (!record) return std::nullopt;
    return prefs::account_key(*record);
}

// ---- outgoing ----

void Runner::post(events::Msg msg) {
    // These are copied because msg is moved into events::post, and the index needs them
    // afterwards.
    const std::string role = msg.role;
    const std::string text = msg.text;
    const bool is_notice = msg.is_notice;
    const auto stored = msg.origin ? msg.origin->stored_form() : common::json::Json(nullptr);
    auto posted = events::post(*ctx_->bus, ctx_->home.agent_dir(agent_), agent_, std::move(msg));
    // Notices are shown and logged but kept out of the index, which gets only the conversation
    // itself.
    if (is_notice || !ctx_->index) return;
    // Uses the time given by events::post, so the index entry and the log entry agree.
    ctx_->index->insert_owned(agent_, created_, events::index_role(role, stored), text, posted.ms, "turn");
}

void Runner::notice(std::string text, const std::optional<Origin>& to) {
    std::optional<MsgOrigin> origin;
    if (to) origin = MsgOrigin(*to);
    post(events::Msg::notice(std::move(text), std::move(origin)));
}

void Runner::report_unsent(std::string_view text, const std::optional<Origin>& to) {
    log::warn("agent en pause — message non envoyé", {{"agent", agent_}});
    notice(fmt::format("⏸ agent en pause — message non envoyé : {}", text), to);
}

// Tells each sender whether a message taken from the queue at a pause is lost or kept. The journal
// decides: what is still on disk comes back at a restart, so it must be announced as kept.
void Runner::tell_paused(std::deque<HeldItem> taken) {
    std::vector<bool> kept;
    {
        std::lock_guard saving(save_mu_);
        for (const auto& item : taken) kept.push_back(journal_.restarts(item.text, item.origin));
    }
    {
        // Held again in memory as on disk: a later save must not drop what the sender was told is kept.
        std::lock_guard lock(mu_);
        // Going backwards with push_front keeps the order: from A, B, C with A and C kept, C goes
        // in first and A in front of it.
        for (std::size_t i = taken.size(); i-- > 0;)
            if (kept[i]) st_.held.push_front(taken[i]);
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const std::string text = carried_or(taken[i].origin, taken[i].text);
        if (!kept[i]) {
            report_unsent(text, events::tg_of(taken[i].origin));
            continue;
        }
        log::warn("agent en pause — message gardé sur disque", {{"agent", agent_}});
        notice(fmt::format("⏸ agent en pause — message gardé, traité à la reprise : {}", text), events::tg_of(taken[i].origin));
    }
}

// The two texts promise different things: with the guard active the file has to be repaired, while
// before the first check the messages may still leave by themselves.
std::string Runner::settings_hold_text(bool quota_active) const {
    const std::string fix = prefs::unreadable_settings_fix(ctx_->home);
    if (quota_active)
        return fmt::format("⏸ garde-fou quota actif et réglages illisibles : la conversation est tenue, tes messages "
                           "sont gardés. Pour reprendre, {}. Le garde-fou ne se lève pas tant que le fichier est "
                           "illisible.",
                           fix);
    return fmt::format("⏸ réglages illisibles et quota pas encore vérifié : la conversation est tenue, tes messages "
                       "sont gardés. Ils partiront si la vérification du quota ne trouve pas de dépassement. Corrige "
                       "aussi le fichier : {}.",
                       fix);
}

// Only announces the state on the bus. Nothing is stored here; state() works its answer out from
// st_ at each call.
void Runner::set_state(State state) {
    if (ctx_->bus) ctx_->bus->emit(events::Event::AgentState{agent_, std::string(name(state))});
}

void Runner::notice_queue_full(const std::optional<Origin>& to, std::size_t count) {
    bool fresh;
    bool too_old;
    {
        std::lock_guard lock(mu_);
        // insert reports whether the origin is new, so each sender gets one notice until the set
        // is emptied, while the log line is written at every refusal.
        fresh = st_.told_full.insert(key_of(to)).second;
        // When both causes apply, the quota wording is used.
        too_old = st_.cli_too_old && !st_.quota_paused;
    }
    log::warn("file tenue pleine — message non enregistré",
              {{"agent", agent_}, {"count", count}, {"new", fresh}, {"wording", too_old ? "claude" : "quota"}});
    if (!fresh) return;
    notice(too_old ? fmt::format("⚠️ Claude Code trop ancien : file pleine ({} messages en attente) — message non "
                                 "enregistré, renvoie-le après la mise à jour.",
                                 count)
                   : fmt::format("⏸ garde-fou quota : file pleine ({} messages en attente) — message non enregistré, "
                                 "renvoie-le après la levée.",
                                 count),
           to);
}

// ---- requests from other threads ----

void Runner::pause() {
    {
        std::lock_guard lock(mu_);
        // Set here and not left to the worker, so the pause is visible at once, even with many
        // commands still queued ahead of Pause.
        st_.paused = true;
    }
    send({Cmd::Pause{}});
}

// Unlike pause(), this leaves the flag alone and only sends the command to the worker.
void Runner::resume() { send({Cmd::Resume{}}); }

// Asks for a Recheck instead of touching the process, so the change is handled on the worker and
// in turn with its other commands.
void Runner::model_changed() {
    log::info("modèle changé — relance sur le bon modèle demandée", {{"agent", agent_}});
    send({Cmd::Recheck{}});
}

void Runner::quota_changed() {
    log::debug("garde-fou quota changé — vérification du modèle demandée", {{"agent", agent_}});
    send({Cmd::Recheck{}});
}

void Runner::account_relinked(const std::optional<std::string>& account) {
    {
        std::lock_guard lock(mu_);
        // Nothing to do without a live process or when it runs on another account; an empty
        // account matches a process started without one.
        if (!st_.proc || st_.spawn_account != account) return;
    }
    log::info("abonnement reconnecté — relance du claude au repos demandée",
              {{"agent", agent_}, {"account", account.value_or(std::string(prefs::MACHINE_KEY))}});
    send({Cmd::Recheck{}});
}

void Runner::save_since_review(std::uint32_t count) {
    edit_sessions(ctx_->home, agent_, sessions_mu_, [count](Sessions& s) { s.since_review = count; });
}

// Writes the review count on another thread, so the worker does not wait for the disk. At most one
// writer runs, and a count not yet written is replaced by the next: if 4 and then 5 arrive while 3
// is being written, the file gets 3 and then 5.
void Runner::save_since_review_later(std::uint32_t count) {
    {
        std::lock_guard lock(since_mu_);
        since_pending_ = count;
        // A writer already running will find the new count when it loops, so no second one is
        // started.
        if (std::exchange(since_writing_, true)) return;
    }
    // Joined with the runner (`passes_` goes before the locks it uses).
    auto started = passes_.start(
        ctx_->spawn, "sessions-" + agent_,
        [this](std::stop_token) {
            for (;;) {
                std::uint32_t next;
                {
                    std::lock_guard lock(since_mu_);
                    if (!since_pending_) {
                        // Cleared under the lock that found nothing pending: a count arriving just
                        // after it starts a new writer and is not left behind. The flag also stays
                        // set during a write, which on_shutdown relies on.
                        since_writing_ = false;
                        return;
                    }
                    next = *std::exchange(since_pending_, std::nullopt);
                }
                save_since_review(next);
            }
        },
        "runner arrêté");
    if (started) return;
    {
        // No thread could be started, so the flag is released and the count written here, on the
        // caller's thread.
        std::lock_guard lock(since_mu_);
        since_pending_.reset();
        since_writing_ = false;
    }
    save_since_review(count);
}

// ---- timers ----

bool Runner::send_after(std::chrono::milliseconds delay, Cmd cmd) const {
    // The timer holds the channel and not the runner, so it may fire after the runner is gone. A
    // zero from the timer means that nothing was scheduled.
    return common::Timer::shared().after(delay, [tx = tx_, cmd = std::move(cmd)] { tx->send(cmd); }) != 0;
}

void Runner::arm_wake(std::int64_t until) {
    const std::int64_t now = now_ms();
    // A time already past gives a delay of zero and so a wake at once, not a negative delay.
    const std::int64_t delay = until > now ? until - now : 0;
    if (!send_after(std::chrono::milliseconds(delay), {Cmd::Wake{}}))
        log::error("minuteur de reprise non lancé", {{"agent", agent_}, {"error", "fil du minuteur indisponible"}});
}

void Runner::arm_settings_retry() {
    if (!send_after(ctx_->runner_timing.settings_retry, {Cmd::SettingsRetry{}})) {
        {
            std::lock_guard lock(mu_);
            // With the flag left set, the settings would look as if a retry were on its way and
            // none would come.
            st_.settings_retry_armed = false;
        }
        log::error("minuteur de relecture des réglages non lancé",
                   {{"agent", agent_}, {"error", "fil du minuteur indisponible"}});
        return;
    }
    log::debug("réglages illisibles : relecture programmée", {{"agent", agent_}});
}

// Returns a snapshot, so the caller can go through the runners without holding the lock, and the
// shared pointers keep them alive meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<Runner>>> Runners::copy() const {
    std::lock_guard lock(mu);
    return {map.begin(), map.end()};
}

// Gives a null pointer for an agent without a runner.
std::shared_ptr<Runner> Runners::find(std::string_view agent) const {
    std::lock_guard lock(mu);
    auto it = map.find(agent);
    return it == map.end() ? nullptr : it->second;
}

// Starts a runner and puts it in the map, replacing an earlier one for the same agent. When the
// start fails the map stays as it was. The lock is held during the start, so find() and copy()
// wait until it is over.
void Runners::start_new(const std::shared_ptr<Ctx>& ctx, const std::string& agent) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so a replaced
    // runner is released after the unlock. Its destructor may join a thread and end a process,
    // which would otherwise block the whole map.
    std::shared_ptr<Runner> released;
    std::lock_guard lock(mu);
    auto started = Runner::start(ctx, agent);
    if (!started) {
        log::error("agent sans runner : démarrage impossible", {{"agent", agent}, {"error", started.error()}});
        return;
    }
    auto [it, inserted] = map.try_emplace(agent, *started);
    // try_emplace leaves an existing entry untouched, so the new runner is swapped in here and the
    // old one kept for release.
    if (!inserted) released = std::exchange(it->second, std::move(*started));
}

} // namespace dudove::runner
