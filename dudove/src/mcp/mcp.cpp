/*
 * Serves JSON-RPC over a pair of descriptors, one request line in and at most one reply line out.
 * serve_fds frames and checks the lines, and handle_line_with parses each one, dispatches on its
 * method and builds the reply. Lines are handled one after the other, so a long tool call holds
 * back those behind it. The agent and profile are fixed for the whole run and are not read from
 * the requests.
 */
#include "mcp/mcp.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/lines.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/home.hpp"
#include "base/version.hpp"
#include "claude/mcp_config.hpp"
#include "mcp/tools.hpp"
#include "store/store.hpp"

namespace dudove::mcp {

namespace {

using common::json::Json;

// The id is echoed with whatever JSON type it came in, which is how the client matches the reply
// to its request.
Json success_reply(const Json& id, Json result) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json error_reply(const Json& id, int code, std::string message) {
    return Json{{"error", Json{{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json initialize_result() {
    return Json{{"capabilities", Json{{"tools", Json::object()}}},
                {"protocolVersion", "2024-11-05"},
                {"serverInfo", Json{{"name", claude_cli::MCP_SERVER_NAME}, {"version", VERSION}}}};
}

// The answer to a line past the cap: it cannot be read, so it is answered as an unreadable line.
std::string too_long_reply() {
    return common::json::compact(
        error_reply(nullptr, -32700, fmt::format("parse error: ligne de plus de {} octets", LINE_MAX_BYTES)));
}

} // namespace

std::optional<Profile> parse_profile(std::string_view text) {
    if (text == "full") return Profile::Full;
    if (text == "review") return Profile::Review;
    if (text == "task") return Profile::Task;
    return std::nullopt;
}

std::expected<void, std::string> validate_agent(const home::Home& home, std::string_view id) {
    // The record is read only to prove that it can be; its content is dropped.
    auto record = store::get(home, id);
    if (!record) return std::unexpected(std::move(record.error().text));
    return {};
}

std::optional<std::string> handle_line_with(const home::Home& home, std::string_view agent, Profile profile,
                                            std::string_view line) {
    auto request = common::json::parse(line);
    // The id is null because none could be read from the broken line.
    if (!request) return common::json::compact(error_reply(nullptr, -32700, "parse error: " + request.error()));
    // An array gets no reply either, so batches of requests are not served.
    if (!request->is_object()) return std::nullopt;
    auto id = request->find("id");
    // Without an id the line is a notification. Returning before the method is looked at means
    // that a tools/call sent without an id runs nothing.
    if (id == request->end()) return std::nullopt;

    std::string method;
    // A missing or non-string method leaves the name empty, and the request is answered with
    // -32601 below.
    if (auto m = request->find("method"); m != request->end() && m->is_string()) method = m->get<std::string>();
    Json reply;
    if (method == "initialize") {
        reply = success_reply(*id, initialize_result());
    } else if (method == "ping") {
        reply = success_reply(*id, Json::object());
    } else if (method == "tools/list") {
        reply = success_reply(*id, Json{{"tools", tool_list(home, agent, profile)}});
    } else if (method == "tools/call") {
        auto params = request->find("params");
        // Whatever call_tool gives back goes into "result", so a tool's failure is not turned into
        // a JSON-RPC error here. Absent params are passed as null.
        reply = success_reply(*id, call_tool(home, agent, profile, params == request->end() ? Json() : *params));
    } else {
        reply = error_reply(*id, -32601, "method not found: " + method);
    }
    return common::json::compact(reply);
}

void serve_stdio(const home::Home& home, std::string_view agent, Profile profile) {
    serve_fds(home, agent, profile, STDIN_FILENO, STDOUT_FILENO);
}

void serve_fds(const home::Home& home, std::string_view agent, Profile profile, int in, int out) {
    auto read_failed = [&](std::string e) {
        common::log::warn("mcp: lecture stdin impossible, arrêt", {{"agent", agent}, {"e", e}});
    };
    // Adds the line feed that ends the reply; false tells the reader below to stop, as the client
    // can no longer be answered.
    auto write_reply = [&](std::string reply) {
        reply.push_back('\n');
        if (common::file::write_all(out, reply)) return true;
        common::log::warn("mcp: écriture stdout impossible, arrêt", {{"agent", agent}, {"e", common::errno_text(errno)}});
        return false;
    };
    const auto served = common::lines::read_capped(
        in, LINE_MAX_BYTES,
        {.line =
             [&](std::string_view line) {
                 // Drops the carriage return left by clients that end lines with CR LF.
                 if (line.ends_with('\r')) line.remove_suffix(1);
                 // Ends the session instead of skipping the line, and comes before the trim and
                 // the parser so that neither sees invalid bytes.
                 if (!common::text::is_valid_utf8(line)) {
                     read_failed("ligne hors UTF-8");
                     return false;
                 }
                 // A blank line is passed over silently; sent to the parser, it would be answered
                 // with a parse error.
                 if (common::text::trim(line).empty()) return true;
                 auto reply = handle_line_with(home, agent, profile, line);
                 // No reply is due for a notification, and that counts as success: true keeps the
                 // loop reading.
                 return !reply || write_reply(std::move(*reply));
             },
         .too_long =
             [&] {
                 common::log::warn("mcp: ligne trop longue, ignorée", {{"agent", agent}, {"max", LINE_MAX_BYTES}});
                 return write_reply(too_long_reply());
             }});
    if (!served) read_failed(common::errno_text(served.error()));
}

} // namespace dudove::mcp
