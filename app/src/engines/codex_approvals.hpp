#pragma once
// Codex consent requests as permission asks, and the user's decision back as the result Codex
// expects. The request id text names the ask in the tracker; the original JSON id travels beside
// it so that the answer carries it unchanged, whatever its type.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engines/events.hpp"

namespace app::engines {

// An integer as its digits, anything else as its compact JSON text.
std::string request_id_text(const nlohmann::json& id);
// The JSON id back from its text: a decimal integer within 64 bits (optional sign) becomes that
// integer, any other text a string.
nlohmann::json request_id_json(std::string_view text);

std::optional<event::PermissionAsk> approval_to_permission_ask(std::string_view method, const nlohmann::json& id,
                                                               const nlohmann::json& params);
// The decision sent for a card's answer: a session-wide allow its card did not offer lets this
// one call through and no other.
Decision offered_decision(Decision decision, bool session_offered);
nlohmann::json decision_response_value(std::string_view tool_name, Decision decision, const std::optional<nlohmann::json>& requested);
nlohmann::json granted_permission_profile(const nlohmann::json& requested);

// Pending asks by request id text, with the id exactly as Codex sent it.
class ApprovalIds {
public:
    void remember(const std::string& text, nlohmann::json id);
    // The original id, or the one read back from its text when none was remembered.
    nlohmann::json take(std::string_view text);
    void forget(std::string_view text);

private:
    std::mutex mu_;
    std::map<std::string, nlohmann::json, std::less<>> ids_;
};

} // namespace app::engines
