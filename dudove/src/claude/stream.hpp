#pragma once
// The stream-json dialogue with a running `claude`: what its output lines mean to the daemon, and
// the only two kinds of line the daemon writes to it. Pure functions: malformed input degrades to
// `Other` (or to nothing for usage_of), so one bad line never stops a reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stream_json.hpp"

namespace dudove::claude_cli {

struct Line {
    struct Session {
        std::string session_id;
        bool operator==(const Session&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct ToolUse {
        std::string name;
        std::optional<std::string> id;
        std::optional<std::string> skill;
        std::optional<std::string> file_path;
        bool operator==(const ToolUse&) const = default;
    };
    struct ToolResult {
        std::string tool_use_id;
        bool is_error = false;
        bool operator==(const ToolResult&) const = default;
    };
    struct Result {
        bool is_error = false;
        std::optional<std::uint64_t> api_error_status;
        std::optional<std::string> result;
        std::optional<std::string> session_id;
        bool operator==(const Result&) const = default;
    };
    struct RateLimit {
        bool rejected = false;
        std::optional<std::int64_t> resets_at_ms;
        bool operator==(const RateLimit&) const = default;
    };
    struct Permission {
        std::string request_id;
        std::string tool_name;
        nlohmann::json input;
        bool operator==(const Permission&) const = default;
    };
    struct Cancel {
        std::string request_id;
        bool operator==(const Cancel&) const = default;
    };
    struct Other {
        bool operator==(const Other&) const = default;
    };

    using Kind = std::variant<Session, Text, ToolUse, ToolResult, Result, RateLimit, Permission, Cancel, Other>;

    template <class T>
        requires std::is_constructible_v<Kind, T&&>
    Line(T&& kind) : value(std::forward<T>(kind)) {}

    Kind value;

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    bool operator==(const Line&) const = default;
};

// Input tokens of an assistant turn (cache included), or the model's context window of a result.
struct Usage {
    std::optional<std::uint64_t> tokens;
    std::optional<std::uint64_t> context_window;
    bool operator==(const Usage&) const = default;
};

// Every item of one output line; never empty.
std::vector<Line> parse_lines(std::string_view line);
// One item: the first of a "user" or "assistant" line.
Line parse_line(std::string_view line);
Line::ToolUse tool_use(const nlohmann::json& block);
std::vector<Line::ToolResult> tool_results(const nlohmann::json& message_line);
std::optional<Usage> usage_of(std::string_view line);

// One user message, newline included.
using common::stream_json::user_line;
// The answer to a permission request, newline included. A deny without message carries the
// owner's refusal text.
std::string permission_line(std::string_view request_id, bool allow,
                            const std::optional<std::string>& message = std::nullopt);

inline constexpr std::string_view HUMAN_REFUSAL = "Refusé par l'humain. Non exécuté.";

} // namespace dudove::claude_cli
