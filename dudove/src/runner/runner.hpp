#pragma once
// One agent's conversation runner: a worker thread fed by a command channel serialises everything
// that happens to the conversation; callers only post commands or read flags under the state lock.
// Messages wait in the held queue (mirrored to "queue.json") while the conversation is held; a free
// conversation hands the first one to the agent's long-lived `claude`, started on demand and read
// by two threads that only post commands back to the worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "claude/stream.hpp"
#include "common/error.hpp"
#include "common/process.hpp"
#include "events/msg.hpp"
#include "policy/approvals.hpp"
#include "claude/pass.hpp"
#include "runner/learn.hpp"
#include "runner/queue.hpp"
#include "runner/queue_journal.hpp"
#include "runner/state.hpp"
#include "skills/skill_usage.hpp"

namespace dudove::autonomy {
struct Effective;
}

namespace dudove::runner {

struct Ctx;
template <class A>
struct Reply;

// What a launch of `claude` was given of the agent's autonomy: work folders, sites, repositories.
std::string autonomy_signature(const autonomy::Effective& effective);

// The conversation's context figures as the agent view shows them, read under one lock.
struct ContextFigures {
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> window; // unknown until a result line reports it
    bool known = false;
    bool renewing = false; // a renewal requested, or its summary being written
};

// What an app message carries besides its text.
struct AppExtras {
    std::vector<events::FileRef> files;
    std::optional<std::string> shown;
    bool voice = false;
};

// What the owner's stop did: whether a live `claude` got the interrupt, and whether a
// subscription-limit wait was cancelled (true when the message waiting for it was dropped).
struct StopOutcome {
    bool signalled = false;
    std::optional<bool> wait;
    bool operator==(const StopOutcome&) const = default;
};

// Why a renewal summary could not be had: `why` is "panique", "lancement", "erreur" or "vide".
struct SummaryFail {
    std::string text;
    std::string why;
    bool timed_out = false;
    bool operator==(const SummaryFail&) const = default;
};
using SummaryOutcome = std::expected<std::string, SummaryFail>;

// Runs a renewal's summary pass to its end; whatever goes wrong inside becomes a failure.
SummaryOutcome summary_outcome(Ctx& ctx, const oneshot::OneShot& shot);

// The user line a turn posts for a message: the text it showed, its files, its shown origin.
events::Msg turn_user_msg(const std::string& text, const std::optional<events::MsgOrigin>& origin);

// The short form of a message in a refusal: its words joined by single spaces, cut past 80
// characters with "…".
std::string excerpt(std::string_view text);

class Runner {
public:
    // Starts the worker. Fails when its thread cannot be made (no runner then, whose commands
    // would never run).
    static std::expected<std::shared_ptr<Runner>, common::Error> start(std::shared_ptr<Ctx> ctx, std::string agent);
    // Stops and joins the worker when it still runs (without saving: that is `shutdown_and_wait`).
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    const std::string& agent() const { return agent_; }

    // paused, working, waiting or idle.
    State state() const;
    // waiting or idle: the state without pause and turn.
    State rest_state() const;
    std::optional<std::string> session_id() const;
    ContextFigures context_figures() const;
    std::size_t held_count() const;
    std::size_t queued_from_telegram() const;

    void pause();
    void resume();

    // The owner's stop: the live `claude` is interrupted (killed 5 s later if it is still there),
    // an asked renewal and a subscription-limit wait are cancelled.
    StopOutcome stop_detailed();
    // "/new": the current session is forgotten and `claude` stopped; the next message starts afresh.
    void new_session();
    // The owner's renewal request: none when accepted, else why not.
    std::optional<std::string> renew_now();

    // The turn in progress as received, as shown to people, and its Telegram addressing.
    std::optional<events::MsgOrigin> turn_origin() const;
    std::optional<events::MsgOrigin> turn_shown() const;
    std::optional<events::Origin> current_origin() const;
    // One whole line to the live `claude`; "SESSION_DEAD: …" when there is none or it is gone.
    std::expected<void, common::Error> write_stdin(std::string_view bytes);

    // Why an app message would be refused now ("en pause", "file tenue pleine"), or none.
    std::optional<std::string> app_refusal() const;

