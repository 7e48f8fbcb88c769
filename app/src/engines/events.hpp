#pragma once
// The engine-neutral vocabulary: what happened in a Codex or Grok session, written later as the
// stream-json lines a Claude chat prints; consent outcomes and answers; the availability and
// history records the front end reads; which engine serves each chat terminal.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace app::engines {

enum class EngineId { Claude, Codex, Grok };

namespace event {
struct SessionReady {
    std::string session_id;
    std::optional<std::string> model;
};
struct MessageStart {
    std::string message_id;
};
struct TextDelta {
    std::string message_id, text;
};
struct ThinkingDelta {
    std::string message_id, text;
};
struct MessageEnd {
    std::string message_id;
};
struct AssistantText {
    std::string message_id, text;
};
struct ToolStart {
    std::string tool_use_id, name;
    nlohmann::json input;
};
struct ToolOutputDelta {
    std::string tool_use_id, chunk;
};
struct ToolEnd {
    std::string tool_use_id;
    bool is_error = false;
    std::string output;
};
struct PermissionAsk {
    std::string request_id, tool_name;
    std::optional<std::string> tool_use_id;
    nlohmann::json input;
    std::optional<std::string> description, reason;
    bool can_approve_session = false;
};
enum class PermissionOutcome { Allowed, AllowedSession, Refused, Withdrawn };
struct PermissionResolved {
    std::string request_id;
    PermissionOutcome outcome = PermissionOutcome::Withdrawn;
};
struct Usage {
    std::uint64_t context_tokens = 0;
    std::optional<std::uint64_t> context_window;
    std::uint64_t output_tokens = 0;
};
struct RateLimit {
    std::string status;
    std::optional<std::int64_t> resets_at_ms;
    std::optional<std::string> limit;
};
struct TurnEnd {
    bool ok = false;
    std::string subtype;
    std::uint64_t duration_ms = 0;
    double cost_usd = 0.0;
    std::optional<std::string> stop_reason;
};
struct EngineError {
    std::string message;
    std::optional<std::string> code;
};
struct Exit {
    std::optional<std::int32_t> code;
    bool requested = false;
};
} // namespace event

using event::PermissionOutcome;

using EngineEvent = std::variant<event::SessionReady, event::MessageStart, event::TextDelta, event::ThinkingDelta, event::MessageEnd,
                                 event::AssistantText, event::ToolStart, event::ToolOutputDelta, event::ToolEnd, event::PermissionAsk,
                                 event::PermissionResolved, event::Usage, event::RateLimit, event::TurnEnd, event::EngineError,
                                 event::Exit>;

// The variant's name and its fields by name, for logs.
std::string debug_text(const EngineEvent& e);
std::string_view name(PermissionOutcome o);

enum class Decision { Allow, AllowForSession, Deny };

struct EngineAvailability {
    bool installed = false, logged_in = false;
    std::optional<std::string> detail;
};
// {"installed","logged_in"[,"detail"]}: the detail only when there is one.
nlohmann::ordered_json to_json(const EngineAvailability& a);

struct EngineHistoryRecord {
    std::string kind, text;
    std::optional<std::string> tool_name, tool_id, tool_input;
    std::int64_t ts_ms = 0;
};
nlohmann::ordered_json to_json(const EngineHistoryRecord& r);

// Which engine serves each chat terminal; nothing reads an entry but `unregister`.
class EngineRegistry {
public:
    void register_term(std::string_view term_id, EngineId engine);
    std::optional<EngineId> unregister(std::string_view term_id);

private:
    std::mutex mu_;
    std::map<std::string, EngineId, std::less<>> terms_;
};

} // namespace app::engines
