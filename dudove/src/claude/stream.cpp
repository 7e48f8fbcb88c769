#include "claude/stream.hpp"

#include <limits>

#include "common/json.hpp"
#include "common/stream_json.hpp"

namespace dudove::claude_cli {

using nlohmann::json;

namespace {

// A key whose value has the wrong type counts as absent.
const json* field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> bool_at(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::uint64_t> unsigned_at(const json& obj, std::string_view key) {
    const json* v = field(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

bool string_is(const json& obj, std::string_view key, std::string_view want) {
    auto v = string_at(obj, key);
    return v && *v == want;
}

std::optional<json> parse(std::string_view line) {
    auto parsed = common::json::parse(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

const json* content_blocks(const json& line) {
    const json* message = field(line, "message");
    if (!message) return nullptr;
    const json* content = field(*message, "content");
    return content && content->is_array() ? content : nullptr;
}

std::string assistant_text(const json& blocks) {
    std::string text;
    for (const json& block : blocks) {
        if (!string_is(block, "type", "text")) continue;
        if (auto piece = string_at(block, "text")) text += *piece;
    }
    return text;
}

// Up to 10^10 the value reads as seconds; anything larger is already milliseconds.
std::optional<std::int64_t> resets_at_ms(const json& info) {
    const json* v = field(info, "resetsAt");
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    std::int64_t raw = v->get<std::int64_t>();
    if (raw > 10'000'000'000) return raw;
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(raw, std::int64_t{1000}, &ms)) return std::numeric_limits<std::int64_t>::min();
    return ms;
}

Line from_typed(const json& line) {
    auto type = string_at(line, "type");
    if (!type) return Line::Other{};
    if (*type == "system") {
        auto session = string_at(line, "session_id");
        if (string_is(line, "subtype", "init") && session) return Line::Session{*session};
        return Line::Other{};
    }
    if (*type == "result") {
        return Line::Result{bool_at(line, "is_error").value_or(false), unsigned_at(line, "api_error_status"),
                            string_at(line, "result"), string_at(line, "session_id")};
    }
    if (*type == "control_request") {
        const json* request = field(line, "request");
        auto request_id = string_at(line, "request_id");
        if (!request || !string_is(*request, "subtype", "can_use_tool") || !request_id) return Line::Other{};
        const json* input = field(*request, "input");
        return Line::Permission{*request_id, string_at(*request, "tool_name").value_or(""),
                                input ? *input : json(nullptr)};
    }
    if (*type == "control_cancel_request") {
        if (auto request_id = string_at(line, "request_id")) return Line::Cancel{*request_id};
        return Line::Other{};
    }
    if (*type == "rate_limit_event") {
        const json* info = field(line, "rate_limit_info");
        if (!info) return Line::Other{};
        auto status = string_at(*info, "status");
        if (!status) return Line::Other{};
        return Line::RateLimit{*status == "rejected", resets_at_ms(*info)};
    }
    if (*type == "user") {
        auto results = tool_results(line);
        if (results.empty()) return Line::Other{};
        return results.front();
    }
    if (*type == "assistant") {
        const json* blocks = content_blocks(line);
        if (!blocks) return Line::Other{};
        std::string text = assistant_text(*blocks);
        if (!text.empty()) return Line::Text{std::move(text)};
        for (const json& block : *blocks) {
            if (string_is(block, "type", "tool_use") && string_at(block, "name")) return tool_use(block);
        }
        return Line::Other{};
    }
    return Line::Other{};
}

} // namespace

Line::ToolUse tool_use(const json& block) {
    Line::ToolUse use;
    use.name = string_at(block, "name").value_or("?");
    use.id = string_at(block, "id");
    if (const json* input = field(block, "input")) {
        if (use.name == "Read") use.file_path = string_at(*input, "file_path");
        if (use.name == "Skill") use.skill = string_at(*input, "skill");
    }
    return use;
}

std::vector<Line::ToolResult> tool_results(const json& message_line) {
    std::vector<Line::ToolResult> out;
    const json* blocks = content_blocks(message_line);
    if (!blocks) return out;
    for (const json& block : *blocks) {
        if (!string_is(block, "type", "tool_result")) continue;
        auto id = string_at(block, "tool_use_id");
        if (!id) continue;
        out.push_back({*id, bool_at(block, "is_error").value_or(false)});
    }
    return out;
}

Line parse_line(std::string_view line) {
    auto parsed = parse(line);
    if (!parsed) return Line::Other{};
    return from_typed(*parsed);
}

std::vector<Line> parse_lines(std::string_view line) {
    auto parsed = parse(line);
    if (!parsed) return {Line::Other{}};
    auto type = string_at(*parsed, "type");
    if (type && *type == "user") {
        std::vector<Line> out;
        for (auto& result : tool_results(*parsed)) out.emplace_back(std::move(result));
        if (out.empty()) out.emplace_back(Line::Other{});
        return out;
    }
    if (type && *type == "assistant") {
        std::vector<Line> out;
        if (const json* blocks = content_blocks(*parsed)) {
            std::string text = assistant_text(*blocks);
            if (!text.empty()) out.emplace_back(Line::Text{std::move(text)});
            for (const json& block : *blocks) {
                if (string_is(block, "type", "tool_use")) out.emplace_back(tool_use(block));
            }
        }
        if (out.empty()) out.emplace_back(Line::Other{});
        return out;
    }
    return {parse_line(line)};
}

std::optional<Usage> usage_of(std::string_view line) {
    auto parsed = parse(line);
    if (!parsed) return std::nullopt;
    const json* parent = field(*parsed, "parent_tool_use_id");
    if (parent && !parent->is_null()) return std::nullopt; // a sub-agent's turn
    auto type = string_at(*parsed, "type");
    if (!type) return std::nullopt;
    if (*type == "result") {
        const json* models = field(*parsed, "modelUsage");
        if (!models || !models->is_object()) return std::nullopt;
        std::optional<std::uint64_t> window;
        for (const json& model : *models) {
            if (auto w = unsigned_at(model, "contextWindow")) window = std::max(window.value_or(0), *w);
        }
        if (!window) return std::nullopt;
        return Usage{std::nullopt, window};
    }
    if (*type == "assistant") {
        const json* message = field(*parsed, "message");
        const json* usage = message ? field(*message, "usage") : nullptr;
        if (!usage) return std::nullopt;
        std::optional<std::uint64_t> tokens;
        for (auto key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
            if (auto n = unsigned_at(*usage, key)) tokens = tokens.value_or(0) + *n;
        }
        if (!tokens) return std::nullopt;
        return Usage{tokens, std::nullopt};
    }
    return std::nullopt;
}

std::string permission_line(std::string_view request_id, bool allow, const std::optional<std::string>& message) {
    return common::stream_json::permission_line(request_id, allow, message ? std::string_view(*message) : HUMAN_REFUSAL);
}

} // namespace dudove::claude_cli
