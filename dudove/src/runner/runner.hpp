#pragma once
// One agent's conversation runner: a worker thread fed by a command channel serialises everything
// that happens to the conversation; callers only post commands or read flags under the state lock.
// Messages wait in the held queue (mirrored to "queue.json") while the conversation is held. This
// runner does not start `claude` yet: a message that would start a turn goes back to the head of
// the held queue and waits there, so an answer meant for the agent's own `claude` is never
// delivered (reported "gone"), while answers to the agent's one-shot passes go through.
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

#include "common/error.hpp"
#include "events/msg.hpp"
#include "policy/approvals.hpp"
#include "runner/queue.hpp"
namespace dudove::runner {

struct Ctx;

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

// The short form of a message in a refusal: its words joined by single spaces, cut past 80
// characters with "…".
std::string excerpt(std::string_view text);

class Runner {
public:
    // Starts the worker. Fails when its thread cannot be made (no runner then, whose commands
    // would never run).
    static std::expected<std::shared_ptr<Runner>, std::string> start(std::shared_ptr<Ctx> ctx, std::string agent);
    // Stops and joins the worker when it still runs (without saving: that is `shutdown_and_wait`).
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    const std::string& agent() const { return agent_; }

    // "paused", "working", "waiting" or "idle".
    std::string state() const;
    // "waiting" or "idle": the state without pause and turn.
    std::string rest_state() const;
    std::optional<std::string> session_id() const;
    ContextFigures context_figures() const;
    std::size_t held_count() const;
    std::size_t queued_from_telegram() const;

    void pause();
    void resume();

    // Why an app message would be refused now ("en pause", "file tenue pleine"), or none.
    std::optional<std::string> app_refusal() const;

    // Intake: each returns once the message is handed to the worker; a paused agent's sender is
    // told at once and nothing is kept.
    void send_with(std::string text, std::optional<events::MsgOrigin> origin);
    // Queues an app message; runs `mirroring` on the caller's thread once accepted. False when
    // refused (the owner is told why).
    bool send_from_app_with(std::string text, std::optional<events::Origin> mirror, AppExtras extras,
                            const std::function<void()>& mirroring);
    void send_from_session(std::string text, std::string name, std::uint64_t msg);
    void send_from_agent(std::string text, std::string sender, std::uint64_t msg);
    void send_from_team(std::string text, std::string sender, std::string lead, std::uint64_t msg);
    void send_from_peer(std::string text, std::string sender, std::string sender_id, std::uint64_t msg,
                        std::uint8_t hops);
    void send_from_mail(std::string text, std::string from);
    void send_from_member(std::string text, std::string name, std::string member);
    // False when the agent is paused (nobody is told).
    bool send_from_optimizer(std::string text, std::uint64_t msg);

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

    // When the owner's last message was queued, while one of the owner's messages is held.
    std::optional<std::int64_t> owner_reply_queued_ms() const;
    // True when the live `claude` runs on that subscription ("machine" for the machine's login).
    bool uses_account(std::string_view key) const;

    // Writes the learning-review count into "sessions.json".
    void save_since_review(std::uint32_t count);

private:
    struct Ack;
    struct Cmd;
    class Channel;

    // Every field is read and written under `mu_`.
    struct State {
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
        std::vector<std::int64_t> crash_times;
        std::optional<std::uint64_t> live_spawn; // the live `claude`'s spawn id; none until launches exist
        std::optional<std::string> spawn_account;
        bool model_restart = false;
        std::optional<std::string> limit_account;
        std::optional<std::int64_t> owner_queued_ms;
        std::optional<std::string> queue_written;
        std::set<std::optional<std::int64_t>> told_wait, told_quota, told_checking, told_settings, told_full;
    };

    Runner(std::shared_ptr<Ctx> ctx, std::string agent);

    std::int64_t now_ms() const;
    bool send(Cmd cmd) const;
    // Queues a message and waits, a bounded time, until it is on disk.
    bool send_kept(std::string text, std::optional<events::MsgOrigin> origin);
    bool is_paused() const;

    // The worker and what it runs.
    void work(std::stop_token stop);
    // `kept` is released (its holder told) once the message is on disk.
    void on_send(std::string text, std::optional<events::MsgOrigin> origin, std::shared_ptr<void> kept);
    void on_resume();
    void on_pause();
    void on_wake();
    void on_shutdown();
    bool pump();
    void start_turn(HeldItem item);
    void on_recheck();
    void check_model();
    int sync_quota_pause();
    void confirm_soft_notices();
    bool lift_hold_if_account_changed();

    // The held queue.
    bool save_queue();
    void notice_queue_full(const std::optional<events::Origin>& to, std::size_t count);

    // Timers on the daemon's timer thread; each sends one command.
    void arm_wake(std::int64_t until);
    void arm_settings_retry();

    // Outgoing.
    void post(events::Msg msg);
    void notice(std::string text, const std::optional<events::Origin>& to);
    void report_unsent(std::string_view text, const std::optional<events::Origin>& to);
    std::string settings_hold_text(bool quota_active) const;
    void set_state(std::string_view state);
    std::optional<std::string> account_key() const; // none when the record does not read

    std::shared_ptr<Ctx> ctx_;
    std::string agent_;
    std::optional<std::int64_t> created_;
    std::shared_ptr<Channel> tx_;
    mutable std::mutex mu_;
    State st_;
    std::mutex sessions_mu_;
    std::mutex join_mu_;   // one joiner at a time after a shutdown
    std::jthread worker_; // last: joined before the rest goes
};

// The daemon's runners by agent id, shared with the gateway and the login hook. Callers copy
// what they need under the lock and call runners after releasing it.
struct Runners {
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<Runner>, std::less<>> map;

    std::vector<std::pair<std::string, std::shared_ptr<Runner>>> copy() const;
    std::shared_ptr<Runner> find(std::string_view agent) const;
};

} // namespace dudove::runner
