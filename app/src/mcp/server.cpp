/*
 * Turns input lines into JSON-RPC replies and runs the tools they name. serve reads a line and
 * hands it to handle_line, which checks the message's shape, answers the simple methods itself and
 * passes tools/call to handle_tools_call. From there a call goes either to a session tool run in
 * this process or, for an agents tool, through forward_agents to the app. A tool that fails still
 * yields a result, built by err_result, while a call that names no known tool becomes a JSON-RPC
 * error. Replies leave in the order of their requests, as each line is finished before the next is
 * taken.
 */
#include "mcp/server.hpp"

#include <string>

#include "agents_tools/agents_tools.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/lines.hpp"
#include "common/text.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/notify.hpp"
#include "mcp/relay.hpp"
#include "mcp/sessions.hpp"
#include "mcp/subtask.hpp"
#include "report/report.hpp"

namespace app::mcp {

namespace {

constexpr std::string_view NO_TERM_ID =
    "KESTRUNE_TERM_ID absent de l'environnement — cette session n'a pas été lancée avec la config MCP de session "
    "(voir usage_snapshot::session_mcp_config). kestrune__report est indisponible.";

// The envelope keeps its declared order: jsonrpc, id, then result or error (code, message).
std::string result_line(const Json& id, const Json& result) {
    return R"({"jsonrpc":"2.0","id":)" + common::json::compact(id) + R"(,"result":)" + common::json::compact(result) + "}";
}
// The message passes through Json to be quoted and escaped, so one that holds a quote or a line
// feed still makes a single valid line. Callers give a null id when the request's own could not be
// read.
std::string error_line(const Json& id, int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":)" + common::json::compact(id) + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":)" + common::json::compact(Json(message)) + "}}";
}

// A session tool's outcome: its answer as pretty JSON, or its failure, neither capped.
Json session_result(const Result<Json>& outcome) {
    return outcome ? text_result(common::json::pretty(*outcome)) : err_result(outcome.error());
}

// The report is filed under the terminal id from the environment, not under an argument, so the
// call stops early without it. The project and session ids are optional and passed on as they are,
// present or not.
Json report_tool(const Json& args) {
    const auto term = env_text("KESTRUNE_TERM_ID");
    if (!term) return err_result(std::string(NO_TERM_ID));
    const auto project = env_text("KESTRUNE_PROJECT_ID"), session = env_text("KESTRUNE_SESSION_ID");
    // Merging needs a real JSON true; the string "true" or the number 1 counts as false.
    const bool merge = args.is_object() && args.contains("merge") && args["merge"].is_boolean() && args["merge"].get<bool>();
    auto stored = report::store_report(*term, args, merge, project, session);
    if (!stored) return err_result(stored.error());
    const Json answer = {{"ok", true},
                         {"term_id", *term},
                         {"merged", merge},
                         {"status", stored->card.status},
                         {"progress", stored->card.progress ? Json(*stored->card.progress) : Json(nullptr)},
                         {"reported_ms", stored->reported_ms}};
    return text_result(common::json::pretty(answer));
}

// The switch has no default, so a compiler can warn when a new SessionTool value lacks a case; the
// return after it covers a value outside the enumeration.
Json call_session_tool(SessionTool tool, const Json& args) {
    switch (tool) {
    case SessionTool::list_sessions: return session_result(list_sessions(args));
    case SessionTool::read_session_dashboard: return session_result(read_session_dashboard(args));
    case SessionTool::read_session_transcript: return session_result(tool_read_transcript(args));
    case SessionTool::read_session_notes: return session_result(read_session_notes(args));
    case SessionTool::run_subtask: return session_result(tool_run_subtask(args));
    case SessionTool::report: return report_tool(args);
    case SessionTool::notify_user: return session_result(tool_notify_user(args));
    }
    return err_result("unknown tool");
}

// A string answer is sent as its bare text, since pretty-printing would add quotes and escapes.
// Both answers and failures are capped here, unlike those of the session tools.
Json agents_result(const Result<Json>& outcome) {
    if (!outcome) return err_result(cap_text(outcome.error()));
    if (outcome->is_string()) return text_result(cap_text(outcome->get_ref<const std::string&>()));
    return text_result(cap_text(common::json::pretty(*outcome)));
}

} // namespace

Result<Json> handle_tools_call(const Json& params) {
    const auto name_it = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name_it == params.end() || !name_it->is_string())
        return std::unexpected("missing tool name");
    const std::string& name = name_it->get_ref<const std::string&>();
    // Absent arguments become an empty object, but a given value of another type, null included,
    // goes through as it is; the tools must check for an object themselves.
    const Json args = params.contains("arguments") ? params["arguments"] : Json::object();
    // Session tools are looked up first, so a name known to both sets would run here and not reach
    // the app.
    if (const auto tool = find_session_tool(name)) return call_session_tool(*tool, args);
    if (agents_tools::find(name)) return agents_result(forward_agents(name, args));
    return std::unexpected("unknown tool: " + name);
}

