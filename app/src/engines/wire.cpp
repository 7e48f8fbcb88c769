/*
 * Translates engine events into single lines of compact JSON. to_wire_line builds thinking deltas
 * itself, because their form depends on a flag the caller passes in, and leaves the other events
 * to line_object, which picks the shape from the event's type. Both use an empty result to say
 * that an event has no line, which is not an error. Nothing is kept between calls, so the order of
 * the lines is the order in which the caller passes the events.
 */
#include "engines/wire.hpp"

#include <type_traits>

#include "base/log.hpp"
#include "common/json.hpp"
#include "common/redact.hpp"

namespace app::engines {

namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& v) {
    // An absent value becomes an explicit null, so the key stays in the object and readers can
    // count on finding it.
    return v ? json(*v) : json(nullptr);
}

// The envelope shared by the message, text, thinking and usage events; the event's own type sits
// one level down, under "event".
json stream_event(json event) { return json{{"type", "stream_event"}, {"event", std::move(event)}}; }

// A finished turn and an engine error both become a "result" line: the first sets "is_error" from
// `ok`, the second always sets it to true and carries the message. Tool output deltas give none;
// the output goes out whole with the end of the tool call.
std::optional<json> line_object(const EngineEvent& e) {
    using namespace event;
    // The branches are picked at compile time, and the last `else` takes whatever type is not
    // named above it. A new event type needs a branch of its own, or it is treated as an exit and
    // compiles only if it has `code` and `requested`.
    return std::visit(
        [](const auto& v) -> std::optional<json> {
            using T = std::decay_t<decltype(v)>;
            // In the branches below, lists are spelled json::array because the JSON library reads
            // nested braces made only of string-led pairs as an object; the explicit call keeps
            // "content" a list even with one entry.
            if constexpr (std::is_same_v<T, SessionReady>)
                return json{{"type", "system"}, {"subtype", "init"}, {"session_id", v.session_id}, {"model", or_null(v.model)}};
            else if constexpr (std::is_same_v<T, MessageStart>)
                return stream_event({{"type", "message_start"}, {"message", {{"id", v.message_id}}}});
            else if constexpr (std::is_same_v<T, TextDelta>)
                return stream_event({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", v.text}}}});
            else if constexpr (std::is_same_v<T, ThinkingDelta>)
                return std::nullopt; // needs the open-block flag: built by the caller below
            else if constexpr (std::is_same_v<T, MessageEnd>) return stream_event({{"type", "message_stop"}});
            else if constexpr (std::is_same_v<T, AssistantText>)
                return json{{"type", "assistant"},
                            {"message",
                             {{"id", v.message_id},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"content", json::array({{{"type", "text"}, {"text", v.text}}})}}}};
            else if constexpr (std::is_same_v<T, ToolStart>)
                return json{{"type", "assistant"},
                            {"message",
                             {{"content", json::array({{{"type", "tool_use"}, {"id", v.tool_use_id}, {"name", v.name}, {"input", v.input}}})}}}};
            else if constexpr (std::is_same_v<T, ToolOutputDelta>) return std::nullopt;
            else if constexpr (std::is_same_v<T, ToolEnd>)
                return json{{"type", "user"},
                            {"message",
                             {{"content", json::array({{{"type", "tool_result"},
                                                        {"tool_use_id", v.tool_use_id},
                                                        {"is_error", v.is_error},
                                                        {"content", v.output}}})}}}};
            else if constexpr (std::is_same_v<T, PermissionAsk>)
                return json{{"type", "control_request"},
                            {"request_id", v.request_id},
                            {"request",
                             {{"subtype", "can_use_tool"},
                              {"tool_name", v.tool_name},
                              {"input", v.input},
                              {"description", or_null(v.description)},
                              {"tool_use_id", or_null(v.tool_use_id)},
                              {"decision_reason", or_null(v.reason)}}}};
            else if constexpr (std::is_same_v<T, PermissionResolved>) {
                // Only a withdrawn question is announced, so that the reader can cancel the
                // request with the same id. Other outcomes produce no line.
                if (v.outcome != PermissionOutcome::Withdrawn) return std::nullopt;
                return json{{"type", "control_cancel_request"}, {"request_id", v.request_id}};
            } else if constexpr (std::is_same_v<T, Usage>)
                return stream_event({{"type", "message_delta"}, {"usage", {{"input_tokens", v.context_tokens}, {"output_tokens", v.output_tokens}}}});
            else if constexpr (std::is_same_v<T, RateLimit>)
                return json{{"type", "rate_limit_event"}, {"status", v.status}, {"resets_at_ms", or_null(v.resets_at_ms)}, {"limit", or_null(v.limit)}};
            else if constexpr (std::is_same_v<T, TurnEnd>)
                return json{{"type", "result"},
                            {"is_error", !v.ok},
                            {"subtype", v.subtype},
                            {"duration_ms", v.duration_ms},
                            {"total_cost_usd", v.cost_usd},
                            {"stop_reason", or_null(v.stop_reason)}};
            else if constexpr (std::is_same_v<T, EngineError>)
                return json{{"type", "result"}, {"is_error", true}, {"result", v.message}, {"error_code", or_null(v.code)}};
            else return json{{"type", "exit"}, {"code", or_null(v.code)}, {"requested", v.requested}};
        },
        e);
}

} // namespace

// `label` goes only into the log entry and does not change the line.
std::optional<std::string> to_wire_line(const EngineEvent& event, std::string_view label, bool thinking_open) {
    std::optional<json> object;
    // With `thinking_open` false the text goes out as "content_block_start", with true as
    // "content_block_delta"; the delta inside is the same, so the first piece of text is not lost.
    // The flag is only read here: the caller must keep it up to date between calls.
    if (const auto* t = std::get_if<event::ThinkingDelta>(&event))
        object = stream_event({{"type", thinking_open ? "content_block_delta" : "content_block_start"},
                               {"delta", {{"type", "thinking_delta"}, {"thinking", t->text}}}});
    else object = line_object(event);
    if (!object) return std::nullopt;
    std::string line = common::json::compact(*object);
    // Redaction applies to the logged copy alone and is skipped when debug logging is off; the
    // returned line keeps the full text.
    if (log::enabled(log::Level::debug, "kestrune::codex"))
        log::debug("kestrune::codex", "[Kestrune][codex] rpc→wire", {{"label", std::string(label)}, {"line", common::redact::redact(line)}});
    return line;
}

} // namespace app::engines
