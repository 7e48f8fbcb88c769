/*
 * Translates in both directions between Codex's approval requests and the app's permission asks.
 * An incoming request becomes an ask whose input and description depend on its method, while its
 * id is turned into text that serves as a lookup key. On the way back, a decision is first limited
 * to what was offered, then shaped into the JSON result for that tool, and the stored id is taken
 * out to address the answer. Only the id table is shared state, guarded by its own mutex; the rest
 * are functions without state.
 */
#include "engines/codex_approvals.hpp"

#include <charconv>

#include "base/log.hpp"
#include "common/json.hpp"

namespace app::engines {

namespace {

constexpr std::string_view APPROVALS_LOG = "kestrune::codex";

// A non-object, a missing key and a value that isn't a string all give nullopt, so malformed
// params cost a field rather than throw.
std::optional<std::string> approval_str(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Copies the member in whatever JSON type it came, with null for an absent one; the card's input
// therefore always has its keys.
nlohmann::json approval_member(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nlohmann::json(nullptr) : *it;
}

} // namespace

// The unsigned test must come first: nlohmann also reports unsigned values as integers, and
// 18446744073709551615 read as int64 would turn into -1. A string id keeps its JSON quotes, so the
// string "7" and the number 7 get different keys.
std::string request_id_text(const nlohmann::json& id) {
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    return common::json::compact(id);
}

// std::from_chars takes a minus but no plus, so one leading plus is stripped by hand: "+42" gives
// 42 and "-5" gives -5. The guard keeps "+-5" and "++5" as strings.
nlohmann::json request_id_json(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    if (!digits.empty() && digits.front() != '+' && !(digits.size() < text.size() && digits.front() == '-')) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text must be consumed, otherwise "12a" would pass as 12. 9223372036854775808
        // overflows int64 and stays a string.
        if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    }
    return std::string(text);
}

// Fields common to all approvals are filled first, then the method picks the rest. Params that
// aren't an object still produce an ask, just without item id or reason; an unknown method
// produces none.
std::optional<event::PermissionAsk> approval_to_permission_ask(std::string_view method, const nlohmann::json& id,
                                                               const nlohmann::json& params) {
    event::PermissionAsk ask;
    ask.request_id = request_id_text(id);
    ask.tool_use_id = approval_str(params, "itemId");
    ask.reason = approval_str(params, "reason");
    if (method == "item/commandExecution/requestApproval") {
        ask.can_approve_session = true;
        // Network requests arrive under the command method too, so this test has to precede the
        // Bash case. The key's presence is enough: a null context shows as "?://?".
        if (params.is_object() && params.contains("networkApprovalContext")) {
            const auto& context = params["networkApprovalContext"];
            const std::string host = approval_str(context, "host").value_or("?");
            const std::string protocol = approval_str(context, "protocol").value_or("?");
            log::info(APPROVALS_LOG, "approval_to_permission_ask: network", {{"host", host}, {"protocol", protocol}});
            ask.tool_name = "Network";
            ask.input = nlohmann::json{{"host", host}, {"protocol", protocol}};
            ask.description = protocol + "://" + host;
            return ask;
        }
        log::info(APPROVALS_LOG, "approval_to_permission_ask: bash");
        ask.tool_name = "Bash";
        ask.input = nlohmann::json{{"command", approval_member(params, "command")}, {"cwd", approval_member(params, "cwd")}};
        return ask;
    }
    if (method == "item/fileChange/requestApproval") {
        log::info(APPROVALS_LOG, "approval_to_permission_ask: file change");
        ask.tool_name = "Edit";
        ask.input = nlohmann::json::object();
        ask.description = approval_str(params, "grantRoot");
        ask.can_approve_session = true;
        return ask;
    }
    if (method == "item/permissions/requestApproval") {
        log::info(APPROVALS_LOG, "approval_to_permission_ask: permissions");
        ask.tool_name = "Permissions";
        ask.input = params;
        ask.can_approve_session = false;
        return ask;
    }
    log::debug(APPROVALS_LOG, "approval_to_permission_ask: not an approval method", {{"method", std::string(method)}});
    return std::nullopt;
}

nlohmann::json granted_permission_profile(const nlohmann::json& requested) {
    nlohmann::json granted = nlohmann::json::object();
    if (!requested.is_object()) return granted;
    // Only these two keys can be granted, and null ones are dropped: a request with a network
    // object, a null fileSystem and some other key yields the network object alone.
    for (const char* key : {"network", "fileSystem"})
        if (auto it = requested.find(key); it != requested.end() && !it->is_null()) granted[key] = *it;
    return granted;
}

Decision offered_decision(Decision decision, bool session_offered) {
    return decision == Decision::AllowForSession && !session_offered ? Decision::Allow : decision;
}

nlohmann::json decision_response_value(std::string_view tool_name, Decision decision, const std::optional<nlohmann::json>& requested) {
    if (tool_name == "Permissions") {
        // Refusal has no "decline" here: it is an empty grant. A missing requested profile ends
        // the same way, even when the decision was to allow.
        if (decision == Decision::Deny || !requested) return nlohmann::json{{"permissions", nlohmann::json::object()}, {"scope", "turn"}};
        return nlohmann::json{{"permissions", granted_permission_profile(*requested)},
                              {"scope", decision == Decision::AllowForSession ? "session" : "turn"}};
    }
    switch (decision) {
    case Decision::Allow: return nlohmann::json{{"decision", "accept"}};
    case Decision::AllowForSession: return nlohmann::json{{"decision", "acceptForSession"}};
    // Deny leaves the switch for the final return, so a value outside the three cases would
    // decline as well.
    case Decision::Deny: break;
    }
    return nlohmann::json{{"decision", "decline"}};
}

void ApprovalIds::remember(const std::string& text, nlohmann::json id) {
    std::lock_guard lock(mu_);
    // A later request with the same text replaces the id kept for the earlier one.
    ids_.insert_or_assign(text, std::move(id));
}

// Taking removes the entry, so a second take of the same text falls back to parsing it. Lookup and
// erase share one lock, which lets only one caller get the stored id.
nlohmann::json ApprovalIds::take(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = ids_.find(text);
    if (it == ids_.end()) return request_id_json(text);
    auto id = std::move(it->second);
    ids_.erase(it);
    return id;
}

void ApprovalIds::forget(std::string_view text) {
    std::lock_guard lock(mu_);
    if (auto it = ids_.find(text); it != ids_.end()) ids_.erase(it);
}

} // namespace app::engines