    // Intake: a paused agent's sender is told at once and nothing is kept. send_with hands the
    // message to the worker and returns at once; the others return once the message is on disk,
    // and fail, with nothing kept, with no_space when it could not be put there, conflict when
    // the worker refused it (paused, queue full), busy when the runner stopped before keeping it.
    void send_with(std::string text, std::optional<events::MsgOrigin> origin);
    // Queues an app message; runs `mirroring` on the caller's thread once accepted. conflict when
    // refused (the owner is told why).
    std::expected<void, common::Error> send_from_app_with(std::string text, std::optional<events::Origin> mirror,
                                                          AppExtras extras, const std::function<void()>& mirroring);
    std::expected<void, common::Error> send_from_session(std::string text, std::string name, std::uint64_t msg);
    std::expected<void, common::Error> send_from_agent(std::string text, std::string sender, std::uint64_t msg);
    std::expected<void, common::Error> send_from_team(std::string text, std::string sender, std::string lead,
                                                      std::uint64_t msg);
    std::expected<void, common::Error> send_from_peer(std::string text, std::string sender, std::string sender_id,
                                                      std::uint64_t msg, std::uint8_t hops);
    void send_from_mail(std::string text, std::string from);
    void send_from_member(std::string text, std::string name, std::string member);
    // conflict when the agent is paused (nobody is told).
    std::expected<void, common::Error> send_from_optimizer(std::string text, std::uint64_t msg);

    void account_relinked(const std::optional<std::string>& account);
    void quota_changed();
    void model_changed();

    // The owner's answer ("refused" for deny, "allowed" otherwise).
    std::expected<void, common::Error> resolve_by(const permissions::Pending& p, permissions::Decision d,
                                                  std::string_view by);
    // Answers the `claude` that asked, journals and emits "approval_resolved"; not_found "gone: {}"
    // when the one who asked is no longer there to hear the answer.
    std::expected<void, common::Error> resolve_as_by(const permissions::Pending& p, permissions::Decision d,
                                                     std::string_view outcome, std::string_view by);

    // Turns a delivered "always" answer into a permanent rule of the agent's record.
    void record_always(const permissions::Pending& p);

    // True when the worker acknowledged within `limit`, or had already ended.
    bool shutdown_and_wait(std::chrono::milliseconds limit);
    // Waits until the worker has run every command sent before; false past `limit`. A message's
    // answer tells nothing of the worker: it may be saved by its sender.
    bool wait_worker(std::chrono::milliseconds limit);

    // When the owner's last message was queued, while one of the owner's messages is held.
    std::optional<std::int64_t> owner_reply_queued_ms() const;
    // True when the live `claude` runs on that subscription ("machine" for the machine's login).
    bool uses_account(std::string_view key) const;

    // Writes the learning-review count into "sessions.json".
    void save_since_review(std::uint32_t count);
    // The same on a thread of the runner's own, so that the next message does not wait for the
    // rewrite: counts given meanwhile are written once, the last one, in their order.
    void save_since_review_later(std::uint32_t count);

private:
    struct Ack;
    struct Arrival;
    struct Cmd;
    class Channel;

    // The live `claude`: its readers end with its output and are joined when it is reaped.
    struct Proc {
        common::process::Child child;
        permissions::StdinHandle in;
        std::uint64_t spawn = 0;
        std::jthread out_reader;
        std::jthread err_reader;
    };
    struct RateLimitSeen {
        std::optional<std::int64_t> resets_at_ms;
        bool rejected = false;
    };

