/*
 * Turns one Codex notification, a method name with its params, into at most one EngineEvent.
 * notification_to_event hands both to translate, which picks a branch by method and reads the JSON
 * through field, str and unsigned_int. These answer null or nullopt for a missing key or a wrong
 * type, so nested lookups need no checks in between, and a branch that lacks a required value
 * yields no event. A failed turn takes its error code from codex_error_code. Nothing is remembered
 * between calls; the one side effect is a redacted debug line.
 */
#include "engines/codex_events.hpp"

#include "base/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace app::engines {

namespace {

constexpr std::string_view EVENTS_LOG = "kestrune::codex";

// The reference points into v or at a shared static null, so it must not be used after v is gone.
const nlohmann::json& field(const nlohmann::json& v, std::string_view key) {
    static const nlohmann::json none;
    if (!v.is_object()) return none;
    auto it = v.find(key);
    return it == v.end() ? none : *it;
}

std::optional<std::string> str(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::optional<std::uint64_t> unsigned_int(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::string capitalised(std::string_view s) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(s[0]);
    // The lead byte gives the length of the UTF-8 character: "é" starts with 0xC3, at least 0xC0
    // but below 0xE0, so its 2 bytes are upper-cased together.
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // A character cut off at the end of s would otherwise count more bytes than there are.
    len = std::min(len, s.size());
    auto upper = common::unicode::utf8_to_upper(s.substr(0, len));
    return (upper ? *upper : std::string(s.substr(0, len))) + std::string(s.substr(len));
}

std::optional<EngineEvent> translate(std::string_view method, const nlohmann::json& params) {
    const auto& item = field(params, "item");
    if (method == "item/started") {
        auto id = str(field(item, "id"));
        // A missing type reads as null, which differs from the string, so such an item is dropped
        // too.
        if (field(item, "type") != "commandExecution" || !id) return std::nullopt;
        return event::ToolStart{*id, "Bash", nlohmann::json{{"command", field(item, "command")}, {"cwd", field(item, "cwd")}}};
    }
    if (method == "item/completed") {
        auto id = str(field(item, "id"));
        if (!id) return std::nullopt;
        const auto& type = field(item, "type");
        if (type == "agentMessage") {
            std::string text = str(field(item, "text")).value_or("");
            // Trimming only decides whether the message is blank; the text goes out with its
            // whitespace intact.
            if (common::text::trim(text).empty()) return std::nullopt;
            return event::AssistantText{*id, std::move(text)};
        }
        // Every status other than "completed", a missing one included, sets the flag.
        if (type == "commandExecution")
            return event::ToolEnd{*id, field(item, "status") != "completed", str(field(item, "aggregatedOutput")).value_or("")};
        return std::nullopt;
    }
    if (method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta") {
        auto id = str(field(params, "itemId"));
        auto delta = str(field(params, "delta"));
        if (!id || !delta) return std::nullopt;
        if (method == "item/agentMessage/delta") return event::TextDelta{*id, *delta};
        return event::ThinkingDelta{*id, *delta};
    }
    if (method == "thread/tokenUsage/updated") {
        const auto& usage = field(params, "tokenUsage");
        // Token counts come from "last", the context window from its parent. The window may be
        // absent, the two counts may not.
        const auto& last = field(usage, "last");
        auto input = unsigned_int(field(last, "inputTokens"));
        auto output = unsigned_int(field(last, "outputTokens"));
        if (!input || !output) return std::nullopt;
        return event::Usage{*input, unsigned_int(field(usage, "modelContextWindow")), *output};
    }
    if (method == "turn/completed") {
        const auto& turn = field(params, "turn");
        auto status = str(field(turn, "status"));
        if (!status) return std::nullopt;
        // A failed turn produces an EngineError in place of a TurnEnd, so a consumer waiting for
        // the end of a turn must handle both.
        if (*status == "failed") {
            const auto& error = field(turn, "error");
            std::optional<std::string> code;
            if (error.is_object() && error.contains("codexErrorInfo")) code = codex_error_code(error["codexErrorInfo"]);
            return event::EngineError{str(field(error, "message")).value_or("codex turn failed"), std::move(code)};
        }
        return event::TurnEnd{*status == "completed", *status, 0, 0.0,
                              *status == "interrupted" ? std::optional<std::string>("interrupted") : std::nullopt};
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> codex_error_code(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        return capitalised(s);
    }
    // With two keys, {"b": 1, "a": 2} gives "A"; the values are ignored.
    if (value.is_object() && !value.empty()) return capitalised(value.begin().key()); // keys in byte order
    return std::nullopt;
}

std::optional<EngineEvent> notification_to_event(std::string_view method, const nlohmann::json& params) {
    auto event = translate(method, params);
    // The level is checked first so that the event is not rendered and redacted when debug logging
    // is off.
    if (event && log::enabled(log::Level::debug, EVENTS_LOG))
        log::debug(EVENTS_LOG, "[Kestrune][codex] notification→event",
                   {{"method", std::string(method)}, {"event", common::redact::redact(debug_text(*event))}});
    return event;
}

} // namespace app::engines
