#pragma once
// Teams: a lead agent ("sous-chef") and the members whose record's `team` names it. Membership
// lives only in the agents' records.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "store/store.hpp"

namespace dudove::team {

inline constexpr std::size_t MAX_MEMBERS = 30;

// The records whose `team` is exactly `lead`, in store order.
std::expected<std::vector<store::AgentConfig>, store::Error> members(const home::Home& home, std::string_view lead);

// Whether `agent` may join the team of `lead` (nothing when the lead's record could not be read).
std::expected<void, store::Error> check_link(const home::Home& home, const store::AgentConfig& agent,
                                             const std::optional<store::AgentConfig>& lead);

// Clears the `team` link of every agent that names `lead`; how many were cleared. io "membres non
// déliés : {}" with the ids left linked.
std::expected<std::size_t, store::Error> unlink_all(const home::Home& home, std::string_view lead);

// The record's `lead` flag; an unreadable record is no lead.
bool is_lead(const home::Home& home, std::string_view agent);
// The record of the agent's lead, or nothing when it has none or its link names an agent that is
// gone or no longer a lead.
std::optional<store::AgentConfig> lead_of(const home::Home& home, std::string_view agent);

// <home>/agents/<lead>/team, the lead's team files; the id is not checked.
std::filesystem::path dir(const home::Home& home, std::string_view lead);

// The agent's place in a team, for the runner to notice a change: "lead",
// "member:{lead id}:{lead name}:{id=name,…}" with its teammates in store order, or "" outside any
// team (a dangling link included).
std::string fingerprint(const home::Home& home, const store::AgentConfig& agent);

namespace peer {
// The other members of the agent's team, in store order; none when it has no live lead or the
// store cannot be listed.
std::vector<store::AgentConfig> teammates(const home::Home& home, std::string_view agent);
} // namespace peer

// A lead's points inbox, agents/<lead>/team/inbox.json: what its members report waits there until
// the lead reads it. One process-wide lock for the inboxes of all leads.
namespace inbox {

inline constexpr std::size_t MAX_POINTS = 50;
inline constexpr std::size_t MAX_COPIES = 20;

struct Point {
    std::int64_t ms = 0;
    std::string from;      // the member's id, or "dudove"
    std::string from_name; // its display name
    std::string text;      // already masked by whoever deposits it
    bool urgent = false;
    bool copy = false; // a copy of a message between teammates; written only when true
    bool operator==(const Point&) const = default;
};

struct Inbox {
    std::vector<Point> items; // oldest first
    std::uint32_t dropped = 0; // pushed out since the lead last read them
    bool operator==(const Inbox&) const = default;
};

// A missing file is an empty inbox; "boîte des points de {} illisible : {}" otherwise.
std::expected<Inbox, store::Error> load(const home::Home& home, std::string_view lead);
std::expected<void, store::Error> save(const home::Home& home, std::string_view lead, const Inbox& inbox);
// Appends the point and keeps at most 20 copies and 50 points, the oldest copies going first.
std::expected<void, store::Error> deposit(const home::Home& home, std::string_view lead, Point point);

// What waits, now emptied; an empty inbox is not written again.
std::expected<Inbox, store::Error> take(const home::Home& home, std::string_view lead);
// How many points wait; an unreadable inbox counts none.
std::size_t count(const home::Home& home, std::string_view lead);
// A note of the daemon's own to the lead ("dudove"), stamped `now_ms` (0 before the epoch); a
// failure is only logged.
void tell(const home::Home& home, std::string_view lead, std::string_view text, std::int64_t now_ms);

// The line added to a lead's turn while points wait.
std::optional<std::string> turn_note(const home::Home& home, const store::AgentConfig& agent);

} // namespace inbox

} // namespace dudove::team
