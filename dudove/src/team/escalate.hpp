#pragma once
// A lead's escalations: to the owner as a proactive point, or to the Chief. When the Chief is not on
// this machine the escalation waits in the lead's escalations.json until the app's Chief watcher
// collects it.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "common/error.hpp"
#include "store/record.hpp"

namespace dudove::team {

using common::Error;

inline constexpr std::size_t MAX_ESCALATIONS = 50;
inline constexpr std::size_t MAX_ESCALATION_CHARS = 8000;
inline constexpr std::size_t MAX_OWNER_ESCALATION_CHARS = 3000;

// Every read-modify-write of any lead's escalations.json, and the listing across leads.
inline std::mutex ESC_LOCK;

struct Escalation {
    std::string id; // "e-" and 12 hexadecimal digits
    std::string lead;
    std::string lead_name;
    std::string text; // trimmed and redacted
    std::int64_t ms = 0;
    bool operator==(const Escalation&) const = default;
};

// A missing file is an empty list; "escalades de {} illisibles : {}" otherwise. The caller holds
// ESC_LOCK when it means to write back.
std::expected<std::vector<Escalation>, Error> esc_load(const home::Home& home, std::string_view lead);
std::expected<void, Error> esc_save(const home::Home& home, std::string_view lead, const std::vector<Escalation>& list);

// Keeps the escalation for the watcher, the oldest going past 50; its id.
std::expected<std::string, Error> queue_escalation(const home::Home& home, const store::AgentConfig& lead,
                                                   std::string_view text, std::int64_t ms);
// Every waiting escalation of every agent, oldest first (stable).
std::expected<std::vector<Escalation>, Error> escalations(const home::Home& home);
// Removes the escalation with that id; false when none has it.
std::expected<bool, Error> escalation_done(const home::Home& home, std::string_view id);

// What became of a point handed to the owner-update operation.
struct OwnerRouted {
    enum class Kind { Sent, Deferred, ToLead };
    Kind kind = Kind::Sent;
    bool quiet = false;  // Deferred: held for the quiet hours (else for the day's cap)
    std::string display; // the outcome, for the log
};
// The owner-update operation, with the lead as sender: it lives above this layer, so the daemon
// hands it in.
using OwnerUpdate = std::function<std::expected<OwnerRouted, Error>(
    std::string_view lead, std::string_view text, bool urgent, std::int64_t ms, const clock::Tz& zone)>;

// Escalates to "proprietaire" or "chef" (compared exactly); the note for the lead.
std::expected<std::string, Error> escalate(const home::Home& home, const OwnerUpdate& owner_update,
                                           const store::AgentConfig& lead, std::string_view to, std::string_view text,
                                           bool urgent, std::int64_t ms);

} // namespace dudove::team
