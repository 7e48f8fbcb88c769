#pragma once
// An agent's unsolicited points: a team lead's go to the owner within its ledger's quiet hours and
// daily cap, a member's wait in its lead's team inbox (an urgent one may wake the lead once a day),
// any other agent's are refused. Also the "proactive" thread that sends the held digests, and the
// filing of a member's task notices with its lead.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/civil_time.hpp"
#include "common/error.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "tasks/ledger.hpp"
#include "tasks/owner_channel.hpp"

namespace dudove::proactive::deliver {

inline constexpr std::size_t MAX_CHARS = 3000;

// An agent's runner, if it has one.
using RunnerOf = std::function<std::shared_ptr<runner::Runner>(std::string_view agent)>;

// The outcome of an accepted point.
struct Routed {
    enum class Kind { Sent, Deferred, ToLead };
    Kind kind = Kind::Sent;
    ledger::HoldReason reason = ledger::HoldReason::quiet; // Deferred: why
    std::string lead;      // ToLead: the lead's id
    std::string lead_name; // ToLead: its display name
    bool woke = false;     // ToLead: the lead was woken

    // "Sent", "Deferred { reason: … }", "ToLead { lead: …, woke: … }", for log fields.
    std::string display() const;
};

using common::Error;

std::expected<Routed, Error> owner_update(const runner::Ctx& ctx, tasks::OwnerChannel& channel,
                                            const RunnerOf& runner_of, std::string_view agent, std::string_view text,
                                            bool urgent, std::int64_t now_ms, const clock::Tz& zone);
// Delivers to the owner unconditionally: the agent's conversation, the search index and the owner's
// private chat.
void send_update(const runner::Ctx& ctx, tasks::OwnerChannel& channel, std::string_view agent, std::string_view text);
// Sends the digests that may go now; how many leads had theirs sent.
std::size_t flush_tick(const runner::Ctx& ctx, tasks::OwnerChannel& channel, std::int64_t now_ms);
std::size_t flush_tick_in(const runner::Ctx& ctx, tasks::OwnerChannel& channel, std::int64_t now_ms,
                          const clock::Tz& zone);
// Starts the "proactive" thread: a flush every `period`, the first one `period` after the start.
// It keeps the context and the channel alive only during a flush; its owner stops and joins it.
std::expected<std::jthread, std::string> start_flusher(std::weak_ptr<runner::Ctx> ctx,
                                                       std::weak_ptr<tasks::OwnerChannel> channel,
                                                       std::chrono::milliseconds period);

struct LeadNotice {
    std::string lead;       // the lead's id
    bool owner_too = false; // the owner must be told as well
};
// Files a member's notice (a task result, a failure) in its lead's inbox; nothing when the agent
// has no lead or the notice could not be filed, and the caller then tells the owner itself.
std::optional<LeadNotice> member_notice_to_lead(const runner::Ctx& ctx, const RunnerOf& runner_of,
                                                std::string_view agent, std::string_view text, bool failed,
                                                std::int64_t now_ms, const clock::Tz& zone);

} // namespace dudove::proactive::deliver
