#pragma once
// The gate an agent's page-acting browser tool passes twice: before the owner is asked (what the
// page shows, the card's texts, the grant an allowing answer activates, the screenshot) and when
// the call reaches the daemon (a grant bound to the exact input and page state, an "always" rule,
// or the site's autonomy within its limits).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "browser/backend.hpp"
#include "browser/upload.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "policy/approvals.hpp"

namespace dudove::browser::sites {
class BrowserManager;
}

namespace dudove::browser::approval {

namespace fs = std::filesystem;

inline constexpr std::uint8_t AUTONOMOUS = 254;
inline constexpr std::uint8_t NOT_AUTONOMOUS = 255;

// What the gate read of the page for one action.
struct Seen {
    std::string site, url, label, label_key, rule_digest, page_label;
    TargetFacts target;
    std::optional<UploadSeen> upload;
    bool commit = false, secret = false, asked = false, found = false;
};

// What the runner needs to ask the owner.
struct ApprovalContext {
    std::string site, url, label, page_label, rule_digest;
    std::optional<UploadSeen> upload;
    bool commit = false, secret = false, asked = false;
    std::string tab;
    std::optional<fs::path> shot;
    bool autonomous = false;
    std::uint8_t why = NOT_AUTONOMOUS; // a Why while the owner must validate on an autonomous site
};

// The name without the own tools' prefix, and with it.
std::string_view short_name(std::string_view tool);
std::string full_name(std::string_view tool);

// Vets the action and reads the page; a refusal denies the tool use without a card.
std::expected<ApprovalContext, common::Error> context(sites::BrowserManager& manager, std::string_view agent,
                                                      std::string_view tool, const common::json::Json& input);
std::string summary(std::string_view tool, const common::json::Json& input, const ApprovalContext& context);
std::expected<std::string, common::Error> detail(std::string_view tool, const common::json::Json& input,
                                                 const ApprovalContext& context);
// Scope "browser:{site}", the action's digest, the page state's, the time of asking.
permissions::Grant grant_for(std::string_view agent, std::string_view tool, const common::json::Json& input,
                             const ApprovalContext& context, std::int64_t now_ms);
// Whether the action may run now: true under the site's autonomy (journaled), false under a grant
// (consumed whatever follows) or an "always" rule.
std::expected<bool, common::Error> check_execution(sites::BrowserManager& manager, std::string_view agent,
                                                   std::string_view tool, const common::json::Json& input,
                                                   const std::optional<UploadSeen>& staged);
// Exactly one of the six execution refusals the API answers as refusals.
bool is_gate_error(std::string_view text);

// Sorted keys, no space, integral numbers without a fraction: the two ways an input reaches the
// daemon (claude's permission request, then the tool server's call) digest alike.
std::string canonical(const common::json::Json& value);
std::string input_sha(const common::json::Json& input);
std::string action_sha(std::string_view tool, const common::json::Json& input);
std::string page_sha(std::string_view url, std::string_view label_key, std::string_view page_label);
std::string state_sha(std::string_view url, std::string_view label_key, std::string_view page_label,
                      const std::optional<UploadSeen>& upload);
// Control, format and invisible characters removed (and counted), each line prefixed "│ ".
std::pair<std::string, std::size_t> shown_text(std::string_view text);
bool secret_selector(std::string_view selector);

} // namespace dudove::browser::approval
