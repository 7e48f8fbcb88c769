#include "mcp/mcp.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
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

constexpr std::size_t READ_CHUNK = 65536;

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
    auto record = store::get(home, id);
    if (!record) return std::unexpected(std::move(record.error().text));
    return {};
}

std::optional<std::string> handle_line_with(const home::Home& home, std::string_view agent, Profile profile,
                                            std::string_view line) {
    auto request = common::json::parse(line);
    if (!request) return common::json::compact(error_reply(nullptr, -32700, "parse error: " + request.error()));
    if (!request->is_object()) return std::nullopt;
    auto id = request->find("id");
    if (id == request->end()) return std::nullopt;

    std::string method;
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
    auto write_reply = [&](std::string reply) {
        reply.push_back('\n');
        if (common::file::write_all(out, reply)) return true;
        common::log::warn("mcp: écriture stdout impossible, arrêt", {{"agent", agent}, {"e", common::errno_text(errno)}});
        return false;
    };
    std::string pending;
    // One allocation for the longest line kept; the pages are touched only as lines fill them.
    pending.reserve(LINE_MAX_BYTES + READ_CHUNK + 1);
    // Inside a line longer than the cap: its bytes are dropped until its line feed.
    bool skipping = false;
    // The bytes kept from earlier reads hold no line feed: only new bytes are searched.
    std::size_t searched = 0;
    char buf[READ_CHUNK];
    for (bool ended = false; !ended;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_failed(common::errno_text(errno));
        if (n == 0) {
            // A last line without its line feed is still a line.
            ended = true;
            if (pending.empty() && !skipping) return;
            pending.push_back('\n');
        } else {
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending.find('\n', std::max(start, searched));
            if (nl == std::string::npos) {
                if (!skipping && pending.size() - start > LINE_MAX_BYTES) {
                    common::log::warn("mcp: ligne trop longue, ignorée", {{"agent", agent}, {"max", LINE_MAX_BYTES}});
                    skipping = true;
                }
                if (skipping) start = pending.size();
                break;
            }
            std::string_view line(pending.data() + start, nl - start);
            start = nl + 1;
            if (skipping || line.size() > LINE_MAX_BYTES) {
                if (!skipping)
                    common::log::warn("mcp: ligne trop longue, ignorée", {{"agent", agent}, {"max", LINE_MAX_BYTES}});
                skipping = false;
                if (!write_reply(too_long_reply())) return;
                continue;
            }
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!common::text::is_valid_utf8(line)) return read_failed("ligne hors UTF-8");
            if (common::text::trim(line).empty()) continue;
            auto reply = handle_line_with(home, agent, profile, line);
            if (reply && !write_reply(std::move(*reply))) return;
        }
        pending.erase(0, start);
        searched = pending.size();
    }
}

} // namespace dudove::mcp