std::optional<std::string> handle_line(std::string_view line) {
    if (common::text::trim(line).empty()) return std::nullopt;
    auto parsed = common::json::parse(line);
    if (!parsed) return error_line(nullptr, -32700, "parse error: " + parsed.error());
    const Json& msg = *parsed;
    // A JSON array is refused here too, so batches of requests are not served.
    if (!msg.is_object()) return error_line(nullptr, -32700, "parse error: expected a JSON object");
    const auto method = msg.find("method");
    if (method == msg.end() || !method->is_string())
        return error_line(nullptr, -32700, "parse error: missing string field `method`");
    if (const auto v = msg.find("jsonrpc"); v != msg.end() && !v->is_null() && !v->is_string())
        return error_line(nullptr, -32700, "parse error: field `jsonrpc` is neither a string nor null");
    // A notification is never answered, whatever its method; "initialized" not even with an id.
    const std::string& name = method->get_ref<const std::string&>();
    const auto id_it = msg.find("id");
    // Only a missing id makes a notification: a message with "id": null is answered, with null as
    // its id.
    if (id_it == msg.end() || name == "notifications/initialized") return std::nullopt;
    const Json& id = *id_it;
    // Missing params become null, which handle_tools_call reports as a missing tool name.
    const Json params = msg.contains("params") ? msg["params"] : Json();
    if (name == "initialize")
        return result_line(id, {{"protocolVersion", "2024-11-05"},
                                {"capabilities", {{"tools", Json::object()}}},
                                {"serverInfo", {{"name", "kestrune"}, {"version", "0.1.0"}}}});
    if (name == "ping") return result_line(id, Json::object());
    if (name == "tools/list") return result_line(id, {{"tools", tools_definition()}});
    if (name == "tools/call") {
        auto result = handle_tools_call(params);
        return result ? result_line(id, *result) : error_line(id, -32000, result.error());
    }
    return error_line(id, -32601, "method not found: " + name);
}

void serve(int in, int out) {
    const auto write = [&](std::string reply) {
        reply += '\n';
        common::file::write_all(out, reply); // a reader gone is not ours to report
        // Returns true even after a failed write, so the loop goes on until the input ends.
        return true;
    };
    // An unreadable input ends the loop like its end: the exit status stays 0.
    (void)common::lines::read_capped(
        in, LINE_MAX_BYTES,
        {.line =
             [&](std::string_view line) {
                 if (line.ends_with('\r')) line.remove_suffix(1);
                 // Returning false stops the reading, so such a line gets no reply and those after
                 // it are not served.
                 if (!common::text::is_valid_utf8(line)) return false;
                 if (auto reply = handle_line(line)) write(std::move(*reply));
                 return true;
             },
         .too_long =
             [&] {
                 // The id of a dropped line is unknown, hence null; the true that write returns
                 // keeps the loop going.
                 return write(error_line(nullptr, -32700,
                                         "parse error: line longer than " + std::to_string(LINE_MAX_BYTES) + " bytes"));
             }});
}

} // namespace app::mcp
