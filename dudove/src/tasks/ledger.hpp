#pragma once
// Each agent's daily allowances in agents/<id>/proactive.json, reckoned on the owner's calendar: a
// lead's points to the owner (6 a day from 08:00 to 22:00, one urgent point at any hour, the rest
// held in a digest of 20), a member's one wake of its lead, and 20 peer messages a day to each
// other agent. Every change goes through `with`, one locked read-modify-write for all agents.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::proactive {

enum class Priority { Normal, Urgent };

// No text is Normal; "normal(e)" or "urgent(e)" in any case, blanks around allowed; anything else
// "priorite : normale ou urgente".
std::expected<Priority, common::Error> parse_priority(std::optional<std::string_view> text);

} // namespace dudove::proactive

namespace dudove::proactive::ledger {

using common::Error;

inline constexpr std::uint32_t MAX_UPDATES = 6;
inline constexpr std::size_t MAX_DIGEST = 20;
inline constexpr std::uint32_t MAX_PEER = 20;

struct DigestItem {
    std::int64_t ms = 0;
    std::string text;
    bool operator==(const DigestItem&) const = default;
};

struct Refusal {
    std::string target;
    std::int64_t until_ms = 0;
    bool operator==(const Refusal&) const = default;
};

// Why a point waits in the digest: quiet hours (outside 08:00-22:00) or the daily cap (6 points).
enum class HoldReason { quiet, cap };

// "quiet", "cap": the text the API answers.
std::string_view name(HoldReason reason);
// The reason of that exact text; none for any other.
std::optional<HoldReason> hold_reason_named(std::string_view text);

// The outcome of admitting a point: sent now with its whole message, or held in the digest.
struct Verdict {
    enum class Kind { Send, Hold };
    Kind kind = Kind::Send;
    std::string text;                      // the message when sent
    HoldReason reason = HoldReason::quiet; // why when held
    bool operator==(const Verdict&) const = default;
};

struct Ledger {
    std::string day; // the owner's day the counters belong to, "2026-12-16"
    std::uint32_t fires = 0;
    std::uint32_t updates = 0;
    std::uint32_t urgent = 0;
    std::uint32_t asks = 0;
    std::vector<DigestItem> digest; // oldest first
    std::uint32_t digest_dropped = 0;
    std::vector<Refusal> refusals;
    std::vector<std::string> secrets_pending;
    std::map<std::string, std::uint32_t> peer; // written only when not empty

    // A new owner day resets the daily counters (never when the day key moves back); lapsed
    // refusals go in any case.
    void roll(std::int64_t now_ms, const clock::Tz& tz);
    Verdict admit_update(std::string_view name, std::string_view text, bool urgent, std::int64_t now_ms,
                         const clock::Tz& tz);
    void push_digest(std::int64_t now_ms, std::string_view text);
    // The grouped message; empties the digest.
    std::string drain_digest(std::string_view name, const clock::Tz& tz);
    // The grouped message when it may go now, else nothing (and nothing changes).
    std::optional<std::string> take_flush(std::string_view name, std::int64_t now_ms, const clock::Tz& tz);
    // The day's one wake: true the first time.
    bool take_daily_wake();
    // Counts a peer message to `target`; false once 20 went today.
    bool count_peer_send(std::string_view target);

    common::json::Ordered to_json() const;
    static std::expected<Ledger, Error> parse(std::string_view text);

    bool operator==(const Ledger&) const = default;
};

std::filesystem::path path(const home::Home& home, std::string_view agent);
// The owner's calendar day of an instant: "YYYY-MM-DD".
std::string day_key(std::int64_t ms, const clock::Tz& tz);

// The stored ledger (all defaults while the file is missing). The agent must exist; a file that
// does not read is reported and never rewritten.
std::expected<Ledger, Error> load(const home::Home& home, std::string_view agent);
// The ledger as of now, rolled but not written.
std::expected<Ledger, Error> read(const home::Home& home, std::string_view agent, std::int64_t now_ms,
                                  const clock::Tz& tz);

namespace detail {
std::mutex& lock();
// Writes the ledger privately through proactive.json.tmp.
std::expected<void, Error> store(const home::Home& home, std::string_view agent, const Ledger& ledger);
} // namespace detail

// Rolls the ledger to now, runs `op` on it, and writes it back only when it changed. A failed write
// loses the result; the file keeps its previous content.
template <class Op>
auto with(const home::Home& home, std::string_view agent, std::int64_t now_ms, const clock::Tz& tz, Op&& op)
    -> std::expected<std::invoke_result_t<Op, Ledger&>, Error> {
    std::lock_guard guard(detail::lock());
    auto loaded = load(home, agent);
    if (!loaded) return std::unexpected(loaded.error());
    Ledger work = *loaded;
    work.roll(now_ms, tz);
    auto result = op(work);
    if (work == *loaded) return result;
    if (auto ok = detail::store(home, agent, work); !ok) return std::unexpected(ok.error());
    return result;
}

} // namespace dudove::proactive::ledger
