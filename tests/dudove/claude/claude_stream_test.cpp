#include "claude/stream.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace dudove::claude_cli {
namespace {

using nlohmann::json;
using L = Line;

struct Case {
    const char* name;
    const char* line;
    std::vector<Line> want;
};

TEST(ClaudeStream, ParseLinesTable) {
    const std::vector<Case> cases = {
        {"blank", "", {L::Other{}}},
        {"plain words", "hello there", {L::Other{}}},
        {"not an object", "[1,2]", {L::Other{}}},
        {"init", R"({"type":"system","subtype":"init","session_id":"s1"})", {L::Session{"s1"}}},
        {"init without session", R"({"type":"system","subtype":"init"})", {L::Other{}}},
        {"system other", R"({"type":"system","subtype":"hook","session_id":"s1"})", {L::Other{}}},
        {"type not a string", R"({"type":5})", {L::Other{}}},
        {"two texts and a tool use",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"Bash","input":{}},{"type":"text","text":"b"}]}})",
         {L::Text{"ab"}, L::ToolUse{"Bash", "t1", std::nullopt, std::nullopt}}},
        {"empty text only", R"({"type":"assistant","message":{"content":[{"type":"text","text":""}]}})", {L::Other{}}},
        {"text not a string", R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})", {L::Other{}}},
        {"tool use without name", R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})",
         {L::ToolUse{"?", std::nullopt, std::nullopt, std::nullopt}}},
        {"read file path",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"r","name":"Read","input":{"file_path":"/x/SKILL.md","skill":"no"}}]}})",
         {L::ToolUse{"Read", "r", std::nullopt, "/x/SKILL.md"}}},
        {"skill",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"k","name":"Skill","input":{"skill":"pdf","file_path":"/no"}}]}})",
         {L::ToolUse{"Skill", "k", "pdf", std::nullopt}}},
        {"content not an array", R"({"type":"assistant","message":{"content":"hi"}})", {L::Other{}}},
        {"user plain string", R"({"type":"user","message":{"content":"hi"}})", {L::Other{}}},
        {"two tool results",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","is_error":true,"content":"x"},{"type":"text","text":"z"},{"type":"tool_result","tool_use_id":"b","is_error":"yes"},{"type":"tool_result"}]}})",
         {L::ToolResult{"a", true}, L::ToolResult{"b", false}}},
        {"result 429", R"({"type":"result","is_error":true,"api_error_status":429,"result":"limit","session_id":"s"})",
         {L::Result{true, 429, "limit", "s"}}},
        {"result negative status", R"({"type":"result","api_error_status":-1})", {L::Result{false, std::nullopt, std::nullopt, std::nullopt}}},
        {"result status as string", R"({"type":"result","is_error":1,"api_error_status":"429"})",
         {L::Result{false, std::nullopt, std::nullopt, std::nullopt}}},
        {"permission",
         R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})",
         {L::Permission{"q1", "Bash", json{{"command", "ls"}}}}},
        {"permission without input or tool",
         R"({"type":"control_request","request_id":"q2","request":{"subtype":"can_use_tool"}})",
         {L::Permission{"q2", "", json(nullptr)}}},
        {"control request other subtype",
         R"({"type":"control_request","request_id":"q3","request":{"subtype":"interrupt"}})", {L::Other{}}},
        {"control request id not a string",
         R"({"type":"control_request","request_id":3,"request":{"subtype":"can_use_tool"}})", {L::Other{}}},
        {"cancel", R"({"type":"control_cancel_request","request_id":"q1"})", {L::Cancel{"q1"}}},
        {"cancel without id", R"({"type":"control_cancel_request"})", {L::Other{}}},
        {"rate limit seconds", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}})",
         {L::RateLimit{true, 1700000000000}}},
        {"rate limit ms", R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":17000000000000}})",
         {L::RateLimit{false, 17000000000000}}},
        {"rate limit float", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1.7e9}})",
         {L::RateLimit{true, std::nullopt}}},
        {"rate limit string reset", R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":"1"}})",
         {L::RateLimit{false, std::nullopt}}},
        {"rate limit underflow saturates",
         R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":-9223372036854775807}})",
         {L::RateLimit{true, LLONG_MIN}}},
        {"rate limit too large", R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":18446744073709551615}})",
         {L::RateLimit{true, std::nullopt}}},
        {"rate limit without status", R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":1}})", {L::Other{}}},
        {"unknown type", R"({"type":"stream_event"})", {L::Other{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_lines(c.line), c.want) << c.name;
}

TEST(ClaudeStream, ParseLineGivesTheFirstItem) {
    EXPECT_EQ(parse_line(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"tool_result","tool_use_id":"b"}]}})"),
              Line(L::ToolResult{"a", false}));
    EXPECT_EQ(parse_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"tool_use","name":"Grep"}]}})"),
              Line(L::ToolUse{"Grep", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(parse_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","name":"Grep"}]}})"),
              Line(L::Text{"x"}));
}

TEST(ClaudeStream, UsageOf) {
    struct U {
        const char* line;
        std::optional<Usage> want;
    };
    const std::vector<U> cases = {
        {R"({"type":"assistant","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":5}}})", Usage{15, std::nullopt}},
        {R"({"type":"assistant","parent_tool_use_id":"t","message":{"usage":{"input_tokens":10}}})", std::nullopt},
        {R"({"type":"assistant","parent_tool_use_id":null,"message":{"usage":{"input_tokens":10}}})", Usage{10, std::nullopt}},
        {R"({"type":"assistant","message":{"usage":{"output_tokens":10}}})", std::nullopt},
        {R"({"type":"result","modelUsage":{"a":{"contextWindow":200000},"b":{"contextWindow":1000000},"c":{"contextWindow":-1}}})",
         Usage{std::nullopt, 1000000}},
        {R"({"type":"result","modelUsage":[]})", std::nullopt},
        {R"({"type":"system"})", std::nullopt},
        {"nope", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_of(c.line), c.want) << c.line;
}

TEST(ClaudeStream, WrittenLinesAreByteExact) {
    EXPECT_EQ(user_line("dis \"oui\"\nmerci é"),
              "{\"message\":{\"content\":\"dis \\\"oui\\\"\\nmerci é\",\"role\":\"user\"},\"type\":\"user\"}\n");
    EXPECT_EQ(permission_line("r1", true),
              R"({"response":{"request_id":"r1","response":{"behavior":"allow"},"subtype":"success"},"type":"control_response"})"
              "\n");
    EXPECT_EQ(permission_line("r2", false),
              R"({"response":{"request_id":"r2","response":{"behavior":"deny","message":"Refusé par l'humain. Non exécuté."},"subtype":"success"},"type":"control_response"})"
              "\n");
    EXPECT_EQ(permission_line("r3", false, "non"),
              R"({"response":{"request_id":"r3","response":{"behavior":"deny","message":"non"},"subtype":"success"},"type":"control_response"})"
              "\n");
}

} // namespace
} // namespace dudove::claude_cli