    // Every field is read and written under `mu_`.
    struct Shared {
        bool paused = false;
        bool working = false;
        bool stopping = false;
        std::deque<HeldItem> held;
        std::optional<std::int64_t> hold_until;
        bool quota_paused = false;
        bool cli_too_old = false;
        bool cli_retry_armed = false;
        bool settings_unreadable = false;
        bool settings_quota_active = false;
        bool settings_retry_armed = false;
        std::optional<HeldTurn> turn; // the turn in progress with its replays and tool count
        std::optional<events::MsgOrigin> turn_origin;
        std::optional<events::MsgOrigin> turn_shown;
        std::optional<events::Origin> current;
        std::optional<RateLimitSeen> rate_limit;
        std::uint32_t rate_retries = 0;
        bool shell_seen = false;
        // Pending approval id → spawn id of the `claude` that asked (0: none was running).
        std::map<std::string, std::uint64_t, std::less<>> live_approvals;
        skill_usage::Pending skill_pending;
        std::optional<std::string> session;
        std::uint64_t context_tokens = 0;
        std::optional<std::uint64_t> context_window;
        bool usage_seen = false;
        bool summarizing = false;
        std::int64_t summary_started_ms = 0;
        std::uint64_t summary_seq = 0;
        std::int64_t renew_failed_ms = 0;
        bool renew_asked = false;
        std::uint32_t since_review = 0;
        std::optional<std::int64_t> long_review_ms; // when a long turn last started a review
        std::vector<std::int64_t> crash_times;
        std::optional<Proc> proc;
        std::uint64_t spawn_counter = 0;
        std::optional<std::string> spawn_model;
        std::optional<std::string> spawn_account;
        std::uint64_t spawn_generation = 0;
        std::string spawn_dirs;
        std::string spawn_key;
        bool renewed = false;
        bool model_restart = false;
        std::optional<std::string> limit_account;
        std::optional<std::int64_t> owner_queued_ms;
        bool quota_read = false; // the worker has read the quota guard's verdict once
        // Messages whose senders save them (keep_directly), waiting for the next of them to hold
        // the save lock; each goes to `held` once its line is on disk.
        std::vector<Arrival*> arriving;
        std::set<std::optional<std::int64_t>> told_wait, told_quota, told_checking, told_settings, told_full;
    };

    Runner(std::shared_ptr<Ctx> ctx, std::string agent);

    std::int64_t now_ms() const;
    bool send(Cmd cmd) const;
    // Queues a message and waits until it is on disk, or refused.
    std::expected<void, common::Error> send_kept(std::string text, std::optional<events::MsgOrigin> origin);
    // The message held and put on disk by its sender, when the agent is in its usual state;
    // none when the worker must decide (before its first quota reading, paused, held by the
    // quota, the settings or an old claude).
    std::optional<std::expected<void, common::Error>> keep_directly(const std::string& text,
                                                                    const std::optional<events::MsgOrigin>& origin);
    bool direct_intake() const; // under `mu_`
    // Under `save_mu_`: every message in `arriving`, one line and one flush.
    void save_arrivals();
    // send_with for intakes whose caller answers someone once the message is kept.
    std::expected<void, common::Error> send_kept_or_report(std::string text, std::optional<events::MsgOrigin> origin);
    bool is_paused() const;

    // The worker and what it runs.
    void work(std::stop_token stop);
    // Messages taken in one go (each a Cmd::Send): each checked and held, one write of the queue
    // for them all, their holders released (told) once it is on disk, then what each one asks for.
    void on_sends(std::vector<Cmd> sends);
    // What a held message asks for once on disk: its sender's notices, then a turn when free.
    // `after_save`: its batch has just read the record and the settings and saved the queue.
    void after_send(const std::optional<events::Origin>& to, std::optional<std::int64_t> key, bool after_save);
    // Tells the senders of messages whose write failed, taken back from the held queue.
    void refuse_unsaved(std::vector<std::shared_ptr<Reply<Ack>>> kept, std::vector<HeldItem> unsaved,
                        const common::Error& failure);
    // Messages their senders saved: what the worker does for a message it took, after its save.
    void on_taken(std::vector<Cmd> taken);
    void on_resume();
    void on_pause();
    void on_wake();
    void on_shutdown();
    // Starts the next held message when the conversation is free, then saves the queue.
    // `after_intake`: the caller has just read the record and the settings and saved the queue;
    // neither is done again unless a turn starts.
    bool pump(bool after_intake = false);
    void start_turn(HeldItem item);
    void hold_front(HeldItem item);
    void arm_cli_retry();

