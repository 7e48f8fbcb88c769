// The session_state event's line, byte for byte: every kind of edge, strings that need escapes,
// absent values as null, the record's own fields.
#include <gtest/gtest.h>

#include "chat/session_state.hpp"

namespace {

namespace ss = app::session_state;
namespace e = ss::edge;

ss::SessionStateEvent event(ss::Edge edge) {
    ss::SessionStateEvent ev;
    ev.term_id = "t-1";
    ev.seq = 7;
    ev.term_seq = 3;
    ev.at_ms = 1'767'000'000'123;
    ev.session_id = "7c5c10c9-3416-4007-93b1-645e30527d65";
    ev.conversation = 2;
    ev.turn = 5;
    ev.edge = std::move(edge);
    return ev;
}

constexpr std::string_view RECORD =
    R"({"term_id":"t-1","seq":7,"term_seq":3,"at_ms":1767000000123,"provider":"claude","origin":"user",)"
    R"("session_id":"7c5c10c9-3416-4007-93b1-645e30527d65","conversation":2,"turn":5,"agent_id":null,"org_project":null,"edge":)";

TEST(SessionEvents, EachEdgeIsWrittenInItsKeyOrder) {
    struct Case {
        ss::Edge edge;
        std::string_view json;
    };
    const std::vector<Case> cases = {
        {e::Spawned{.resume = true, .model = "opus"},
         R"({"kind":"spawned","resume":true,"reuse":false,"skip_permissions":false,"model":"opus","effort":null})"},
        {e::Init{.session_id = "s", .permission_mode = "default"},
         R"({"kind":"init","session_id":"s","model":null,"permission_mode":"default"})"},
        {e::TurnStart{ss::TurnSource::tool_result},
         R"({"kind":"turn_start","source":"tool_result","text":null})"},
        {e::TurnStart{ss::TurnSource::scheduler, "Dis \"bonjour\"\n"},
         R"({"kind":"turn_start","source":"scheduler","text":"Dis \"bonjour\"\n"})"},
        {e::Phase{"writing"},
         R"({"kind":"phase","phase":"writing"})"},
        {e::ToolStart{"toolu_1", "Bash", "echo \"é\"\t\\ \x01"},
         R"({"kind":"tool_start","tool_use_id":"toolu_1","name":"Bash","input_digest":"echo \"é\"\t\\ \u0001"})"},
        {e::ToolEnd{"toolu_1", true},
         R"({"kind":"tool_end","tool_use_id":"toolu_1","is_error":true})"},
        {e::Usage{1234, 200000},
         R"({"kind":"usage","context_tokens":1234,"context_window":200000})"},
        {e::OutputTokens{18446744073709551615u},
         R"({"kind":"output_tokens","output_tokens":18446744073709551615})"},
        {e::PermissionDenied{"Write", std::nullopt},
         R"({"kind":"permission_denied","tool_name":"Write","tool_use_id":null})"},
        {e::PermissionAsked{"r1", "Bash", "toolu_2", "ls", "Liste\nles fichiers", std::nullopt},
         R"({"kind":"permission_asked","request_id":"r1","tool_name":"Bash","tool_use_id":"toolu_2","input_digest":"ls","description":"Liste\nles fichiers","decision_reason":null,"always_offered":true})"},
        {e::PermissionResolved{"r1", "toolu_2", "refused"},
         R"({"kind":"permission_resolved","request_id":"r1","tool_use_id":"toolu_2","outcome":"refused"})"},
        {e::RateLimit{"rejected", -5, "five_hour"},
         R"({"kind":"rate_limit","status":"rejected","resets_at_ms":-5,"limit":"five_hour"})"},
        {e::ContextOverflow{},
         R"({"kind":"context_overflow"})"},
        {e::ApiError{"invalid \xff byte"},
         R"({"kind":"api_error","message":"invalid � byte"})"},
        {e::TurnEnd{.was_in_flight = true, .ok = true, .subtype = "success", .duration_ms = 191, .cost_usd = 0.00027,
                    .num_turns = 2, .stop_reason = "end_turn", .permission_denials = {"Bash", "Write \"x\""},
                    .final_text_tail = "😀 fin", .transcript_bytes = 4096},
         R"({"kind":"turn_end","was_in_flight":true,"ok":true,"subtype":"success","duration_ms":191,"cost_usd":0.00027,"num_turns":2,"stop_reason":"end_turn","permission_denials":["Bash","Write \"x\""],"final_text_tail":"😀 fin","transcript_bytes":4096})"},
        {e::Stopping{},
         R"({"kind":"stopping"})"},
        {e::Exit{-9, false},
         R"({"kind":"exit","code":-9,"requested":false})"},
        {e::Paused{1'800'001},
         R"({"kind":"paused","idle_ms":1800001})"},
        {e::Killed{},
         R"({"kind":"killed"})"},
        {e::Heartbeat{},
         R"({"kind":"heartbeat"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ss::kind_of(c.edge));
        EXPECT_EQ(ss::to_line(event(c.edge)), std::string(RECORD) + std::string(c.json) + "}");
    }
}

TEST(SessionEvents, TheRecordsOwnFieldsAndTheirNulls) {
    auto ev = event(e::Heartbeat{});
    ev.provider = ss::Provider::codex;
    ev.origin = ss::Origin::org;
    ev.agent_id = "agent-1";
    ev.org_project = "proj";
    ev.session_id.reset();
    EXPECT_EQ(ss::to_line(ev),
              R"({"term_id":"t-1","seq":7,"term_seq":3,"at_ms":1767000000123,"provider":"codex","origin":"org","session_id":null,"conversation":2,"turn":5,"agent_id":"agent-1","org_project":"proj","edge":{"kind":"heartbeat"}})");
}

} // namespace
