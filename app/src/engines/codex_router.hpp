#pragma once
// What the app-server sends unasked: notifications about its threads and server requests that
// wait for an answer. Each reaches the terminal that owns its thread as a stream-json line, a
// turn mark, a permission ask or a rate-limit snapshot; a request nobody can answer is refused
// at once so that its turn does not wait for ever. Runs on the client's reader, one message at a
// time, and never waits for an answer from the app-server.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "engines/events.hpp"
#include "engines/rpc.hpp"
#include "shell/shell.hpp"

namespace app::engines {

class AppServerProcess;
class CodexSession;

namespace routed {
struct Line {
    std::string line;
    // Set for the app's own words, which the thread keeps for a page read back: the turn they
    // were said in (empty when unnamed).
    std::optional<std::string> said_in_turn = std::nullopt;
};
struct TurnStarted {
    std::string thread_id, turn_id;
};
struct TurnCompleted {
    std::string thread_id;
    std::optional<std::string> turn_id = std::nullopt;
};
struct Approval {
    std::string thread_id;
    event::PermissionAsk ask;
};
struct RateLimits {
    nlohmann::json params;
};
struct Ignored {};
} // namespace routed
using RouterOutcome = std::variant<routed::Line, routed::TurnStarted, routed::TurnCompleted, routed::Approval, routed::RateLimits, routed::Ignored>;

RouterOutcome dispatch_notification(std::string_view method, const nlohmann::json& params);
RouterOutcome dispatch_server_request(std::string_view method, const nlohmann::json& id, const nlohmann::json& params);
nlohmann::json declined_v1_result(std::string_view method);

// `origin` is the client the message arrived on: answers go back on it, even while a start
// holds the app-server's client slot.
void route_message(shell::Shell& shell, AppServerProcess& server, RpcMessage message, RpcClient origin);
void deliver_line(shell::Shell& shell, std::string_view term_id, CodexSession& session, const std::string& line);

} // namespace app::engines