    // The live `claude`: launch, output, stop and exit.
    std::expected<void, common::Error> spawn();
    std::expected<void, common::Error> start_readers(Proc& proc, common::UniqueFd out, common::UniqueFd err);
    void on_usage(std::optional<std::uint64_t> tokens, std::optional<std::uint64_t> window, std::uint64_t spawn);
    void on_line(const claude_cli::Line& line, std::uint64_t spawn);
    void on_turn_end(const claude_cli::Line::Result& result);
    // Counts the turn for the learning reviews and starts one when it is due.
    void review_after_turn(std::uint32_t since, std::uint32_t tools);
    void on_permission(const claude_cli::Line::Permission& request, std::uint64_t spawn);
    void on_cancel(const claude_cli::Line::Cancel& cancel);
    void reply(std::string text);
    void shell_seen(bool seen);
    bool stop_proc();
    void on_kill_timer(std::uint64_t spawn);
    void on_exited(std::uint64_t spawn);
    void reap(Proc proc);
    // Ends the live claude's group at once and reaps it; false when there was none.
    bool cut_process();
    // Drops the pending approvals of the agent's own `claude`, which is gone.
    void withdraw_approvals();
    void skip_asked_renewal(std::string_view reason);

    // Session renewal: a summary pass, then a fresh session carrying the summary.
    bool renew(bool forced);
    void on_renewed(SummaryOutcome outcome, std::uint64_t n);
    void on_renew_guard(std::uint64_t n);
    void abandon_silent_summary();
    void act_on_asked_renewal();
    void on_recheck();
    void check_model();
    int sync_quota_pause();
    void confirm_soft_notices();
    // A turn ended on a subscription limit that lasts until `until`.
    void on_rate_limit(std::int64_t until);
    // The first free, connected subscription other than `limited`, "machine" first.
    std::optional<std::string> rotation_target(const std::string& limited);
    // True when a limit wait ended because the agent now runs on a free subscription.
    bool lift_hold_if_account_changed();

    // The held queue; `failure` gets the write's error.
    bool save_queue(common::Error* failure = nullptr, Flush flush = Flush::now);
    bool save_locked(common::Error* failure = nullptr, Flush flush = Flush::now); // under `save_mu_`
    // Folds the queue's journal into queue.json (at a stop; past its bound at a save), under `save_mu_`.
    bool fold_locked();
    void notice_queue_full(const std::optional<events::Origin>& to, std::size_t count);

    // Timers on the daemon's timer thread; each sends one command. False when none could be armed.
    bool send_after(std::chrono::milliseconds delay, Cmd cmd) const;
    void arm_wake(std::int64_t until);
    void arm_settings_retry();

    // Outgoing.
    void post(events::Msg msg);
    void notice(std::string text, const std::optional<events::Origin>& to);
    void report_unsent(std::string_view text, const std::optional<events::Origin>& to);
    // After a pause's save: what the disk still holds stays held for the resume, and its sender is
    // told so; the rest is told as not sent.
    void tell_paused(std::deque<HeldItem> taken);
    std::string settings_hold_text(bool quota_active) const;
    void set_state(State state);
    std::optional<std::string> account_key() const; // none when the record does not read

    std::shared_ptr<Ctx> ctx_;
    std::string agent_;
    std::optional<std::int64_t> created_;
    std::shared_ptr<Channel> tx_;
    learn::Reviews reviews_; // joined when the runner goes
    mutable std::mutex mu_;
    Shared st_;
    std::mutex sessions_mu_;
    std::mutex since_mu_; // the count waiting for `save_since_review_later`'s writer
    std::optional<std::uint32_t> since_pending_;
    bool since_writing_ = false;
    std::mutex save_mu_; // taken before `mu_`
    QueueJournal journal_; // under `save_mu_`: the queue as it stands on disk
    bool intake_closed_ = false; // under `save_mu_`: the stop has made its last save
    std::mutex join_mu_;   // one joiner at a time after a shutdown
    // Summary passes: an ended one is joined at the next start, the rest with the runner.
    common::ThreadGroup passes_;
    std::jthread worker_; // last: joined before the rest goes
};

// The daemon's runners by agent id, shared with the gateway and the login hook. Callers copy
// what they need under the lock and call runners after releasing it.
struct Runners {
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<Runner>, std::less<>> map;

    std::vector<std::pair<std::string, std::shared_ptr<Runner>>> copy() const;
    std::shared_ptr<Runner> find(std::string_view agent) const;
    // Starts a new agent's runner and files it; a runner already filed under the id is released
    // after the lock. A runner that cannot start is logged, and the agent stays without one.
    void start_new(const std::shared_ptr<Ctx>& ctx, const std::string& agent);
};

} // namespace dudove::runner
