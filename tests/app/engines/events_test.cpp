/*
 * Pins down the translation between Codex's JSON and the app's own records, without starting a
 * process. Notifications are followed through an event to the line written for the client, or
 * through the dispatcher to a chat line. Approval requests are followed to an ask, and decisions
 * back to the reply Codex gets, with the request id restored to its original JSON type. The
 * remaining tests cover the engine registry, the record writers and the quota parser. Many
 * expectations are exact text, so key order and explicit nulls count.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "engines/codex_approvals.hpp"
#include "engines/codex_events.hpp"
#include "engines/codex_quota.hpp"
#include "engines/codex_router.hpp"
#include "engines/events.hpp"
#include "engines/wire.hpp"

using namespace app::engines;
using nlohmann::json;

namespace {

std::string line_of(const EngineEvent& e, bool thinking_open = false) { return to_wire_line(e, "", thinking_open).value_or("<none>"); }

// Gives nullopt both when the notification yields no event and when the event has no line, so a
// case expecting nullopt does not tell the two apart. The thinking block is taken as closed.
std::optional<std::string> translated(std::string_view method, std::string_view params) {
    auto e = notification_to_event(method, json::parse(params));
    if (!e) return std::nullopt;
    return to_wire_line(*e, "", false);
}

} // namespace

TEST(EngineRegistry, KeepsTheLastEngineAndGivesItBackOnce) {
    EngineRegistry r;
    EXPECT_EQ(r.unregister("t1"), std::nullopt);
    r.register_term("t1", EngineId::Claude);
    // Registering the same term again replaces the engine instead of adding a second entry, so one
    // unregister clears it.
    r.register_term("t1", EngineId::Codex);
    EXPECT_EQ(r.unregister("t1"), EngineId::Codex);
    EXPECT_EQ(r.unregister("t1"), std::nullopt);
}

// Compared as compact text because the order of keys is part of what is checked; comparing parsed
// objects could hide it.
TEST(EngineRecords, AvailabilityWritesDetailLastAndOnlyWhenPresent) {
    EXPECT_EQ(common::json::compact(to_json(EngineAvailability{true, false, std::nullopt})), R"({"installed":true,"logged_in":false})");
    EXPECT_EQ(common::json::compact(to_json(EngineAvailability{true, false, "boom"})), R"({"installed":true,"logged_in":false,"detail":"boom"})");
    // Unlike an absent detail above, absent fields of a history record are written as null.
    EXPECT_EQ(common::json::compact(to_json(EngineHistoryRecord{"user", "hi", {}, {}, {}, 5})),
              R"({"kind":"user","text":"hi","toolName":null,"toolId":null,"toolInput":null,"tsMs":5})");
}

TEST(WireLines, EveryVariantWritesItsExactLine) {
    using namespace event;
    // Expected lines have their keys in alphabetical order at every level. Some rows hold less
    // obvious rules: a withdrawn permission writes a cancel line while an allowed one writes
    // nothing, the 100 in Usage does not reach the line, and EngineError shares the "result" type
    // with TurnEnd but carries is_error true.
    const std::vector<std::pair<EngineEvent, std::string>> cases{
        {SessionReady{"s1", std::nullopt}, R"({"model":null,"session_id":"s1","subtype":"init","type":"system"})"},
        {MessageStart{"m"}, R"({"event":{"message":{"id":"m"},"type":"message_start"},"type":"stream_event"})"},
        {TextDelta{"m", "bonjour"}, R"({"event":{"delta":{"text":"bonjour","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})"},
        {ThinkingDelta{"m", "hm"}, R"({"event":{"delta":{"thinking":"hm","type":"thinking_delta"},"type":"content_block_start"},"type":"stream_event"})"},
        {MessageEnd{"m"}, R"({"event":{"type":"message_stop"},"type":"stream_event"})"},
        {AssistantText{"m", "a\"b\\c\nd"},
         R"({"message":{"content":[{"text":"a\"b\\c\nd","type":"text"}],"id":"m","role":"assistant","type":"message"},"type":"assistant"})"},
        {ToolStart{"c1", "Bash", json{{"command", "ls"}, {"cwd", nullptr}}},
         R"({"message":{"content":[{"id":"c1","input":{"command":"ls","cwd":null},"name":"Bash","type":"tool_use"}]},"type":"assistant"})"},
        {ToolOutputDelta{"c1", "x"}, "<none>"},
        {ToolEnd{"c1", true, ""}, R"({"message":{"content":[{"content":"","is_error":true,"tool_use_id":"c1","type":"tool_result"}]},"type":"user"})"},
        {PermissionAsk{"7", "Edit", std::nullopt, json::object(), std::nullopt, std::nullopt, true},
         R"({"request":{"decision_reason":null,"description":null,"input":{},"subtype":"can_use_tool","tool_name":"Edit","tool_use_id":null},"request_id":"7","type":"control_request"})"},
        {PermissionResolved{"7", PermissionOutcome::Withdrawn}, R"({"request_id":"7","type":"control_cancel_request"})"},
        {PermissionResolved{"7", PermissionOutcome::Allowed}, "<none>"},
        {Usage{10, 100, 3}, R"({"event":{"type":"message_delta","usage":{"input_tokens":10,"output_tokens":3}},"type":"stream_event"})"},
        {RateLimit{"ok", std::nullopt, "five_hour"}, R"({"limit":"five_hour","resets_at_ms":null,"status":"ok","type":"rate_limit_event"})"},
        {TurnEnd{true, "completed", 0, 0.0, std::nullopt},
         R"({"duration_ms":0,"is_error":false,"stop_reason":null,"subtype":"completed","total_cost_usd":0.0,"type":"result"})"},
        {EngineError{"boom", std::nullopt}, R"({"error_code":null,"is_error":true,"result":"boom","type":"result"})"},
        {Exit{std::nullopt, true}, R"({"code":null,"requested":true,"type":"exit"})"},
    };
    for (const auto& [event, want] : cases) EXPECT_EQ(line_of(event), want) << debug_text(event);
    // The same delta has two forms. With no thinking block open, as in the table, it is written as
    // content_block_start; with one already open it must be content_block_delta, or each piece
    // would start a new block.
    EXPECT_NE(line_of(ThinkingDelta{"m", "hm"}, true).find(R"("type":"content_block_delta")"), std::string::npos);
}

TEST(CodexNotifications, TranslateIntoTheirLines) {
    struct Case {
        std::string_view method, params;
        // nullopt means that nothing is written for this notification.
        std::optional<std::string> line;
    };
    // Blank text is judged without its whitespace but passed on untouched: " \n " writes nothing,
    // while "  hi " keeps its spaces. Fields of the wrong type or missing ones, such as a delta of
    // 7, a status of 3 or usage without outputTokens, drop the notification instead of throwing. A
    // declined command ends as an error with empty output. A failed turn becomes an error result
    // with stock words if Codex gives none, whereas an interrupted one stays a turn end with
    // is_error true.
    const std::vector<Case> cases{
        {"item/started", R"({"item":{"type":"commandExecution","id":"c1","cwd":"/w"}})",
         R"({"message":{"content":[{"id":"c1","input":{"command":null,"cwd":"/w"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})"},
        {"item/started", R"({"item":{"type":"agentMessage","id":"m1"}})", std::nullopt},
        {"item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":"  hi "}})",
         R"({"message":{"content":[{"text":"  hi ","type":"text"}],"id":"m1","role":"assistant","type":"message"},"type":"assistant"})"},
        {"item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":" \n "}})", std::nullopt},
        {"item/completed", R"({"item":{"type":"commandExecution","id":"c1","status":"declined"}})",
         R"({"message":{"content":[{"content":"","is_error":true,"tool_use_id":"c1","type":"tool_result"}]},"type":"user"})"},
        {"item/completed", R"({"item":{"type":"commandExecution","id":"c1","status":"completed","aggregatedOutput":"ok"}})",
         R"({"message":{"content":[{"content":"ok","is_error":false,"tool_use_id":"c1","type":"tool_result"}]},"type":"user"})"},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":7})", std::nullopt},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"m1","delta":"why"})",
         R"({"event":{"delta":{"thinking":"why","type":"thinking_delta"},"type":"content_block_start"},"type":"stream_event"})"},
        {"thread/tokenUsage/updated", R"({"tokenUsage":{"last":{"inputTokens":5,"outputTokens":2}}})",
         R"({"event":{"type":"message_delta","usage":{"input_tokens":5,"output_tokens":2}},"type":"stream_event"})"},
        {"thread/tokenUsage/updated", R"({"tokenUsage":{"last":{"inputTokens":5}}})", std::nullopt},
        {"turn/completed", R"({"turn":{"status":"interrupted"}})",
         R"({"duration_ms":0,"is_error":true,"stop_reason":"interrupted","subtype":"interrupted","total_cost_usd":0.0,"type":"result"})"},
        {"turn/completed", R"({"turn":{"status":"failed"}})", R"({"error_code":null,"is_error":true,"result":"codex turn failed","type":"result"})"},
        {"turn/completed", R"({"turn":{"status":"failed","error":{"message":"nope","codexErrorInfo":"unauthorized"}}})",
         R"({"error_code":"Unauthorized","is_error":true,"result":"nope","type":"result"})"},
        {"turn/completed", R"({"turn":{"status":3}})", std::nullopt},
        {"turn/completed", R"({})", std::nullopt},
        {"thread/started", R"({"thread":{}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(translated(c.method, c.params), c.line) << c.method << " " << c.params;
}

// What Codex says of a failing turn reaches the chat as a line of its own words, whether it
// tries again or not, and in the app's words when it gives none; the thread keeps it with its turn.
TEST(CodexNotifications, AnErrorIsSaidInTheChat) {
    using app::engines::dispatch_notification;
    using app::engines::routed::Line;
    // Each row holds the params, the expected words and the expected turn id. Nested braces of
    // name and value pairs build JSON objects here. The last two rows show the tolerance: a
    // numeric turnId counts as no turn, an empty message gets the stock words, and params that are
    // an array are treated like an object with nothing in it.
    const std::tuple<nlohmann::json, std::string, std::string> cases[] = {
        {{{"threadId", "th"}, {"turnId", "u1"}, {"error", {{"message", "stream disconnected before completion"}}}, {"willRetry", true}},
         "Codex: stream disconnected before completion — it tries again.", "u1"},
        {{{"threadId", "th"}, {"error", {{"message", "Connection refused"}}}, {"willRetry", false}}, "Codex: Connection refused", ""},
        {{{"threadId", "th"}, {"turnId", 3}, {"error", {{"message", ""}}}}, "Codex: the turn hit an error", ""},
        {nlohmann::json::array(), "Codex: the turn hit an error", ""},
    };
    for (const auto& [params, words, turn] : cases) {
        auto outcome = dispatch_notification("error", params);
        // Stops here on another outcome, since std::get below would throw without showing the
        // params.
        ASSERT_TRUE(std::holds_alternative<Line>(outcome)) << params.dump();
        EXPECT_EQ(std::get<Line>(outcome).line, words);
        // An error without a usable turn id gives an empty string, not nullopt; nullopt is what an
        // ordinary line has, as the check after the loop shows.
        EXPECT_EQ(std::get<Line>(outcome).said_in_turn, turn);
    }
    EXPECT_EQ(std::get<Line>(dispatch_notification("item/completed", nlohmann::json::parse(
                                  R"({"item":{"type":"agentMessage","id":"m1","text":"hi"}})"))).said_in_turn, std::nullopt);
}

TEST(CodexNotifications, ErrorCodesAreCapitalised) {
    EXPECT_EQ(codex_error_code(json("unauthorized")), "Unauthorized");
    // For an object the code is the name of its first key, whatever the value. nlohmann::json
    // sorts keys, so badRequest comes before usageLimitExceeded although it is written second.
    EXPECT_EQ(codex_error_code(json::parse(R"({"usageLimitExceeded":{},"badRequest":null})")), "BadRequest");
    // The first letter takes two bytes in UTF-8, so raising only the first byte would not do.
    EXPECT_EQ(codex_error_code(json("éclair")), "Éclair");
    // An empty string, an empty object and values of other types carry no name, hence no code.
    for (const auto* v : {R"("")", "{}", "3", "[]", "null"}) EXPECT_EQ(codex_error_code(json::parse(v)), std::nullopt) << v;
}

TEST(CodexApprovals, RequestsBecomeAsks) {
    // The mere presence of networkApprovalContext, even as null, turns a command approval into a
    // Network ask. Host and protocol then each fall back to "?", which also shows in the
    // description.
    auto net = approval_to_permission_ask("item/commandExecution/requestApproval", json(7),
                                          json::parse(R"({"threadId":"t","networkApprovalContext":null,"itemId":"i"})"));
    ASSERT_TRUE(net);
    EXPECT_EQ(net->tool_name, "Network");
    EXPECT_EQ(net->input, json::parse(R"({"host":"?","protocol":"?"})"));
    EXPECT_EQ(net->description, "?://?");
    EXPECT_EQ(net->tool_use_id, "i");
    EXPECT_TRUE(net->can_approve_session);
    // Without that key the same method gives a Bash ask. The missing command stays in the input as
    // null, so the shape of the input does not change.
    auto bash = approval_to_permission_ask("item/commandExecution/requestApproval", json(-3), json::parse(R"({"cwd":"/w","reason":"r"})"));
    ASSERT_TRUE(bash);
    EXPECT_EQ(bash->request_id, "-3");
    EXPECT_EQ(bash->input, json::parse(R"({"command":null,"cwd":"/w"})"));
    EXPECT_EQ(bash->reason, "r");
    auto edit = approval_to_permission_ask("item/fileChange/requestApproval", json("abc"), json::object());
    ASSERT_TRUE(edit);
    // The id is kept as its JSON text, quotes included, so the string "7" and the number 7 cannot
    // be confused.
    EXPECT_EQ(edit->request_id, R"("abc")");
    EXPECT_EQ(edit->description, std::nullopt);
    auto perms = approval_to_permission_ask("item/permissions/requestApproval", json(1), json::parse(R"({"permissions":{"network":true}})"));
    ASSERT_TRUE(perms);
    // The ask does not offer approval for the session, unlike the Network one above.
    EXPECT_FALSE(perms->can_approve_session);
    EXPECT_EQ(perms->input, json::parse(R"({"permissions":{"network":true}})"));
    // A method that is not a known approval gives no ask.
    EXPECT_FALSE(approval_to_permission_ask("tool/requestUserInput", json(1), json::object()));
}

TEST(CodexApprovals, DecisionsBecomeResults) {
    // Two keys that can be granted, one unknown key and one null, to show what survives the
    // filter.
    const auto requested = json::parse(R"({"network":{"hosts":["a"]},"fileSystem":{"write":["/w"]},"other":1,"empty":null})");
    EXPECT_EQ(decision_response_value("Bash", Decision::Allow, std::nullopt), json::parse(R"({"decision":"accept"})"));
    EXPECT_EQ(decision_response_value("Bash", Decision::AllowForSession, std::nullopt), json::parse(R"({"decision":"acceptForSession"})"));
    EXPECT_EQ(decision_response_value("Edit", Decision::Deny, std::nullopt), json::parse(R"({"decision":"decline"})"));
    // Permissions have no "decline" word: a refusal is an empty grant limited to the turn, even
    // though a profile was requested.
    EXPECT_EQ(common::json::compact(decision_response_value("Permissions", Decision::Deny, requested)), R"({"permissions":{},"scope":"turn"})");
    // Allowing without a known request grants nothing either, so the result looks the same as a
    // refusal.
    EXPECT_EQ(decision_response_value("Permissions", Decision::Allow, std::nullopt), json::parse(R"({"permissions":{},"scope":"turn"})"));
    // Only network and fileSystem are granted back; "other" and "empty" are left out, and the
    // session choice shows only in the scope.
    EXPECT_EQ(decision_response_value("Permissions", Decision::AllowForSession, requested),
              json::parse(R"({"permissions":{"network":{"hosts":["a"]},"fileSystem":{"write":["/w"]}},"scope":"session"})"));
    // A null network is dropped rather than granted as null.
    EXPECT_EQ(granted_permission_profile(json::parse(R"({"network":null,"x":1})")), json::object());
}

TEST(CodexApprovals, IdsComeBackUnchanged) {
    EXPECT_EQ(request_id_json("7"), json(7));
    // One leading plus is accepted and lost, so "+7" and "7" give the same number.
    EXPECT_EQ(request_id_json("+7"), json(7));
    EXPECT_EQ(request_id_json("-3"), json(-3));
    // Too large for a 64-bit integer, so it stays a string instead of wrapping or losing digits.
    // Fractions, double signs and empty text stay strings too.
    EXPECT_EQ(request_id_json("99999999999999999999"), json("99999999999999999999"));
    EXPECT_EQ(request_id_json("1.5"), json("1.5"));
    EXPECT_EQ(request_id_json("+-5"), json("+-5"));
    EXPECT_EQ(request_id_json(""), json(""));
    // Text alone cannot restore every id: "2.5" would come back from request_id_json as a string.
    // ApprovalIds therefore keeps the original JSON under its text until it is taken.
    ApprovalIds ids;
    ids.remember(request_id_text(json("abc")), json("abc"));
    ids.remember(request_id_text(json(2.5)), json(2.5));
    EXPECT_EQ(ids.take(R"("abc")"), json("abc"));
    EXPECT_EQ(ids.take("2.5"), json(2.5));
    // With nothing remembered any more, the text itself comes back as a string, its quotes now
    // part of the value.
    EXPECT_EQ(ids.take(R"("abc")"), json(R"("abc")")); // taken once
}

TEST(CodexQuota, ParsesWindowsAndCredits) {
    // resetsAt is in seconds and becomes milliseconds, 1700000000 to 1700000000000. The secondary
    // window has a usedPercent that is not a number, so the whole window becomes null. Of the two
    // credit counts the outer 2 is used, not the 9 inside rateLimits. The 123 is the fetch time
    // and is passed through.
    auto s = parse_rate_limits(json::parse(R"({"rateLimits":{"primary":{"usedPercent":42,"resetsAt":1700000000},"secondary":{"usedPercent":"x"},
        "planType":"plus","rateLimitResetCredits":{"availableCount":9}},"rateLimitResetCredits":{"availableCount":2}})"), 123);
    ASSERT_TRUE(s);
    EXPECT_EQ(common::json::compact(to_json(*s)),
              R"({"primary":{"used_percent":42.0,"window_duration_mins":null,"resets_at_ms":1700000000000},"secondary":null,"plan_type":"plus","reset_credits_available":2,"fetched_ms":123})");
    // The inner credit count is not a fallback: without the outer one there are no credits. A
    // rateLimits object with nothing usable still gives a record, whereas an object without
    // rateLimits, checked below, gives none.
    auto bare = parse_rate_limits(json::parse(R"({"rateLimits":{"rateLimitResetCredits":{"availableCount":9}}})"), 0);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->primary || bare->secondary || bare->reset_credits_available);
    EXPECT_FALSE(parse_rate_limits(json::object(), 0));
    auto negative = parse_window(json::parse(R"({"usedPercent":1.5,"resetsAt":-2,"windowDurationMins":300})"));
    ASSERT_TRUE(negative);
    // Negative times are scaled like others and not clamped to zero.
    EXPECT_EQ(negative->resets_at_ms, -2000);
    EXPECT_EQ(negative->window_duration_mins, 300);
    // A fractional reset time is dropped by itself; the window survives because its usedPercent is
    // valid.
    EXPECT_EQ(parse_window(json::parse(R"({"usedPercent":1,"resetsAt":1.5})"))->resets_at_ms, std::nullopt);
}
