/*
 * Renders an engine event as one piece of log text, turns availability and history records into
 * JSON with a fixed key order, and keeps the table from terminal to engine. The event text is laid
 * out by the type the variant holds, from small helpers that quote strings as JSON, so line breaks
 * and quotes inside them stay escaped. The rendering functions hold no state. The registry's two
 * operations share one map and hold its mutex for their whole body.
 */
#include "engines/events.hpp"

#include <type_traits>

#include "common/json.hpp"

namespace app::engines {

namespace {

// Strings are quoted and numbers are not, so a present string "None" prints with its quotes and
// cannot be confused with the bare None of an empty optional; a present 5 prints as 5.
template <class T>
std::string debug_opt(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>) return nlohmann::json(*v).dump();
    else return std::to_string(*v);
}

// The replace handler puts U+FFFD where the bytes are not valid UTF-8; with the default handler
// dump would throw on such text.
std::string debug_quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string debug_json(const nlohmann::json& j) { return common::json::compact(j); }
std::string debug_flag(bool b) { return b ? "true" : "false"; }

} // namespace

std::string_view name(PermissionOutcome o) {
    switch (o) {
    case PermissionOutcome::Allowed: return "Allowed";
    case PermissionOutcome::AllowedSession: return "AllowedSession";
    case PermissionOutcome::Refused: return "Refused";
    case PermissionOutcome::Withdrawn: return "Withdrawn";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point out a new one.
    return "Withdrawn";
}

// Each branch compiles only for its own event type, so it may name fields the other types lack.
// The closing else takes Exit without naming it: a new event type needs its own branch, or it
// lands there and builds only if it happens to have matching code and requested fields.
std::string debug_text(const EngineEvent& e) {
    using namespace event;
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, SessionReady>)
                return "SessionReady { session_id: " + debug_quoted(v.session_id) + ", model: " + debug_opt(v.model) + " }";
            else if constexpr (std::is_same_v<T, MessageStart>) return "MessageStart { message_id: " + debug_quoted(v.message_id) + " }";
            else if constexpr (std::is_same_v<T, TextDelta>)
                return "TextDelta { message_id: " + debug_quoted(v.message_id) + ", text: " + debug_quoted(v.text) + " }";
            else if constexpr (std::is_same_v<T, ThinkingDelta>)
                return "ThinkingDelta { message_id: " + debug_quoted(v.message_id) + ", text: " + debug_quoted(v.text) + " }";
            else if constexpr (std::is_same_v<T, MessageEnd>) return "MessageEnd { message_id: " + debug_quoted(v.message_id) + " }";
            else if constexpr (std::is_same_v<T, AssistantText>)
                return "AssistantText { message_id: " + debug_quoted(v.message_id) + ", text: " + debug_quoted(v.text) + " }";
            else if constexpr (std::is_same_v<T, ToolStart>)
                return "ToolStart { tool_use_id: " + debug_quoted(v.tool_use_id) + ", name: " + debug_quoted(v.name) + ", input: " + debug_json(v.input) + " }";
            else if constexpr (std::is_same_v<T, ToolOutputDelta>)
                return "ToolOutputDelta { tool_use_id: " + debug_quoted(v.tool_use_id) + ", chunk: " + debug_quoted(v.chunk) + " }";
            else if constexpr (std::is_same_v<T, ToolEnd>)
                return "ToolEnd { tool_use_id: " + debug_quoted(v.tool_use_id) + ", is_error: " + debug_flag(v.is_error) + ", output: " + debug_quoted(v.output) + " }";
            else if constexpr (std::is_same_v<T, PermissionAsk>)
                return "PermissionAsk { request_id: " + debug_quoted(v.request_id) + ", tool_name: " + debug_quoted(v.tool_name) + ", tool_use_id: " +
                       debug_opt(v.tool_use_id) + ", input: " + debug_json(v.input) + ", description: " + debug_opt(v.description) + ", reason: " +
                       debug_opt(v.reason) + ", can_approve_session: " + debug_flag(v.can_approve_session) + " }";
            else if constexpr (std::is_same_v<T, PermissionResolved>)
                return "PermissionResolved { request_id: " + debug_quoted(v.request_id) + ", outcome: " + std::string(name(v.outcome)) + " }";
            else if constexpr (std::is_same_v<T, Usage>)
                return "Usage { context_tokens: " + std::to_string(v.context_tokens) + ", context_window: " + debug_opt(v.context_window) +
                       ", output_tokens: " + std::to_string(v.output_tokens) + " }";
            else if constexpr (std::is_same_v<T, RateLimit>)
                return "RateLimit { status: " + debug_quoted(v.status) + ", resets_at_ms: " + debug_opt(v.resets_at_ms) + ", limit: " + debug_opt(v.limit) + " }";
            else if constexpr (std::is_same_v<T, TurnEnd>)
                return "TurnEnd { ok: " + debug_flag(v.ok) + ", subtype: " + debug_quoted(v.subtype) + ", duration_ms: " + std::to_string(v.duration_ms) +
                       ", cost_usd: " + nlohmann::json(v.cost_usd).dump() + ", stop_reason: " + debug_opt(v.stop_reason) + " }";
            else if constexpr (std::is_same_v<T, EngineError>)
                return "EngineError { message: " + debug_quoted(v.message) + ", code: " + debug_opt(v.code) + " }";
            else return "Exit { code: " + debug_opt(v.code) + ", requested: " + debug_flag(v.requested) + " }";
        },
        e);
}

nlohmann::ordered_json to_json(const EngineAvailability& a) {
    nlohmann::ordered_json j{{"installed", a.installed}, {"logged_in", a.logged_in}};
    // A reader has to test for the key itself, as an absent detail is not written as null.
    if (a.detail) j["detail"] = *a.detail;
    return j;
}

// Keys are camelCase here, unlike the availability record's, and all six are written for every
// record, including the three whose value is optional.
nlohmann::ordered_json to_json(const EngineHistoryRecord& r) {
    return nlohmann::ordered_json{{"kind", r.kind},
                                  {"text", r.text},
                                  {"toolName", common::json::or_null(r.tool_name)},
                                  {"toolId", common::json::or_null(r.tool_id)},
                                  {"toolInput", common::json::or_null(r.tool_input)},
                                  {"tsMs", r.ts_ms}};
}

void EngineRegistry::register_term(std::string_view term_id, EngineId engine) {
    std::lock_guard lock(mu_);
    // A terminal id that is registered again takes the new engine; the earlier entry is
    // overwritten without notice.
    terms_.insert_or_assign(std::string(term_id), engine);
}

// Finding and erasing happen under one lock, so when two callers race on the same id only one gets
// the engine and the other gets nullopt.
std::optional<EngineId> EngineRegistry::unregister(std::string_view term_id) {
    std::lock_guard lock(mu_);
    auto it = terms_.find(term_id);
    if (it == terms_.end()) return std::nullopt;
    // Copied out first, because erasing the entry invalidates the iterator.
    const EngineId engine = it->second;
    terms_.erase(it);
    return engine;
}

} // namespace app::engines
