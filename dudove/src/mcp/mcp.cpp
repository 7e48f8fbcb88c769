#include "mcp/mcp.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "base/home.hpp"
#include "store/store.hpp"

namespace dudove::mcp {

namespace {

using common::json::Json;

bool write_line(int fd, std::string line) {
    line.push_back('\n');
    return common::file::write_all(fd, line);
}

Json error_reply(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", std::string(message)}}}};
}

// The reply to one line, or nothing for a notification. No tool is served yet: every method is
// unknown.
std::optional<Json> answer(std::string_view line) {
    auto request = common::json::parse(line);
    if (!request || !request->is_object()) return error_reply(nullptr, -32700, "Parse error");
    auto id = request->find("id");
    if (id == request->end()) return std::nullopt;
    auto method = request->find("method");
    if (method == request->end() || !method->is_string()) return error_reply(*id, -32600, "Invalid Request");
    return error_reply(*id, -32601, "Method not found");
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

void serve_stdio(const home::Home& home, std::string_view agent, Profile profile) {
    serve_fds(home, agent, profile, STDIN_FILENO, STDOUT_FILENO);
}

void serve_fds(const home::Home&, std::string_view, Profile, int in, int out) {
    std::string pending;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            common::log::warn("mcp: lecture stdin impossible, arrêt");
            return;
        }
        if (n == 0) {
            // A last request without its newline is still answered.
            if (pending.find_first_not_of(" \t\r") == std::string::npos) return;
            pending.push_back('\n');
        } else {
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            std::string_view line(pending.data() + start, nl - start);
            start = nl + 1;
            if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
            auto reply = answer(line);
            if (reply && !write_line(out, common::json::compact(*reply))) {
                common::log::warn("mcp: écriture stdout impossible, arrêt");
                return;
            }
        }
        pending.erase(0, start);
        if (n == 0) return;
    }
}

common::json::Json mcp_config_json_for(const std::filesystem::path& exe, std::string_view agent,
                                       const home::Home& home, Profile profile) {
    common::json::Json args = {"mcp", "--agent", std::string(agent)};
    if (profile == Profile::Review) args.insert(args.end(), {"--profile", "review"});
    if (profile == Profile::Task) args.insert(args.end(), {"--profile", "task"});
    common::json::Json server = {{"args", args},
                                 {"command", exe.string()},
                                 {"env", {{"KESTRUNE_AGENTS_HOME", home.root.string()}}}};
    return {{"mcpServers", {{"kestrune-agent", server}}}};
}

} // namespace dudove::mcp
