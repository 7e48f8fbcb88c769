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

#include "common/error.hpp"
#include "policy/approvals.hpp"

namespace dudove::runner {

struct Ctx;

class Runner {
public:
    // Never fails to its caller.
    static std::shared_ptr<Runner> start(std::shared_ptr<Ctx> ctx, std::string agent);

    const std::string& agent() const { return agent_; }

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
