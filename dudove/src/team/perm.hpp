#pragma once
// Triage of a team member's permission requests: which ones its lead may decide, and in which
// category, and which ones only the owner may. Nothing is stored: every verdict is computed from the
// request, the member's record and a few files at the moment of the call.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "policy/approvals.hpp"
#include "store/record.hpp"

namespace dudove::runner {
class Runner;
}

namespace dudove::team::perm {

// What a lead may decide, in this order.
enum class LeadCategory { InternalSend, BrowserRead, GrantedClick, WorkspaceWrite, LocalGit };

std::string_view label(LeadCategory category);

// A category the lead may decide, or the owner's reason (a fixed French text).
using Verdict = std::variant<LeadCategory, std::string_view>;

// The text with secrets and e-mail addresses masked, cut to `max` characters with "… (tronqué)".
std::string shown(std::string_view text, std::size_t max);
// Whether the lead would not see the text as it is: masking changes it, it is over 2000
// characters, or it holds an invisible or formatting character.
bool masked(std::string_view text);

Verdict judge(const home::Home& home, const store::AgentConfig& member, const permissions::Pending& pending);

struct LeadAndMember {
    store::AgentConfig lead;
    store::AgentConfig member;
};
// The member's lead and record when the lead may decide this request.
std::optional<LeadAndMember> lead_decides(const home::Home& home, const permissions::Pending& pending);

// A member's waiting request with the member's record.
struct MemberRequest {
    store::AgentConfig member;
    permissions::Pending pending;
};
// The waiting requests of the lead's members, oldest first; the store's error when the agents
// cannot be listed.
std::expected<std::vector<MemberRequest>, common::Error> pending_of(const home::Home& home, std::string_view lead,
                                                                    const std::vector<permissions::Pending>& pending);

// The lead's masked view of one request: keys in byte order.
common::json::Json view(const home::Home& home, const store::AgentConfig& member, const permissions::Pending& pending,
                        std::int64_t now_ms);

// The line added to a lead's turn while requests it may decide wait.
std::optional<std::string> turn_note(const home::Home& home, const store::AgentConfig& lead,
                                     const std::vector<permissions::Pending>& pending);

// Hands the request to the lead as a turn, at most once per member and owner day. False leaves the
// request to the owner: no runner, a paused lead, the day's wake already used, an unreadable ledger.
bool wake_lead(const home::Home& home, const std::shared_ptr<runner::Runner>& lead_runner,
               const store::AgentConfig& lead, const store::AgentConfig& member, const permissions::Pending& pending,
               std::int64_t now_ms);

} // namespace dudove::team::perm
