#pragma once
// One agent's conversation runner, as far as the daemon's state, timers and routes reach it.
// This runner does not start `claude` yet: it holds no live process, so an answer meant for the
// agent's own `claude` is never delivered (reported "gone"), while answers to the agent's
// one-shot passes go through. Commands that would be posted to a worker are logged and dropped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include "common/error.hpp"
#include "events/msg.hpp"
#include "policy/approvals.hpp"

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

class Runner {
public:
    // Never fails to its caller.
    static std::shared_ptr<Runner> start(std::shared_ptr<Ctx> ctx, std::string agent);

    const std::string& agent() const { return agent_; }

    // "paused", "working", "waiting" or "idle".
    std::string state() const;
    std::optional<std::string> session_id() const;
    ContextFigures context_figures() const;

    void pause();
    void resume();

    // Why an app message would be refused now ("en pause", "file tenue pleine"), or none.
    std::optional<std::string> app_refusal() const;
    // Queues an app message; runs `mirroring` on the caller's thread once accepted. False when
    // refused (the owner is told why).
    bool send_from_app_with(std::string text, std::optional<events::Origin> mirror, AppExtras extras,
                            const std::function<void()>& mirroring);
    void send_from_session(std::string text, std::string name, std::uint64_t msg);
    void send_from_agent(std::string text, std::string sender, std::uint64_t msg);
    void send_from_team(std::string text, std::string sender, std::string lead, std::uint64_t msg);
    void send_from_peer(std::string text, std::string sender, std::string sender_id, std::uint64_t msg,
                        std::uint8_t hops);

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

    // True when the worker acknowledged within `limit` (a runner without a worker always does).
    bool shutdown_and_wait(std::chrono::milliseconds limit);

    std::optional<std::int64_t> owner_reply_queued_ms() const { return std::nullopt; }
    bool uses_account(std::string_view) const { return false; }

private:
    Runner(std::shared_ptr<Ctx> ctx, std::string agent) : ctx_(std::move(ctx)), agent_(std::move(agent)) {}

    std::shared_ptr<Ctx> ctx_;
    std::string agent_;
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
